#include "cache/snapshot_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "cache/relative_path.hpp"
#include "cache/weights_verification.hpp"
#include "util/text.hpp"
#include "util/dir_names.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace {

// Component by component, so /a/bc is not taken for a path below /a/b.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<std::filesystem::path, util::IoError> canonical_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::canonical(path, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  return out;
}

bool has_reserved_piece(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    const auto end = rel.find('/', start);
    if (rel.substr(start, end - start).starts_with(".tlvn.")) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

std::expected<std::vector<std::string>, util::IoError> sorted_entry_names(const std::filesystem::path& dir) {
  auto names = util::dir_names(dir);
  if (!names) return std::unexpected(util::IoError::from_errno(names.error()));
  std::sort(names->begin(), names->end());  // std::string orders by unsigned bytes
  return std::move(*names);
}

}  // namespace

std::expected<void, WeightsError> walk_model_snapshot(const std::filesystem::path& repo_root,
                                                      const std::filesystem::path& snapshot_root,
                                                      const std::filesystem::path& dir, std::size_t depth,
                                                      std::vector<SnapshotEntry>& out) {
  if (depth > kSnapshotMaxDepth)
    return std::unexpected(
        WeightsError::unusable("model snapshot exceeds the maximum depth of " + std::to_string(kSnapshotMaxDepth)));
  auto names = sorted_entry_names(dir);
  if (!names) return std::unexpected(WeightsError::io("read model snapshot", names.error()));
  for (const auto& name : *names) {
    const auto path = dir / name;
    const auto& whole = path.native();
    const auto& root = snapshot_root.native();
    if (!path_within(path, snapshot_root) || whole.size() <= root.size())
      return std::unexpected(WeightsError::unusable("model snapshot entry escaped its root"));
    std::string rel = whole.substr(root.size());
    while (rel.starts_with('/')) rel.erase(0, 1);
    if (!util::is_valid_utf8(rel))
      return std::unexpected(WeightsError::unusable("model snapshot path is not valid UTF-8"));
    if (!validate_canonical_relative_path(rel, kSnapshotPathWhat))
      return std::unexpected(
          WeightsError::invalid_manifest("invalid model snapshot file path: expected a canonical relative path"));
    if (has_reserved_piece(rel)) continue;

    struct stat own {};
    if (::lstat(path.c_str(), &own) != 0)
      return std::unexpected(WeightsError::io("inspect model snapshot entry", util::IoError::last()));
    if (S_ISDIR(own.st_mode)) {
      if (auto walked = walk_model_snapshot(repo_root, snapshot_root, path, depth + 1, out); !walked) return walked;
      continue;
    }
    auto resolved = canonical_path(path);
    if (!resolved) return std::unexpected(WeightsError::io("resolve model snapshot file " + rel, resolved.error()));
    if (!path_within(*resolved, repo_root))
      return std::unexpected(WeightsError::unusable("model snapshot file " + util::debug_quoted(rel) +
                                                    " resolves outside its repository"));
    struct stat target {};
    if (::stat(resolved->c_str(), &target) != 0)
      return std::unexpected(WeightsError::io("inspect model snapshot file " + rel, util::IoError::last()));
    if (!S_ISREG(target.st_mode))
      return std::unexpected(
          WeightsError::unusable("unsupported non-file model snapshot entry " + util::debug_quoted(rel)));
    if (out.size() >= kSnapshotMaxFiles)
      return std::unexpected(WeightsError::unusable("model snapshot exceeds the limit of " +
                                                    std::to_string(kSnapshotMaxFiles) + " files"));
    out.push_back({std::move(rel), std::move(*resolved), static_cast<std::uint64_t>(target.st_size)});
  }
  return {};
}

