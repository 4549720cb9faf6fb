#include "cache/snapshot_listing.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "cache/hub_layout.hpp"
#include "cache/snapshot_walk.hpp"
#include "cache/weights_verification.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

// The stored manifest answers when the walk finds exactly its files with
// their sizes (the marker already vouched for their sizes and times).
bool listing_matches_marker(std::vector<SnapshotEntry> entries, const WeightsManifest& stored) {
  if (entries.size() != stored.files.size()) return false;
  std::vector<const ManifestFile*> files;
  files.reserve(stored.files.size());
  for (const auto& f : stored.files) files.push_back(&f);
  std::sort(entries.begin(), entries.end(),
            [](const SnapshotEntry& a, const SnapshotEntry& b) { return a.relative_path < b.relative_path; });
  std::sort(files.begin(), files.end(), [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].relative_path != files[i]->path || entries[i].size != files[i]->size) return false;
  }
  return true;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

namespace {

std::filesystem::path fd_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The manifest of listed entries, each opened again below the repository
// without following a link and hashed through that descriptor, between two
// looks at its size and time that must agree.
std::expected<WeightsManifest, WeightsError> hash_snapshot_entries(const util::DirFd& repo,
                                                                   const std::vector<SnapshotEntry>& entries,
                                                                   std::uint64_t total) {
  const HashCheck no_check = [](std::optional<std::uint64_t>) -> std::expected<void, WeightsError> { return {}; };
  WeightsManifest manifest;
  manifest.files.reserve(entries.size());
  for (const auto& e : entries) {
    // The very file the walk saw, or none: a file renamed or planted at its
    // place since is never hashed for it.
    const auto file = open_listed_file(repo, e);
    struct stat before {};
    if (!file || ::fstat(file->get(), &before) != 0)
      return std::unexpected(WeightsError::io("inspect model file " + e.relative_path + " before hashing",
                                              file ? util::IoError::last() : file.error()));
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != e.size)
      return std::unexpected(
          WeightsError::unusable("model file " + util::debug_quoted(e.relative_path) + " changed before hashing"));
    auto digest = hash_file_sha256(fd_path_of(file->get()), no_check);
    if (!digest) return std::unexpected(std::move(digest).error());
    struct stat after {};
    if (::fstat(file->get(), &after) != 0)
      return std::unexpected(
          WeightsError::io("inspect model file " + e.relative_path + " after hashing", util::IoError::last()));
    if (static_cast<std::uint64_t>(after.st_size) != e.size || !same_mtime(before, after))
      return std::unexpected(
          WeightsError::unusable("model file " + util::debug_quoted(e.relative_path) + " changed while it was hashed"));
    manifest.files.push_back({e.relative_path, std::move(*digest), e.size});
  }
  manifest.version = 1;
  manifest.total_size = total;
  manifest.root_sha256 = compute_weights_root_sha256(manifest.files);
  return manifest;
}

std::expected<std::uint64_t, WeightsError> transferable_total(const std::vector<SnapshotEntry>& entries) {
  if (entries.empty()) return std::unexpected(WeightsError::unusable("model snapshot contains no transferable files"));
  std::uint64_t total = 0;
  for (const auto& e : entries) {
    if (__builtin_add_overflow(total, e.size, &total) || total >= kProtocolSizeLimit)
      return std::unexpected(WeightsError::unusable("model snapshot size exceeds the protocol limit"));
  }
  return total;
}

// A repository and its snapshot given by paths: the repository opened as a
// repository of the hub is (no link), the snapshot named below it.
struct OpenedSnapshot {
  util::DirFd repo;
  util::DirFd snapshot;
  std::string snapshot_in_repo;
};

std::expected<OpenedSnapshot, WeightsError> open_by_paths(const std::filesystem::path& repo_dir,
                                                          const std::filesystem::path& snapshot_dir) {
  auto repo = open_repo_dir(repo_dir);
  if (!repo && repo.error().code() == std::errc::too_many_symbolic_link_levels)
    return std::unexpected(WeightsError::unusable("model repository is a symbolic link, which the node never follows"));
  if (!repo) return std::unexpected(WeightsError::io("resolve model repository", repo.error()));
  const std::filesystem::path rel = snapshot_dir.lexically_normal().lexically_relative(repo_dir.lexically_normal());
  const std::string in_repo = rel.generic_string();
  if (rel.empty() || in_repo == "." || in_repo.starts_with(".."))
    return std::unexpected(WeightsError::unusable("model snapshot resolves outside its repository"));
  auto snapshot = open_snapshot_dir(*repo, in_repo);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  return OpenedSnapshot{std::move(*repo), std::move(*snapshot), in_repo};
}

// The listing of a walked snapshot: the marker's manifest when it vouches for
// exactly the files found (its stamps looked at below the very snapshot just
// walked), else every file hashed and a new marker written.
std::expected<WeightsManifest, WeightsError> manifest_of(const util::DirFd& repo, const util::DirFd& snapshot,
                                                         const std::vector<SnapshotEntry>& entries,
                                                         const std::filesystem::path& repo_dir,
                                                         const std::string& node_id) {
  const auto files_dir = snapshot.fd_path();
  if (auto marker = read_verification_marker(repo_dir);
      marker && marker_accepts_manifest(*marker, marker->manifest, files_dir) &&
      listing_matches_marker(entries, marker->manifest))
    return std::move(marker->manifest);
  const auto total = transferable_total(entries);
  if (!total) return std::unexpected(total.error());
  auto hashed = hash_snapshot_entries(repo, entries, *total);
  if (!hashed) return std::unexpected(std::move(hashed).error());
  write_verification_marker_logged(repo_dir, *hashed, files_dir, node_id);
  return std::move(*hashed);
}

}  // namespace

std::expected<std::vector<SnapshotEntry>, WeightsError> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir) {
  auto opened = open_by_paths(repo_dir, snapshot_dir);
  if (!opened) return std::unexpected(std::move(opened).error());
  return walk_snapshot(opened->repo, opened->snapshot, opened->snapshot_in_repo);
}

std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer(const std::filesystem::path& repo_dir,
                                                                        const std::filesystem::path& snapshot_dir,
                                                                        const std::string& node_id) {
  auto opened = open_by_paths(repo_dir, snapshot_dir);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto entries = walk_snapshot(opened->repo, opened->snapshot, opened->snapshot_in_repo);
  if (!entries) return std::unexpected(std::move(entries).error());
  return manifest_of(opened->repo, opened->snapshot, *entries, repo_dir, node_id);
}

std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer_at(const util::DirFd& repo,
                                                                           const std::string& revision,
                                                                           const std::filesystem::path& repo_dir,
                                                                           const std::string& node_id) {
  const std::string snapshot_in_repo = "snapshots/" + revision;
  auto snapshot = open_snapshot_dir(repo, snapshot_in_repo);
  if (!snapshot) return std::unexpected(std::move(snapshot).error());
  auto entries = walk_snapshot(repo, *snapshot, snapshot_in_repo);
  if (!entries) return std::unexpected(std::move(entries).error());
  return manifest_of(repo, *snapshot, *entries, repo_dir, node_id);
}

}  // namespace tlvn::cache
