#pragma once
// The bounded walks through which the import learns what a folder holds: the
// summary of a whole source or repository folder, the files of a repository's
// active snapshot and the search for cached blobs the snapshot does not use.
// Every walk stops below 16 levels, reads each directory whole and sorts it
// by the bytes of its names before it looks at an entry, refuses names that
// are not UTF-8 or not canonical and symlinks that lead out of the selected
// folder, and runs the cancel check before every entry. None writes anything.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "import/import_error.hpp"

namespace tlvn::import {

inline constexpr unsigned kMaxWalkDepth = 16;

using WalkResult = std::expected<void, ImportError>;
// Fails once the operation that runs the walk is cancelled.
using CancelCheck = std::function<WalkResult()>;

// Where a walk found a file: the engines compare it again before they act.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// One file a source walk counted: a regular file, or a symlink to one (then
// the identity is the target's).
struct WalkedFile {
  std::string relative_path;
  FileIdentity identity;
};

struct SourceWalkSummary {
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;   // saturates instead of wrapping
  bool same_filesystem = true;    // every file and symlink target on the given device
  bool unsafe_symlink = false;    // an absolute symlink, or one whose target text was unreadable
  std::vector<WalkedFile> files;  // in walk order
};

// One file of a repository's active snapshot.
struct SnapshotFile {
  std::string relative_path;   // below the snapshot folder, canonical
  std::filesystem::path path;  // the file itself, or a symlink's canonical target
  std::uint64_t size_bytes = 0;
  bool same_filesystem = false;  // on the primary cache's device
  FileIdentity identity;
};

struct SnapshotWalkState {
  std::vector<SnapshotFile> files;
  std::set<std::filesystem::path> referenced_blobs;  // canonical targets of every symlink seen
  bool absolute_symlink = false;
  bool links_outside_repository = false;
};

// How the import's messages show a path (invalid UTF-8 replaced) and an
// operating-system error ("No such file or directory (os error 2)").
[[nodiscard]] std::string display_path(const std::filesystem::path& path);
[[nodiscard]] std::string os_error_text(int err);
// The path with every link resolved (realpath), or the errno of the failure.
[[nodiscard]] std::expected<std::filesystem::path, int> resolve_all_links(const std::filesystem::path& path);

// The one rule for adding sizes: no total may reach 2^53.
[[nodiscard]] std::expected<std::uint64_t, ImportError> add_source_size(std::uint64_t total, std::uint64_t size);

// Walks `root` from depth 0. Symlink targets must lie within `allowed_root`;
// `count_symlink_targets` adds their sizes to the total.
[[nodiscard]] std::expected<SourceWalkSummary, ImportError> walk_source_summary(
    const std::filesystem::path& root, const std::filesystem::path& allowed_root, dev_t device,
    bool count_symlink_targets, const CancelCheck& cancel);

[[nodiscard]] WalkResult walk_source_tree(const std::filesystem::path& root, const std::filesystem::path& dir,
                                          const std::filesystem::path& allowed_root, dev_t device,
                                          bool count_symlink_targets, unsigned depth, SourceWalkSummary& summary,
                                          const CancelCheck& cancel);

// Lists the files below `snapshot_root` (start with dir = snapshot_root,
// depth 0); `repository` is the canonical repository folder.
[[nodiscard]] WalkResult walk_import_snapshot(const std::filesystem::path& snapshot_root,
                                              const std::filesystem::path& dir, const std::filesystem::path& repository,
                                              const std::filesystem::path& allowed_root, dev_t device, unsigned depth,
                                              SnapshotWalkState& state, const CancelCheck& cancel);

// True at the first entry of `blobs` (searched to the depth limit) that is
// not a regular file named in `referenced`; false when there is none or the
// folder does not exist.
[[nodiscard]] std::expected<bool, ImportError> find_unreferenced_blobs(
    const std::filesystem::path& blobs, const std::set<std::filesystem::path>& referenced, unsigned depth,
    const CancelCheck& cancel);

}  // namespace tlvn::import
