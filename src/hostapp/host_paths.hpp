#pragma once
// Host paths named by the controller: the input checks, the nearest existing
// ancestor a path hangs from, and creating the missing directories below a
// checked ancestor without following a link put there in between.
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cache/folder_policy.hpp"
#include "util/io_error.hpp"

namespace tlvn::hostapp {

struct HostPathError {
  enum class Kind { BadPayload, Plain };
  Kind kind = Kind::Plain;
  std::string text;
  // "bad payload: " + text, or the text alone.
  [[nodiscard]] std::string display() const;
};

// "path is required" and "path must be absolute" (bad payload), "path
// traversal ('..') is not allowed" (plain). The path is otherwise used as received.
[[nodiscard]] std::expected<void, HostPathError> validate_host_path_input(std::string_view path);

struct AbsoluteAncestor {
  std::filesystem::path ancestor;    // canonical, exists
  std::vector<std::string> missing;  // components below it, top first, none "." or empty
  // The ancestor joined with the missing components.
  [[nodiscard]] std::filesystem::path resolved() const;
};

// Walks up to the nearest ancestor that exists (the path itself when it does,
// links followed) and resolves it: "path has no resolvable absolute ancestor",
// "cannot resolve <ancestor>: <error>".
[[nodiscard]] std::expected<AbsoluteAncestor, std::string> resolve_absolute_ancestor(const std::filesystem::path& path);

// Creates the missing components one by one (mode 0777 less the umask), each
// in a parent that was opened without following links, starting from the
// ancestor opened the same way from "/". An existing directory is no error; a
// link in the way is.
[[nodiscard]] std::expected<void, util::IoError> create_missing_directories(const AbsoluteAncestor& at);

// "denied", "traversable", "selectable".
[[nodiscard]] std::string_view verdict_json_name(cache::CacheFolderPolicy verdict);
// Adds `verdict` and `reason`.
void policy_verdict_fields(nlohmann::ordered_json& object, const cache::CacheFolderVerdict& verdict);

}  // namespace tlvn::hostapp
