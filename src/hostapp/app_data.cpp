#include "hostapp/app_data.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/bind_source.hpp"
#include "core/manifest_reading.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::hostapp {

namespace {

// The names in the directory open at `dir` (without "." and ".."), read
// before anything is removed so the listing never runs over a changing folder.
std::expected<std::vector<std::string>, util::IoError> list_names_at(int dir) {
  auto names = util::dir_names_at(dir);
  if (!names) return std::unexpected(util::IoError::from_errno(names.error()));
  return std::move(*names);
}

// Empties the directory open at `dir`. Entries are looked at without
// following links, so a link inside goes as a link and what it names stays.
std::expected<void, util::IoError> remove_contents_at(int dir) {
  auto names = list_names_at(dir);
  if (!names) return std::unexpected(std::move(names).error());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(util::IoError::last());
    }
    if (S_ISDIR(st.st_mode)) {
      const util::UniqueFd child(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) return std::unexpected(util::IoError::last());
      if (auto emptied = remove_contents_at(child.get()); !emptied) return emptied;
    }
    if (::unlinkat(dir, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      return std::unexpected(util::IoError::last());
    }
  }
  return {};
}

// Deletes the directory at the resolved `target` and all below it, working
// from descriptors opened without following a final link: a link swapped in
// after the caller's check cannot send the deletion elsewhere.
std::expected<void, util::IoError> remove_directory_tree(const std::filesystem::path& target) {
  const auto parent_path = target.parent_path();
  const auto name = target.filename();
  const util::UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (parent.get() < 0) return std::unexpected(util::IoError::last());
  {
    const util::UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return std::unexpected(util::IoError::last());
    if (auto emptied = remove_contents_at(dir.get()); !emptied) return emptied;
  }
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(util::IoError::last());
  return {};
}

// Docker's bind form is "source:destination[:options]": a source holding a
// ':' would be split there and mount some other folder.
std::expected<void, AppDataError> check_bind_source_text(const std::string& dir) {
  if (dir.find(':') == std::string::npos) return {};
  return std::unexpected(
      AppDataError{fmt::format("invalid data directory {}: a bind-mount source cannot hold \":\"", dir), true});
}

// Creates the app's data directory and narrows it to 0700, changing nothing
// outside the apps data root: the target is resolved and checked first, then
// made one piece at a time from the resolved apps data root, each piece opened
// without following a link. Yields the resolved directory (the bind source).
std::expected<std::string, AppDataError> prepare_data_dir(const std::filesystem::path& data_root,
                                                         const std::string& data_subdir) {
  const auto apps_root = data_root / "apps";
  const auto dir = data_root / data_subdir;
  auto cannot_create = [&dir](const util::IoError& e) {
    return std::unexpected(AppDataError{fmt::format("cannot create {}: {}", dir.string(), e.display())});
  };
  // The data root and its "apps" folder are the operator's choice in the
  // manifest: links up to there are theirs and are followed.
  std::error_code ec;
  std::filesystem::create_directories(apps_root, ec);
  if (ec) return cannot_create(util::IoError(ec));
  const auto resolved_apps = std::filesystem::canonical(apps_root, ec);
  if (ec) return cannot_create(util::IoError(ec));
  const auto planned = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return cannot_create(util::IoError(ec));
  if (!path_within_roots(planned, {apps_root})) {
    return std::unexpected(AppDataError{
        fmt::format("refusing to bind {}: it resolves outside {}", planned.string(), apps_root.string())});
  }

  util::UniqueFd current(::open(resolved_apps.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (current.get() < 0) return cannot_create(util::IoError::last());
  const auto relative = planned.lexically_relative(resolved_apps);
  std::vector<std::filesystem::path> pieces;
  for (const auto& piece : relative) {
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
  }
  util::UniqueFd held;
  int at = current.get();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    if (::mkdirat(at, pieces[i].c_str(), last ? 0700 : 0777) != 0 && errno != EEXIST) {
      return cannot_create(util::IoError::last());
    }
    const int next = ::openat(at, pieces[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return cannot_create(util::IoError::last());
    held.reset(next);
    at = next;
  }
  if (::fchmod(at, 0700) != 0) {
    return std::unexpected(
        AppDataError{fmt::format("cannot secure {}: {}", dir.string(), util::IoError::last().display())});
  }
  held.reset();

  auto accepted = cache::policy_checked_host_path(dir.string());
  if (!accepted) return std::unexpected(AppDataError{accepted.error().text()});
  if (!path_within_roots(*accepted, {apps_root})) {
    return std::unexpected(
        AppDataError{fmt::format("refusing to bind {}: it resolves outside {}", *accepted, apps_root.string())});
  }
  if (auto bind = check_bind_source_text(*accepted); !bind) return std::unexpected(bind.error());
  return std::move(*accepted);
}

}  // namespace

bool path_within_roots(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  for (const auto& root : roots) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(root, ec);
    if (ec) continue;
    auto p = path.begin();
    auto r = resolved.begin();
    while (r != resolved.end() && p != path.end() && *r == *p) {
      ++r;
      ++p;
    }
    if (r == resolved.end()) return true;
  }
  return false;
}

std::expected<std::string, AppDataError> prepare_app_data_dir(const std::filesystem::path& manifest_path,
                                                              const std::string& data_subdir) {
  auto manifest = read_manifest_or_message(manifest_path);
  if (!manifest) return std::unexpected(AppDataError{std::move(manifest).error()});
  const std::string data_root(util::trim(manifest->data_root));
  if (data_root.empty()) {
    return std::unexpected(AppDataError{"the node manifest declares no dataRoot \u2014 cannot place the app's data"});
  }
  if (auto bind = check_bind_source_text((std::filesystem::path(data_root) / data_subdir).string()); !bind) {
    return std::unexpected(bind.error());
  }
  return prepare_data_dir(data_root, data_subdir);
}

std::expected<bool, std::string> purge_app_data(const std::filesystem::path& manifest_path,
                                                const std::string& data_subdir) {
  auto manifest = read_manifest_or_message(manifest_path);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  const std::string data_root(util::trim(manifest->data_root));
  if (data_root.empty()) return std::unexpected(std::string("the node manifest declares no dataRoot \u2014 nothing to purge"));
  const std::filesystem::path root(data_root);
  const auto apps_root = root / "apps";
  const auto target = root / data_subdir;

  std::error_code ec;
  const auto resolved = std::filesystem::canonical(target, ec);
  if (ec) return false;
  if (!path_within_roots(resolved, {apps_root})) {
    return std::unexpected(
        fmt::format("refusing to purge {}: it resolves outside {}", resolved.string(), apps_root.string()));
  }
  if (resolved == std::filesystem::canonical(apps_root, ec)) {
    return std::unexpected(std::string("refusing to purge the whole apps data root"));
  }
  if (auto removed = remove_directory_tree(resolved); !removed) {
    return std::unexpected(fmt::format("cannot purge {}: {}", resolved.string(), removed.error().display()));
  }
  return true;
}

}  // namespace tlvn::hostapp
