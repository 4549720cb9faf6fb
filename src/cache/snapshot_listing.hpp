#pragma once
// The exact file list of one cached revision, as a weights manifest, for a
// peer that will fetch it: a defensive walk of the snapshot (depth 64, at most
// 100,000 files, the node's ".tlvn." names skipped, links only inside the
// repository, regular files only), answered from the verification marker when
// the files are unchanged, else hashed and remembered in a new marker.
// Blocking: callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/weights_manifest.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxFiles = 100'000;

struct SnapshotEntry {
  std::string relative_path;  // canonical, "/" separators
  std::string path_in_repo;   // the regular file it is, inside the repository: a snapshot link resolved
                              // lexically below the repository, to be opened there without following a link
  std::uint64_t size = 0;
};

// The repository and its snapshot given by paths: both opened as below.
[[nodiscard]] std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir, const std::string& node_id);

// The same for a repository open at `repo` (reached without following a
// link) and its revision: every step below it is opened by descriptor with
// no link followed, a snapshot link is read as text and must name a file
// inside the repository, and each file is opened again the same way (below
// the repository, no link followed) when it is hashed, its size and time
// compared with what the walk saw, so what others rename or plant there
// meanwhile is never read and no file is held open across the walk. `repo_dir` (the repository's path in its hub) places the marker.
[[nodiscard]] std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer_at(
    const util::DirFd& repo, const std::string& revision, const std::filesystem::path& repo_dir,
    const std::string& node_id);

// The entries in walk order: depth first, each folder in byte order of its
// names. The repository is opened as a repository of the hub (a link there
// is refused), and the snapshot walked as list_snapshot_for_transfer_at
// walks it.
[[nodiscard]] std::expected<std::vector<SnapshotEntry>, WeightsError> resolve_model_snapshot(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir);

}  // namespace tlvn::cache
