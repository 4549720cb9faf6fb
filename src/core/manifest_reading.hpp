#pragma once
// The node manifest as command handlers read it: the reader's error becomes
// the one text an operator sees.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "core/manifest.hpp"

namespace tlvn {

// Error: "cannot read manifest: " and the reader's error.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest_or_message(const std::filesystem::path& path);

// The manifest, or none when it could not be read (for callers that go on
// without one).
[[nodiscard]] std::optional<Manifest> manifest_result_discard_error(std::expected<Manifest, std::string> result);

}  // namespace tlvn
