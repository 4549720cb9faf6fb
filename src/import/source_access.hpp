#pragma once
// Access to an import's source files and folders after the probe checked
// them. The probe's walk records each file's device, inode and size; by the
// time an engine acts, a user who can write in the source folder may have put
// a link in place of a checked directory, so that following the path would
// reach a file of the user's choosing (/etc/shadow copied into the cache). So
// every source path is opened from "/" without following a link in any
// component, what was opened is compared with the walk's record, and the data
// is then read, hard-linked, renamed or removed through that descriptor (or
// its verified parent), never through the path again.
//
//   auto file = open_source_file(snapshot_file.path, {dev, ino, size}, SourceOpen::Read);
//   if (!file) return file.error().changed() ? kSourceChangedText : "open ...: " + file.error().display();
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace tlvn::import {

inline constexpr std::string_view kSourceChangedText =
    "model import source changed since the preflight; probe the folder again";

// What the walk recorded of a source entry.
struct SourceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> size;  // files only
};

class SourceAccessError {
 public:
  // Changed: a link on the way, an entry gone, or another device, inode, type
  // or size than the walk's. Otherwise an operating-system error number.
  static SourceAccessError changed() { return SourceAccessError(0); }
  static SourceAccessError os(int err) { return SourceAccessError(err); }
  [[nodiscard]] bool is_changed() const { return err_ == 0; }
  [[nodiscard]] int os_error() const { return err_; }
  // kSourceChangedText, or the system's text ("Permission denied (os error 13)").
  [[nodiscard]] std::string display() const;

 private:
  explicit SourceAccessError(int err) : err_(err) {}
  int err_;
};

template <class T>
using SourceResult = std::expected<T, SourceAccessError>;

// Opens `path` below `dirfd` (AT_FDCWD: from the current folder, or from "/"
// for an absolute path) without following a link in any component. With
// `beneath`, the path may not climb out of `dirfd` either. The errno on failure
// (ELOOP for a link on the way).
[[nodiscard]] std::expected<util::UniqueFd, int> open_without_links(int dirfd, const std::filesystem::path& path,
                                                                    int flags, mode_t mode = 0, bool beneath = false);

// The status of `path` itself (a final link not followed), every folder on
// the way opened without following a link; the errno on failure (ELOOP for a
// link on the way).
[[nodiscard]] std::expected<struct stat, int> status_without_links(const std::filesystem::path& path);
// The target text of the link at `path`, reached the same way.
[[nodiscard]] std::expected<std::string, int> link_text_without_links(const std::filesystem::path& path);
// Every name of the folder at `path` ("." and ".." left out, in listing
// order), the folder opened without following a link on the way.
[[nodiscard]] std::expected<std::vector<std::string>, int> names_without_links(const std::filesystem::path& path);

// `path` with every link resolved as realpath resolves it, but one component
// at a time below the descriptor of the folder before it: each link's text is
// read with readlinkat where the walk found it, and what the result names is
// held open (O_PATH, the last step not followed), so a status taken from
// `entry` is of what the resolution reached, not of whatever a writer put at
// the resulting path since.
struct ResolvedPath {
  std::filesystem::path path;
  util::UniqueFd entry;
};
[[nodiscard]] std::expected<ResolvedPath, int> resolve_links_stepwise(const std::filesystem::path& path);

// The same three in the shape of the calls they replace, for code that
// reports through errno: 0, or -1 with errno set (a null stream).
[[nodiscard]] int lstat_without_links(const std::filesystem::path& path, struct stat* st);
// stat: every link resolved one component at a time (resolve_links_stepwise),
// the status read from the descriptor of what the resolution reached.
[[nodiscard]] int stat_resolving_stepwise(const std::filesystem::path& path, struct stat* st);
// lstat of a path an operator named: the folders on the way resolved as
// configured (stepwise, links followed), the last entry itself not followed.
[[nodiscard]] int lstat_as_named(const std::filesystem::path& path, struct stat* st);
struct DirStreamCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirStream = std::unique_ptr<DIR, DirStreamCloser>;
[[nodiscard]] DirStream open_dir_without_links(const std::filesystem::path& path);

enum class SourceOpen : std::uint8_t {
  Read,  // for reading its bytes
  Link,  // only as a handle to hard-link (O_PATH)
};

// A regular file that is still the one the walk recorded.
[[nodiscard]] SourceResult<util::UniqueFd> open_source_file(const std::filesystem::path& path,
                                                            const SourceIdentity& expected, SourceOpen how);

// Hard-links the opened file as `name` in the folder `dest_dirfd`.
[[nodiscard]] SourceResult<void> link_source_file(const util::UniqueFd& file, int dest_dirfd, const std::string& name);

// The folder that holds source files, opened from "/" without following a
// link in any component, as a handle (O_PATH) to reach its entries by name.
[[nodiscard]] SourceResult<util::UniqueFd> open_source_folder(const std::filesystem::path& path);

// Hard-links the entry `name` of the source folder `src_dirfd` as `dest_name`
// in `dest_dirfd`, a folder only the node can write. A link at `name` is
// linked as a link, never followed; what was linked is then checked at its
// new name, where nobody else can swap it: anything but the regular file the
// walk recorded is unlinked again and reported as changed. So one link costs
// the linkat and one fstatat, as cp -al's does, and no open.
[[nodiscard]] SourceResult<void> link_source_entry(int src_dirfd, const std::string& name,
                                                   const SourceIdentity& expected, int dest_dirfd,
                                                   const std::string& dest_name);

// Removes the entry `name` of the folder `dirfd` with all it holds, by
// unlinkat below descriptors only (links removed as links). A missing entry
// is success.
[[nodiscard]] SourceResult<void> remove_source_entry_at(int dirfd, const std::string& name);

// A folder that is still the one the walk recorded.
[[nodiscard]] SourceResult<util::UniqueFd> open_source_dir(const std::filesystem::path& path,
                                                           const SourceIdentity& expected);

// Renames the folder `path` to `destination` (absent; same filesystem) through
// its parent, opened without links. The entry is compared with `expected`
// before the rename and again at its new name afterwards, so an entry swapped
// in between is put back and reported as changed. Both parents are flushed.
[[nodiscard]] SourceResult<void> rename_source_dir(const std::filesystem::path& path, const SourceIdentity& expected,
                                                   const std::filesystem::path& destination);

// Removes `path` with all it holds through its parent, opened without links;
// links below it are removed as links. A missing entry is success. With
// `expected`, another entry there is reported as changed and left alone.
[[nodiscard]] SourceResult<void> remove_source_tree(const std::filesystem::path& path,
                                                    const std::optional<SourceIdentity>& expected);

}  // namespace tlvn::import
