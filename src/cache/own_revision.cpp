#include "cache/own_revision.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "cache/hub_layout.hpp"
#include "cache/snapshot_walk.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

// Why `what` is not the node's own, if it is not.
std::optional<std::string> not_own(const struct stat& st, const std::string& what) {
  if (st.st_uid != ::geteuid())
    return fmt::format("{} belongs to uid {}, not to this node's uid {}", what, st.st_uid, ::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{} is writable by its group or by others (mode {:04o})", what, st.st_mode & 07777);
  return std::nullopt;
}

// Every folder above `path` (relative, "/" separators) inside the repository.
void add_folders_above(const std::string& path, std::set<std::string>& folders) {
  for (auto slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    folders.insert(path.substr(0, slash));
}

}  // namespace

std::expected<void, std::string> check_own_revision(const std::filesystem::path& repo_dir,
                                                    const std::string& revision) {
  const std::string shown = util::lossy_utf8(repo_dir.string());
  if (!is_revision(revision)) return std::unexpected(fmt::format("{} names no valid revision", shown));
  auto repo = open_repo_dir(repo_dir);
  if (!repo) return std::unexpected(fmt::format("{}: {}", shown, repo.error().display()));
  const auto repo_st = repo->stat();
  if (!repo_st) return std::unexpected(fmt::format("{}: {}", shown, repo_st.error().display()));
  if (auto refused = not_own(*repo_st, "repository folder " + shown)) return std::unexpected(std::move(*refused));
  const std::string snapshot_in_repo = "snapshots/" + revision;
  auto snapshot = open_snapshot_dir(*repo, snapshot_in_repo);
  if (!snapshot) return std::unexpected(fmt::format("{}: {}", shown, snapshot.error().display()));
  // An entry the walk would pass over (a link out of the repository, a
  // FIFO) is no part of a copy the node made: the walk fails on it.
  auto entries = walk_snapshot(*repo, *snapshot, snapshot_in_repo, SnapshotOddities::fail);
  if (!entries) return std::unexpected(fmt::format("{}: {}", shown, entries.error().display()));
  // Engines load the revision refs/main names: whoever may rewrite it picks
  // what they load.
  std::set<std::string> folders{"refs", "snapshots", snapshot_in_repo};
  if (auto refs = repo->open_dir("refs")) {
    if (const auto main = refs->stat_at("main")) {
      if (auto refused = not_own(*main, fmt::format("file \"refs/main\" of {}", shown)))
        return std::unexpected(std::move(*refused));
    }
  }
  for (const auto& entry : *entries) {
    add_folders_above(snapshot_in_repo + "/" + entry.relative_path, folders);
    add_folders_above(entry.path_in_repo, folders);
    const auto fd = open_listed_file(*repo, entry);
    if (!fd) return std::unexpected(fmt::format("{}: {}: {}", shown, entry.relative_path, fd.error().display()));
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
      return std::unexpected(fmt::format("{}: {}: {}", shown, entry.relative_path, util::IoError::last().display()));
    if (auto refused = not_own(st, fmt::format("file {} of {}", util::debug_quoted(entry.relative_path), shown)))
      return std::unexpected(std::move(*refused));
  }
  for (const auto& folder : folders) {
    // Each reached from the repository without a link: a link in a folder's
    // place fails the open.
    auto dir = repo->open_dir(folder);
    if (!dir) return std::unexpected(fmt::format("{}: {}: {}", shown, folder, dir.error().display()));
    const auto st = dir->stat();
    if (!st) return std::unexpected(fmt::format("{}: {}: {}", shown, folder, st.error().display()));
    if (auto refused = not_own(*st, fmt::format("folder {} of {}", util::debug_quoted(folder), shown)))
      return std::unexpected(std::move(*refused));
  }
  return {};
}

}  // namespace tlvn::cache
