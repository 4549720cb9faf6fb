#pragma once
// The fixed policy on folders an operator may choose as a model cache: not a
// bare top-level folder, not at or under a system directory. Whole path
// components of the text are compared; links are not resolved and existence
// is not checked (callers check for an absolute path first).
#include <string>
#include <string_view>

namespace tlvn::cache {

enum class CacheFolderPolicy { SystemDirectory, BareRoot, Allowed };

struct CacheFolderVerdict {
  std::string reason;  // a sentence for the operator
  CacheFolderPolicy outcome = CacheFolderPolicy::Allowed;
  bool operator==(const CacheFolderVerdict&) const = default;
};

[[nodiscard]] CacheFolderVerdict evaluate_cache_folder_policy(std::string_view path);

}  // namespace tlvn::cache
