#pragma once
// The two pure rules of source probing that request validation shares: which
// path texts an operator may name, and the private-model name made of a text.
#include <expected>
#include <string>
#include <string_view>

#include "import/import_error.hpp"

namespace tlvn::import {

inline constexpr std::string_view kNulInPathText = "path must not contain a NUL byte";

// An absolute path without a NUL byte or a ".." component ("." and repeated
// slashes pass). "path is required", "path must be absolute" and the NUL
// refusal are payload errors; the traversal refusal is a plain one.
[[nodiscard]] std::expected<void, ImportError> validate_user_path(std::string_view path);

// The last path piece of `text` as a private-model slug: lowercase ASCII
// letters, digits, "_", single "." and single "-" (for every other run of
// characters), at most 64 bytes, never empty ("model").
[[nodiscard]] std::string normalize_model_slug(std::string_view text);

}  // namespace tlvn::import