std::expected<std::vector<SnapshotEntry>, WeightsError> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir) {
  auto repo = canonical_path(repo_dir);
  if (!repo) return std::unexpected(WeightsError::io("resolve model repository", repo.error()));
  auto snapshot = canonical_path(snapshot_dir);
  if (!snapshot) return std::unexpected(WeightsError::io("resolve model snapshot", snapshot.error()));
  if (!path_within(*snapshot, *repo))
    return std::unexpected(WeightsError::unusable("model snapshot resolves outside its repository"));
  std::vector<SnapshotEntry> entries;
  if (auto walked = walk_model_snapshot(*repo, *snapshot, *snapshot, 0, entries); !walked)
    return std::unexpected(std::move(walked).error());
  return entries;
}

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

// The manifest of listed entries, each hashed between two looks at its size
// and time that must agree.
std::expected<WeightsManifest, WeightsError> hash_snapshot_entries(const std::vector<SnapshotEntry>& entries,
                                                                   std::uint64_t total) {
  const HashCheck no_check = [](std::optional<std::uint64_t>) -> std::expected<void, WeightsError> { return {}; };
  WeightsManifest manifest;
  manifest.files.reserve(entries.size());
  for (const auto& e : entries) {
    struct stat before {};
    if (::stat(e.canonical_path.c_str(), &before) != 0)
      return std::unexpected(
          WeightsError::io("inspect model file " + e.relative_path + " before hashing", util::IoError::last()));
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) != e.size)
      return std::unexpected(
          WeightsError::unusable("model file " + util::debug_quoted(e.relative_path) + " changed before hashing"));
    auto digest = hash_file_sha256(e.canonical_path, no_check);
    if (!digest) return std::unexpected(std::move(digest).error());
    struct stat after {};
    if (::stat(e.canonical_path.c_str(), &after) != 0)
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

// "a/b" joined with a link's relative target, ".." taken lexically; none
// when the result climbs above the start or is empty.
std::optional<std::string> join_within(std::string_view base, std::string_view target) {
  std::vector<std::string_view> parts;
  for (const std::string_view text : {base, target}) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = text.substr(start, end - start);
      if (piece == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.push_back(piece);
      }
      start = end + 1;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto piece : parts) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

std::filesystem::path fd_path_of(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// One folder of the descriptor walk: `dir` is `dir_in_repo` below `repo`,
// `prefix` its path inside the snapshot. Each file stays open in `held`; its
// entry names it by that descriptor.
std::expected<void, WeightsError> walk_snapshot_at(const util::DirFd& repo, const util::DirFd& dir,
                                                   const std::string& dir_in_repo, const std::string& prefix,
                                                   std::size_t depth, std::vector<SnapshotEntry>& out,
                                                   std::vector<util::UniqueFd>& held) {
  if (depth > kSnapshotMaxDepth)
    return std::unexpected(
        WeightsError::unusable("model snapshot exceeds the maximum depth of " + std::to_string(kSnapshotMaxDepth)));
  auto names = util::dir_names_at(dir.get());
  if (!names) return std::unexpected(WeightsError::io("read model snapshot", util::IoError::from_errno(names.error())));
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (!util::is_valid_utf8(rel))
      return std::unexpected(WeightsError::unusable("model snapshot path is not valid UTF-8"));
    if (!validate_canonical_relative_path(rel, kSnapshotPathWhat))
      return std::unexpected(
          WeightsError::invalid_manifest("invalid model snapshot file path: expected a canonical relative path"));
    if (has_reserved_piece(rel)) continue;
    auto own = dir.stat_at(name);
    if (!own) return std::unexpected(WeightsError::io("inspect model snapshot entry", own.error()));
    if (S_ISDIR(own->st_mode)) {
      auto sub = dir.open_dir(name);
      if (!sub) return std::unexpected(WeightsError::io("open model snapshot folder " + rel, sub.error()));
      if (auto walked = walk_snapshot_at(repo, *sub, dir_in_repo + "/" + name, rel, depth + 1, out, held); !walked)
        return walked;
      continue;
    }
    const auto outside = [&] {
      return std::unexpected(WeightsError::unusable("model snapshot file " + util::debug_quoted(rel) +
                                                    " resolves outside its repository"));
    };
    std::expected<util::UniqueFd, util::IoError> file = std::unexpected(util::IoError());
    if (S_ISLNK(own->st_mode)) {
      char target[4096];
      const ssize_t n = ::readlinkat(dir.get(), name.c_str(), target, sizeof target);
      if (n < 0) return std::unexpected(WeightsError::io("read model snapshot link " + rel, util::IoError::last()));
      const std::string_view text(target, static_cast<std::size_t>(n));
      if (text.starts_with('/')) return outside();
      const auto inside = join_within(dir_in_repo, text);
      if (!inside) return outside();
      file = repo.open_file(*inside, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      // A link on the way (the target itself or a step to it) is refused, not followed.
      if (!file && file.error().code() == std::errc::too_many_symbolic_link_levels) return outside();
    } else {
      file = dir.open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    }
    if (!file) return std::unexpected(WeightsError::io("resolve model snapshot file " + rel, file.error()));
    struct stat target {};
    if (::fstat(file->get(), &target) != 0)
      return std::unexpected(WeightsError::io("inspect model snapshot file " + rel, util::IoError::last()));
    if (!S_ISREG(target.st_mode))
      return std::unexpected(
          WeightsError::unusable("unsupported non-file model snapshot entry " + util::debug_quoted(rel)));
    if (out.size() >= kSnapshotMaxFiles)
      return std::unexpected(WeightsError::unusable("model snapshot exceeds the limit of " +
                                                    std::to_string(kSnapshotMaxFiles) + " files"));
    out.push_back({rel, fd_path_of(file->get()), static_cast<std::uint64_t>(target.st_size)});
    held.push_back(std::move(*file));
  }
  return {};
}

}  // namespace

