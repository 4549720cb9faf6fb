#pragma once
// The node manifest as command handlers read it: the reader's error becomes
// the one text an operator sees.
#include <expected>
#include <filesystem>
#include <string>

#include "core/manifest.hpp"

namespace tlvn::import {

// Error: "cannot read manifest: " and the reader's error.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest_or_message(const std::filesystem::path& path);

}  // namespace tlvn::import
