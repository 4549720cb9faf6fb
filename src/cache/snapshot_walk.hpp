#pragma once
// The one walk of a cached revision's files for every reader below a hub
// that others can write (the transfer listing, the GGUF scan, the
// description command, the peer file server). The repository is held open
// (reached without a link); every step below it is one name opened relative
// to its parent's descriptor with no link followed and O_NONBLOCK (a FIFO
// planted anywhere never hangs an open), and each file is judged by the
// descriptor opened, never by its path. A link in the snapshot counts only
// as text naming a file inside the repository (repo_link_target), opened
// there the same way; a link out, a link on the way to a target, or a
// directory link is never followed.
//
//   auto snapshot = open_snapshot_dir(repo, "snapshots/" + rev);
//   auto entries = walk_snapshot(repo, *snapshot, "snapshots/" + rev, SnapshotOddities::skip);
//   auto fd = open_listed_file(repo, entries->front());  // the very file listed
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cache/weights_manifest.hpp"
#include "util/confined_dir.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

inline constexpr std::size_t kSnapshotMaxDepth = 64;
inline constexpr std::size_t kSnapshotMaxFiles = 100'000;

// One regular file of a snapshot as the walk saw it through its descriptor.
struct SnapshotEntry {
  std::string relative_path;  // canonical, "/" separators
  std::string path_in_repo;   // the regular file it is, inside the repository: a snapshot link resolved
                              // lexically below the repository, to be opened there without following a link
  std::uint64_t size = 0;
  dev_t device = 0;  // the identity the walk saw: a later open must find this very file
  ino_t inode = 0;
};

// What an entry the walk does not list does to it (a link that leaves the
// repository or meets a link on the way, a FIFO, a device, a folder behind
// a link): `fail` ends the walk with the reason (a listing that must be
// exact), `skip` passes it over (a listing that only reports what is there).
enum class SnapshotOddities { fail, skip };

// The folder `snapshot_in_repo` ("snapshots/REV") of `repo` as
// open_repo_snapshot opens it; a link out is "model snapshot resolves outside
// its repository".
[[nodiscard]] std::expected<util::DirFd, WeightsError> open_snapshot_dir(const util::DirFd& repo,
                                                                         const std::string& snapshot_in_repo);

// Every regular file below `snapshot` (the folder `snapshot_in_repo` of
// `repo`), depth first, each folder in byte order of its names; the node's
// ".tlvn." names are skipped, at most kSnapshotMaxDepth levels and
// kSnapshotMaxFiles files. Paths that are not valid UTF-8 or not canonical
// fail the walk whatever `oddities` says.
[[nodiscard]] std::expected<std::vector<SnapshotEntry>, WeightsError> walk_snapshot(
    const util::DirFd& repo, const util::DirFd& snapshot, const std::string& snapshot_in_repo,
    SnapshotOddities oddities = SnapshotOddities::fail);

// A listed file opened again below the repository (no link followed,
// O_NONBLOCK) for reading: it must be a regular file and the very file the
// walk saw (device and inode), else EXDEV ("changed since it was listed").
[[nodiscard]] std::expected<util::UniqueFd, util::IoError> open_listed_file(const util::DirFd& repo,
                                                                            const SnapshotEntry& entry);

// One file of a snapshot by its path inside it, resolved as the walk
// resolves an entry, opened for reading and checked on its descriptor.
// ENOENT: nothing there (or a link inside the repository to nothing);
// ELOOP: a link out of the repository or on the way; EINVAL: not a regular
// file.
struct OpenedSnapshotFile {
  util::UniqueFd fd;
  std::uint64_t size = 0;
};
[[nodiscard]] std::expected<OpenedSnapshotFile, util::IoError> open_snapshot_file(const util::DirFd& repo,
                                                                                  const std::string& snapshot_in_repo,
                                                                                  std::string_view relative_path);

}  // namespace tlvn::cache