std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer(const std::filesystem::path& repo_dir,
                                                                        const std::filesystem::path& snapshot_dir,
                                                                        const std::string& node_id) {
  if (auto marker = read_verification_marker(repo_dir);
      marker && marker_accepts_manifest(*marker, marker->manifest, snapshot_dir)) {
    if (auto entries = resolve_model_snapshot(repo_dir, snapshot_dir);
        entries && listing_matches_marker(std::move(*entries), marker->manifest))
      return std::move(marker->manifest);
  }

  auto entries = resolve_model_snapshot(repo_dir, snapshot_dir);
  if (!entries) return std::unexpected(std::move(entries).error());
  const auto total = transferable_total(*entries);
  if (!total) return std::unexpected(total.error());
  auto hashed = hash_snapshot_entries(*entries, *total);
  if (!hashed) return std::unexpected(std::move(hashed).error());
  WeightsManifest manifest = std::move(*hashed);
  write_verification_marker_logged(repo_dir, manifest, snapshot_dir, node_id);
  return manifest;
}

std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer_at(const util::DirFd& repo,
                                                                           const std::string& revision,
                                                                           const std::filesystem::path& repo_dir,
                                                                           const std::string& node_id) {
  const std::string snapshot_in_repo = "snapshots/" + revision;
  auto snapshot = repo.open_dir(snapshot_in_repo);
  if (!snapshot) return std::unexpected(WeightsError::io("resolve model snapshot", snapshot.error()));
  std::vector<SnapshotEntry> entries;
  std::vector<util::UniqueFd> held;
  if (auto walked = walk_snapshot_at(repo, *snapshot, snapshot_in_repo, "", 0, entries, held); !walked)
    return std::unexpected(std::move(walked).error());
  // The marker's stamps are looked at below the very snapshot just walked.
  const auto files_dir = snapshot->fd_path();
  if (auto marker = read_verification_marker(repo_dir);
      marker && marker_accepts_manifest(*marker, marker->manifest, files_dir) &&
      listing_matches_marker(entries, marker->manifest))
    return std::move(marker->manifest);
  const auto total = transferable_total(entries);
  if (!total) return std::unexpected(total.error());
  auto hashed = hash_snapshot_entries(entries, *total);
  if (!hashed) return std::unexpected(std::move(hashed).error());
  write_verification_marker_logged(repo_dir, *hashed, files_dir, node_id);
  return std::move(*hashed);
}

}  // namespace tlvn::cache
