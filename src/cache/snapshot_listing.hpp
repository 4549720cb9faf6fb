#pragma once
// The exact file list of one cached revision, as a weights manifest, for a
// peer that will fetch it: the snapshot walk (snapshot_walk.hpp) with every
// odd entry failing it, answered from the verification marker when the files
// are unchanged, else each listed file hashed through a descriptor that holds
// the very file the walk saw, and remembered in a new marker (unless the hub
// is one the node may not write: the listing is answered all the same).
// Blocking: callers run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/snapshot_walk.hpp"
#include "cache/weights_manifest.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

// The repository and its snapshot given by paths: both opened as below.
[[nodiscard]] std::expected<WeightsManifest, WeightsError> list_snapshot_for_transfer(
    const std::filesystem::path& repo_dir, const std::filesystem::path& snapshot_dir, const std::string& node_id);

// The same for a repository open at `repo` (reached without following a
// link) and its revision: each file is opened again below the repository
// when it is hashed and must be the file the walk saw (device, inode, size),
// its time unchanged while it is read, so what others rename or plant there
// meanwhile is never read and no file is held open across the walk.
// `repo_dir` (the repository's path in its hub) places the marker.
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
