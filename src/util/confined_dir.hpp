#pragma once
// Confined directory access for trees that others can write (a shared model
// cache, a mounted origin, an import destination). The node runs as root
// there, so a path is never trusted past the directory it was opened from:
// every step below an opened directory is one name, opened with O_NOFOLLOW
// relative to its parent's descriptor, and every creation, rename and
// removal is made relative to a descriptor (mkdirat, openat, renameat2,
// unlinkat). A link planted anywhere on the way is refused, never followed;
// what a check saw is what the descriptor holds.
//
//   auto hub = DirFd::open_trusted(root);          // the configured root itself
//   auto repo = hub->open_dir("hub/models--a--b");  // each step without links
//   auto file = repo->open_file("refs/main", O_RDONLY);
//
// Relative paths are plain names joined by "/": empty, "." and ".."
// components are refused (EINVAL), so nothing ever climbs out of the start.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::util {

class DirFd {
 public:
  DirFd() = default;

  // The directory at `path`, links in it followed: for a root the operator
  // configured (HF_HOME, a mount point), never for anything below one.
  [[nodiscard]] static std::expected<DirFd, IoError> open_trusted(const std::filesystem::path& path);
  // Adopts an open directory descriptor; `path` is kept for messages only.
  [[nodiscard]] static DirFd adopt(UniqueFd fd, std::filesystem::path path);

  [[nodiscard]] int get() const { return fd_.get(); }
  [[nodiscard]] bool valid() const { return fd_.valid(); }
  // The path this directory was reached by: for messages, never for access.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // "/proc/self/fd/N": a path that reaches this very directory whatever has
  // been renamed or planted on the way since, for code that only takes
  // paths. Valid while this object lives.
  [[nodiscard]] std::filesystem::path fd_path() const;

  // The directory `rel` below this one, no link followed on the way.
  [[nodiscard]] std::expected<DirFd, IoError> open_dir(std::string_view rel) const;
  // The same, creating each missing step with `mode` (before the umask; the
  // default is create_directories' own).
  [[nodiscard]] std::expected<DirFd, IoError> make_dirs(std::string_view rel, mode_t mode = 0777) const;
  // A directory only the node may write: each step of `rel` is created 0700
  // when missing, must belong to the node's own uid (EPERM otherwise) and
  // loses any group or other permission bits it had.
  [[nodiscard]] std::expected<DirFd, IoError> make_private_dirs(std::string_view rel) const;
  // A new directory `name` (one name) that only the node may write, made by
  // this call: EEXIST when anything stands at the name, never one found
  // there taken for it (nor its mode changed); ESTALE when what the call
  // then opens is not a private directory of the node's uid (a swap between
  // the making and the opening).
  [[nodiscard]] std::expected<DirFd, IoError> make_new_private_dir(std::string_view name) const;
  // A file below this directory: intermediate steps and the file itself
  // without following a link (O_NOFOLLOW is always added).
  [[nodiscard]] std::expected<UniqueFd, IoError> open_file(std::string_view rel, int flags, mode_t mode = 0644) const;

  // lstat of `rel` (its final link not followed, the steps before it
  // reached without links).
  [[nodiscard]] std::expected<struct stat, IoError> stat_at(std::string_view rel) const;
  // fstat of this directory.
  [[nodiscard]] std::expected<struct stat, IoError> stat() const;
  // Whether `rel` exists at all (ENOENT/ENOTDIR give false; other errors are errors).
  [[nodiscard]] std::expected<bool, IoError> exists(std::string_view rel) const;

  // renameat2 of a direct entry of this directory to a direct entry of `to`
  // (`flags` as renameat2 takes them: 0, RENAME_NOREPLACE, ...).
  [[nodiscard]] std::expected<void, IoError> rename_to(std::string_view name, const DirFd& to, std::string_view to_name,
                                                       unsigned flags = 0) const;
  // unlinkat of a direct entry that is not a directory (a link is removed, never followed).
  [[nodiscard]] std::expected<void, IoError> unlink_file(std::string_view name) const;
  // Removes a direct entry and, when it is a directory, everything below it,
  // by unlinkat only: subdirectories are opened without following links, so
  // nothing outside the entry is ever removed. A missing entry is success.
  [[nodiscard]] std::expected<void, IoError> remove_tree(std::string_view name) const;
  // fsync of this directory.
  [[nodiscard]] std::expected<void, IoError> sync() const;

 private:
  DirFd(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  template <class Make, class Check>
  [[nodiscard]] std::expected<DirFd, IoError> walk(std::string_view rel, Make make, Check check) const;
  UniqueFd fd_;
  std::filesystem::path path_;
};

// Splits "a/b/c" into its parent "a/b" and its name "c" ("" and "c" for a
// bare name).
struct RelSplit {
  std::string_view parent;
  std::string_view name;
};
[[nodiscard]] RelSplit split_rel(std::string_view rel);

// An entry of a folder inside a configured root (a repository in ROOT/hub,
// a staging folder beside it): the folder above the entry's parent is opened
// as configured, the parent itself without following a link.
struct OpenedEntry {
  DirFd parent;
  std::string name;
};
[[nodiscard]] std::expected<OpenedEntry, IoError> open_entry_parent(const std::filesystem::path& path);

// Removes the entry at `path` that is not a directory (a marker file, a
// link) from its parent reached as open_entry_parent reaches it, by unlinkat
// only. A missing entry (or a missing parent) is success. A tree in a hub is
// removed only by the cache's rule (repo_state.hpp), never by a path.
[[nodiscard]] std::expected<void, IoError> unlink_entry_confined(const std::filesystem::path& path);

// Atomic replacement of the entry `name` of `dir`: a new sibling temporary
// file (created with O_EXCL, never through a link) is written, synced, given
// `mode`, renamed over `name`, and the directory is synced. A failure removes
// the temporary file and leaves `name` as it was.
[[nodiscard]] std::expected<void, IoError> write_file_atomic_at(const DirFd& dir, std::string_view name,
                                                                std::string_view data, mode_t mode = 0644);

// A regular file `name` of `dir` (not a link) owned by `uid`: the owner is
// read from the opened descriptor, so a file someone else planted, or a link
// to the node's own file, never counts.
[[nodiscard]] bool is_regular_file_owned_by(const DirFd& dir, std::string_view name, uid_t uid);

// The whole content of the regular file `name` of `dir`, opened without
// following a link and without blocking (a FIFO planted at the name is
// refused, never waited on), of at most `max_bytes` and, with `owner`, owned
// by that uid as its descriptor says. None for anything else, and for a file
// that grew while it was read.
[[nodiscard]] std::optional<std::string> read_regular_file_at(const DirFd& dir, std::string_view name,
                                                              std::size_t max_bytes,
                                                              std::optional<uid_t> owner = std::nullopt);

}  // namespace tlvn::util
