/*
 * Takes a path string from its first check to directories on disk. The text is validated, then
 * split into a canonical part that exists and the names missing below it; neither step writes
 * anything. Creation then walks that split again from the root by descriptor, so a component
 * swapped for a link since the split makes it fail. The last two functions turn a folder verdict
 * into reply fields.
 */
#include "hostapp/host_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::hostapp {

namespace fs = std::filesystem;

std::string HostPathError::display() const { return kind == Kind::BadPayload ? "bad payload: " + text : text; }

std::expected<void, HostPathError> validate_host_path_input(std::string_view path) {
  if (util::trim(path).empty())
    return std::unexpected(HostPathError{HostPathError::Kind::BadPayload, "path is required"});
  if (!path.starts_with('/'))
    return std::unexpected(HostPathError{HostPathError::Kind::BadPayload, "path must be absolute"});
  std::string_view rest = path;
  // Compares whole components: "/a/../b" yields "", "a", then ".." and is refused, while "/a/..b"
  // passes. The last component is compared before the break, so a trailing ".." is caught too.
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    if (rest.substr(0, slash) == "..")
      return std::unexpected(HostPathError{HostPathError::Kind::Plain, "path traversal ('..') is not allowed"});
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

fs::path AbsoluteAncestor::resolved() const {
  fs::path out = ancestor;
  for (const auto& name : missing) out /= name;
  return out;
}

std::expected<AbsoluteAncestor, std::string> resolve_absolute_ancestor(const fs::path& path) {
  fs::path at = path;
  std::vector<std::string> missing;
  // With only /srv present, "/srv/a/b/" drops the empty name after the slash, then puts "b" and
  // "a" in front, giving {a, b} below /srv. A ".." would be kept as a name, so the input check
  // must come first.
  for (;;) {
    std::error_code ec;
    // Any failure to look counts as absent: the walk goes on upwards.
    if (!at.empty() && fs::exists(at, ec) && !ec) break;
    const fs::path parent = at.parent_path();
    // The root is its own parent and a relative path shrinks to empty; either would otherwise loop
    // forever.
    if (at.empty() || parent == at) return std::unexpected(std::string("path has no resolvable absolute ancestor"));
    const auto name = at.filename().string();
    if (!name.empty() && name != ".") missing.insert(missing.begin(), name);
    at = parent;
  }
  std::error_code ec;
  auto canonical = fs::canonical(at, ec);
  if (ec)
    return std::unexpected("cannot resolve " + util::lossy_utf8(at.string()) + ": " + util::IoError(ec).display());
  return AbsoluteAncestor{std::move(canonical), std::move(missing)};
}

namespace {

// O_DIRECTORY matters beside O_PATH and O_NOFOLLOW: without it, opening a link would succeed and
// return the link itself.
constexpr int kWalkFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<util::UniqueFd, util::IoError> open_dir_nofollow(int parent, const char* name) {
  util::UniqueFd fd(::openat(parent, name, kWalkFlags));
  if (!fd) return std::unexpected(util::IoError::last());
  return fd;
}

}  // namespace

std::expected<void, util::IoError> create_missing_directories(const AbsoluteAncestor& at) {
  auto dir = open_dir_nofollow(AT_FDCWD, "/");
  if (!dir) return std::unexpected(dir.error());
  for (const auto& part : at.ancestor.relative_path()) {
    const auto name = part.string();
    if (name.empty() || name == ".") continue;
    auto next = open_dir_nofollow(dir->get(), name.c_str());
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
  }
  for (const auto& name : at.missing) {
    // EEXIST says only that the name is taken; the open below decides whether it is a real
    // directory. A failure here leaves the levels already created in place.
    if (::mkdirat(dir->get(), name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(util::IoError::last());
    auto next = open_dir_nofollow(dir->get(), name.c_str());
    if (!next) return std::unexpected(next.error());
    dir = std::move(next);
  }
  return {};
}

std::string_view verdict_json_name(cache::CacheFolderPolicy verdict) {
  switch (verdict) {
    case cache::CacheFolderPolicy::SystemDirectory:
      return "denied";
    case cache::CacheFolderPolicy::BareRoot:
      return "traversable";
    case cache::CacheFolderPolicy::Allowed:
      return "selectable";
  }
  // Reached only by a value outside the enumerators, which is refused.
  return "denied";
}

void policy_verdict_fields(nlohmann::ordered_json& object, const cache::CacheFolderVerdict& verdict) {
  object["verdict"] = verdict_json_name(verdict.outcome);
  object["reason"] = verdict.reason;
}

}  // namespace tlvn::hostapp
