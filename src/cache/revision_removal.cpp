#include "cache/revision_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;
// A blob a link names, with the file the walk saw at its name (none when the
// name held nothing then): the removal takes only that very file.
using Blobs = std::map<std::string, std::optional<FolderIdentity>>;

// Links followed from one to the next inside the repository before the
// resolution gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;
// Deeper folders than this in a snapshot are refused, not walked.
constexpr int kMaxWalkDepth = 64;

util::IoError errno_io(int err) { return util::IoError::from_errno(err); }
bool is_missing(const util::IoError& e) { return e.raw_os_error() == ENOENT || e.raw_os_error() == ENOTDIR; }

// The blob a link of the repository names: read as written when it leads
// into blobs/, else as resolved inside the repository, each link on the way
// read as text and never followed; a link whose target is gone or lies
// outside the repository names none.
std::expected<std::optional<std::string>, util::IoError> linked_blob(const util::DirFd& repo, const util::DirFd& dir,
                                                                     const std::string& dir_in_repo,
                                                                     const std::string& name) {
  char text[4096];
  const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text, sizeof text);
  if (n < 0) return std::unexpected(util::IoError::last());
  if (static_cast<std::size_t>(n) >= sizeof text) return std::unexpected(errno_io(ENAMETOOLONG));
  const fs::path target(std::string(text, static_cast<std::size_t>(n)));
  if (auto blob = RevisionFilter::blob_of_link(fs::path(dir_in_repo) / name, target)) return blob;
  auto inside = repo_link_target(repo, dir, dir_in_repo, name);
  for (int hop = 0; inside && hop < kMaxLinkHops; ++hop) {
    const auto [parent_rel, leaf] = util::split_rel(*inside);
    auto parent = repo.open_dir(parent_rel);
    if (!parent) {
      if (is_missing(parent.error())) return std::nullopt;
      return std::unexpected(parent.error());
    }
    const auto st = parent->stat_at(leaf);
    if (!st) {
      if (is_missing(st.error())) return std::nullopt;
      return std::unexpected(st.error());
    }
    if (!S_ISLNK(st->st_mode)) {
      if (parent_rel != "blobs") return std::nullopt;
      return std::string(leaf);
    }
    inside = repo_link_target(repo, *parent, parent_rel, leaf);
  }
  if (inside) return std::unexpected(errno_io(ELOOP));
  return std::nullopt;
}

// The blobs the links below the folder `dir` (`dir_in_repo` in the
// repository) name, each folder opened without following a link; any failure
// of the walk is an error.
std::expected<void, util::IoError> collect_linked_blobs(const util::DirFd& repo, const util::DirFd& dir,
                                                        const std::string& dir_in_repo, int depth, Names& out) {
  if (depth >= kMaxWalkDepth) return std::unexpected(errno_io(ELOOP));
  auto names = util::dir_names_at(dir.get());
  if (!names) return std::unexpected(errno_io(names.error()));
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(util::IoError::last());
    }
    if (S_ISDIR(st.st_mode)) {
      auto sub = dir.open_dir(name);
      if (!sub) return std::unexpected(sub.error());
      if (auto walked = collect_linked_blobs(repo, *sub, join_relative_path(dir_in_repo, name), depth + 1, out);
          !walked)
        return walked;
    } else if (S_ISLNK(st.st_mode)) {
      auto blob = linked_blob(repo, dir, dir_in_repo, name);
      if (!blob) return std::unexpected(blob.error());
      if (*blob) out.insert(std::move(**blob));
    }
  }
  return {};
}

// The blobs the snapshot `name` links to. A snapshot entry that is a link
// counts only when it leads to a folder inside the repository; one leading
// out is read nothing through.
std::expected<void, util::IoError> collect_snapshot_blobs(const util::DirFd& repo, const std::string& name,
                                                          Names& out) {
  const std::string in_repo = "snapshots/" + name;
  auto snapshot = open_repo_snapshot(repo, in_repo);
  if (!snapshot) {
    if (snapshot.error().code() == std::errc::too_many_symbolic_link_levels) return {};
    return std::unexpected(snapshot.error());
  }
  // A snapshot reached through a link is walked under the name its folder has.
  std::string dir_in_repo = in_repo;
  if (const auto st = repo.stat_at(in_repo); st && S_ISLNK(st->st_mode)) {
    const auto snapshots = repo.open_dir("snapshots");
    if (!snapshots) return std::unexpected(snapshots.error());
    if (auto inside = repo_link_target(repo, *snapshots, "snapshots", name)) dir_in_repo = std::move(*inside);
  }
  return collect_linked_blobs(repo, *snapshot, dir_in_repo, 0, out);
}

}  // namespace

std::expected<void, util::IoError> remove_repo_revision(const fs::path& repo_dir, std::string_view revision) {
  if (!is_revision(revision)) return {};  // never a path of its own making
  // Every removal is an unlinkat below the repository, reached from the
  // cache root without a link; the listings read through its descriptor.
  auto hub = open_hub_dir(repo_dir.parent_path());
  if (!hub) return std::unexpected(hub.error());
  const std::string name = repo_dir.filename().string();
  auto repo = hub->open_dir(name);
  if (!repo) {
    if (repo.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(repo.error());
  }
  const auto held = repo->stat();
  if (!held) return std::unexpected(held.error());

  Names kept;
  bool others = false;
  auto snapshots_dir = repo->open_dir("snapshots");
  if (!snapshots_dir && snapshots_dir.error().raw_os_error() != ENOENT) return std::unexpected(snapshots_dir.error());
  if (snapshots_dir) {
    auto listed = util::dir_names_at(snapshots_dir->get());
    if (!listed) return std::unexpected(errno_io(listed.error()));
    for (const auto& entry : *listed) {
      if (entry == revision) continue;
      others = true;
      if (auto walked = collect_snapshot_blobs(*repo, entry, kept); !walked) return walked;
    }
  }
  // The last revision takes the folder, the very one listed.
  if (!others) {
    auto removed = remove_repository_at(*hub, name, identity_of(*held));
    if (!removed && removed.error().raw_os_error() == ENOENT) return {};
    return removed;
  }

  const std::string snapshot_name(revision);
  Names doomed;
  auto present = snapshots_dir->exists(snapshot_name);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (auto walked = collect_snapshot_blobs(*repo, snapshot_name, doomed); !walked) return walked;
  }
  Blobs planned;
  std::optional<util::DirFd> blobs;
  if (!doomed.empty()) {
    auto opened = repo->open_dir("blobs");
    if (!opened) return std::unexpected(opened.error());
    blobs.emplace(std::move(*opened));
    for (const auto& blob : doomed) {
      if (kept.contains(blob)) continue;
      const auto st = blobs->stat_at(blob);
      if (!st && !is_missing(st.error())) return std::unexpected(st.error());
      if (st) planned.emplace(blob, identity_of(*st));
    }
  }
  if (auto removed = snapshots_dir->remove_tree(snapshot_name); !removed) return removed;
  for (const auto& [blob, identity] : planned) {
    // A file renamed onto the blob's name since the walk is not the blob.
    const auto st = blobs->stat_at(blob);
    if (!st || identity_of(*st) != *identity) continue;
    if (auto removed = blobs->unlink_file(blob); !removed && removed.error().raw_os_error() != ENOENT) return removed;
  }
  return {};
}

}  // namespace tlvn::cache
