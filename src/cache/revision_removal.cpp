#include "cache/revision_removal.hpp"

#include <set>
#include <string>
#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/repo_copy.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The blob a link of the repository names: read as written when it leads
// into blobs/, else as resolved; a link whose target is gone names none.
std::expected<std::optional<std::string>, util::IoError> linked_blob(const fs::path& repo, const fs::path& link,
                                                                     const std::optional<fs::path>& real_blobs) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  if (auto name = RevisionFilter::blob_of_link(link.lexically_relative(repo), target)) return name;
  if (!real_blobs) return std::nullopt;
  const fs::path resolved = fs::canonical(link, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(util::IoError(ec));
  if (resolved.parent_path() != *real_blobs) return std::nullopt;
  return resolved.filename().string();
}

// The blobs the links below `dir` name; any failure of the walk is an error.
std::expected<void, util::IoError> collect_linked_blobs(const fs::path& repo, const fs::path& dir,
                                                        const std::optional<fs::path>& real_blobs, Names& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const bool link = it->is_symlink(entry_ec);
    if (entry_ec) return std::unexpected(util::IoError(entry_ec));
    if (!link) continue;
    auto blob = linked_blob(repo, it->path(), real_blobs);
    if (!blob) return std::unexpected(blob.error());
    if (*blob) out.insert(std::move(**blob));
  }
  if (ec) return std::unexpected(util::IoError(ec));
  return {};
}

}  // namespace

std::expected<void, util::IoError> remove_repo_revision(const fs::path& repo_dir, std::string_view revision) {
  if (!is_revision(revision)) return {};  // never a path of its own making
  // Every removal is an unlinkat below the repository, reached from the
  // cache root without a link; the listings read through its descriptor.
  const fs::path hub_path = repo_dir.parent_path();
  auto root = util::DirFd::open_trusted(hub_path.parent_path());
  if (!root) return std::unexpected(root.error());
  auto hub = root->open_dir(hub_path.filename().string());
  if (!hub) return std::unexpected(hub.error());
  const std::string name = repo_dir.filename().string();
  auto repo = hub->open_dir(name);
  if (!repo) {
    if (repo.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(repo.error());
  }
  const fs::path reached = repo->fd_path();
  const fs::path snapshots = reached / "snapshots";
  std::error_code ec;
  std::optional<fs::path> real_blobs = fs::canonical(reached / "blobs", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    real_blobs.reset();
  } else if (ec) {
    return std::unexpected(util::IoError(ec));
  }

  Names kept;
  bool others = false;
  fs::directory_iterator listing(snapshots, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(util::IoError(ec));
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    if (listing->path().filename() == revision) continue;
    others = true;
    if (auto walked = collect_linked_blobs(reached, listing->path(), real_blobs, kept); !walked) return walked;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(util::IoError(ec));
  if (!others) return hub->remove_tree(name);

  const std::string snapshot_name(revision);
  auto snapshots_dir = repo->open_dir("snapshots");
  if (!snapshots_dir) return std::unexpected(snapshots_dir.error());
  Names doomed;
  auto present = snapshots_dir->exists(snapshot_name);
  if (!present) return std::unexpected(present.error());
  if (*present) {
    if (auto walked = collect_linked_blobs(reached, snapshots / snapshot_name, real_blobs, doomed); !walked)
      return walked;
  }
  if (auto removed = snapshots_dir->remove_tree(snapshot_name); !removed) return removed;
  if (doomed.empty()) return {};
  auto blobs = repo->open_dir("blobs");
  if (!blobs) return std::unexpected(blobs.error());
  for (const auto& blob : doomed) {
    if (kept.contains(blob)) continue;
    if (auto removed = blobs->unlink_file(blob); !removed && removed.error().raw_os_error() != ENOENT) return removed;
  }
  return {};
}

}  // namespace tlvn::cache
