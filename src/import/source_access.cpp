/*
 * Opens, inspects, links, moves and removes import sources while guarding against entries swapped
 * since the probe. Most operations start from open_without_links, which refuses a symlink in the
 * path, and then work relative to the descriptor it gives. Where the caller supplies an identity,
 * device and inode are compared, plus the size for files, and a mismatch is reported as a changed
 * source. resolve_links_stepwise is the counterpart for paths that may hold links: it follows them
 * itself, one at a time. Low-level helpers return a raw errno, the stat-like ones set errno, and
 * the source operations return a SourceAccessError that tells "changed" from a system failure.
 */
#include "import/source_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "util/dir_names.hpp"
#include "util/io_error.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// Component by component with O_NOFOLLOW, for kernels without openat2.
std::expected<util::UniqueFd, int> open_by_components(int dirfd, const fs::path& path, int flags, mode_t mode,
                                                      bool beneath) {
  // `start` owns a descriptor only for an absolute path; `at` merely borrows, at first from the
  // caller or from `start`, later from `current`.
  util::UniqueFd start;
  int at = dirfd;
  if (path.is_absolute()) {
    // An absolute path leaves the starting folder by definition; EXDEV is also what openat2
    // answers for it under RESOLVE_BENEATH.
    if (beneath) return std::unexpected(EXDEV);
    start.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!start) return std::unexpected(errno);
    at = start.get();
  }
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    // "a/./b/" is reduced to a and b; the trailing slash shows up as an empty part. With
    // `beneath`, any ".." is refused, even in "a/../b", which would stay inside.
    if (part.empty() || part == ".") continue;
    if (part == ".." && beneath) return std::unexpected(EXDEV);
    parts.push_back(part.native());
  }
  // Paths such as "/" or "." leave no component, so the starting folder itself is opened again
  // with the caller's flags.
  if (parts.empty()) {
    util::UniqueFd self(::openat(at, ".", flags | O_CLOEXEC, mode));
    if (!self) return std::unexpected(errno);
    return self;
  }
  util::UniqueFd current;
  // For "a/b/c" this opens a, then b inside it; c is left for the open with the caller's flags.
  // O_PATH asks only for search permission on the folders passed through.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    util::UniqueFd next(::openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // O_DIRECTORY with O_NOFOLLOW reports a link as ENOTDIR. It becomes ELOOP, the answer openat2
    // gives for a link, so callers see the same error on both routes; a plain file in the middle
    // of the path gets it too.
    if (!next) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
    // The move closes the previous folder, which is no longer needed once the next one is open.
    current = std::move(next);
    at = current.get();
  }
  util::UniqueFd last(::openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!last) return std::unexpected(errno);
  return last;
}

// The file type is not part of the comparison, so callers test it themselves. Folder callers leave
// the size out, because a folder's size may change as entries come and go.
bool same_entry(const struct stat& st, const SourceIdentity& expected) {
  return static_cast<std::uint64_t>(st.st_dev) == expected.device &&
         static_cast<std::uint64_t>(st.st_ino) == expected.inode &&
         (!expected.size || static_cast<std::uint64_t>(st.st_size) == *expected.size);
}

// A vanished entry or a link on the way means the folder is not what the
// probe saw; other failures are the system's.
SourceAccessError open_failure(int err) {
  if (err == ELOOP || err == ENOENT || err == ENOTDIR || err == EXDEV) return SourceAccessError::changed();
  return SourceAccessError::os(err);
}

// Depth first, stopping at the first failure with whatever was already removed gone. An entry that
// is missing, or vanishes meanwhile, counts as removed. A symlink is unlinked as itself and its
// target stays untouched. One descriptor stays open per level of nesting.
SourceResult<void> remove_entry_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SourceAccessError::os(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    const util::UniqueFd dir(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return std::unexpected(SourceAccessError::os(errno));
    // The names are collected before the first deletion, so removing children cannot disturb the
    // listing.
    const auto names = util::dir_names_at(dir.get());
    if (!names) return std::unexpected(SourceAccessError::os(names.error()));
    for (const auto& child : *names) {
      if (auto removed = remove_entry_at(dir.get(), child.c_str()); !removed) return removed;
    }
    if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(SourceAccessError::os(errno));
    }
    return {};
  }
  if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return std::unexpected(SourceAccessError::os(errno));
  return {};
}

// The folder that holds `path`'s last component, opened without links, and
// that component.
std::expected<std::pair<util::UniqueFd, std::string>, int> parent_and_name(const fs::path& path, int flags) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    // "a/", "a/." or "..": the folder itself is the entry, looked at as "."
    // through its own descriptor.
    auto self = open_without_links(AT_FDCWD, path, O_PATH | O_DIRECTORY);
    if (!self) return std::unexpected(self.error());
    return std::pair{std::move(*self), std::string(".")};
  }
  // A bare name such as "a.bin" has no parent part, and opening an empty path fails with ENOENT;
  // "." names the working folder instead.
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  auto dir = open_without_links(AT_FDCWD, parent, flags | O_DIRECTORY);
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(*dir), name.native()};
}

// Opened for reading rather than with O_PATH, because the rename and the removal call fsync on
// this descriptor, which an O_PATH one does not allow.
SourceResult<util::UniqueFd> open_parent(const fs::path& path) {
  auto parent = open_without_links(AT_FDCWD, path.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!parent) return std::unexpected(open_failure(parent.error()));
  return std::move(*parent);
}

}  // namespace

std::string SourceAccessError::display() const {
  if (is_changed()) return std::string(kSourceChangedText);
  return util::IoError::from_errno(err_).display();
}

std::expected<util::UniqueFd, int> open_without_links(int dirfd, const fs::path& path, int flags, mode_t mode,
                                                      bool beneath) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  // The kernel applies these limits to the whole lookup in one call, so no component can be
  // exchanged for a link between a check and its use. A link fails with ELOOP, and leaving dirfd
  // under `beneath` with EXDEV.
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (beneath ? RESOLVE_BENEATH : 0);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return util::UniqueFd(static_cast<int>(fd));
    // EAGAIN can come up when a rename elsewhere races with a ".." in the lookup and the kernel
    // cannot vouch for the result; asking again is the expected response.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno == ENOSYS) return open_by_components(dirfd, path, flags, mode, beneath);
    return std::unexpected(errno);
  }
}

// Behaves as lstat for the last component, which may itself be a link, but a link in a folder
// above it is an error instead of being followed.
std::expected<struct stat, int> status_without_links(const fs::path& path) {
  auto at = parent_and_name(path, O_PATH);
  if (!at) return std::unexpected(at.error());
  struct stat st {};
  if (::fstatat(at->first.get(), at->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::string, int> link_text_without_links(const fs::path& path) {
  auto at = parent_and_name(path, O_PATH);
  if (!at) return std::unexpected(at.error());
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(at->first.get(), at->second.c_str(), buf.data(), buf.size());
  if (n < 0) return std::unexpected(errno);
  // readlinkat adds no terminator and returns the length, so the buffer is cut to it. An entry
  // that is not a link ends above with EINVAL.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::expected<std::vector<std::string>, int> names_without_links(const fs::path& path) {
  // Non-blocking as well, so that nothing put in the folder's place can hold the open.
  auto fd = open_without_links(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  // fdopendir takes over the descriptor only when it succeeds. The guard therefore lets go after
  // the null test; on failure it still closes the descriptor.
  DIR* stream = ::fdopendir(fd->get());
  if (stream == nullptr) return std::unexpected(errno);
  (void)fd->release();
  return util::read_dir_names(stream);
}

// Walks the path as the kernel would, but holds a descriptor for each folder entered, and returns
// the link-free path with a descriptor for the entry reached. For "/a/l/f" with l linking to
// "../b": a is entered, l is replaced by ".." and b, ".." drops a, b is entered, and the result is
// "/b/f".
std::expected<ResolvedPath, int> resolve_links_stepwise(const fs::path& path) {
  // Bounded as the kernel bounds the links of one lookup.
  constexpr int kMaxLinks = 40;
  fs::path start = path;
  if (!start.is_absolute()) {
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd) return std::unexpected(errno);
    start = fs::path(cwd.get()) / path;
  }
  // Joined to the working folder, an empty path would resolve to that folder; stat answers ENOENT
  // for it, and so does this.
  if (path.empty()) return std::unexpected(ENOENT);
  auto root = open_without_links(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  if (!root) return std::unexpected(root.error());
  // The folders resolved so far, each with its descriptor (the root first).
  std::vector<std::string> names;
  // While folders are being entered, dirs holds one more element than names, the root. A final
  // entry that is not a folder adds only a name, and the loop ends right after it.
  std::vector<util::UniqueFd> dirs;
  dirs.push_back(std::move(*root));
  // What is still to be looked up, the next component last.
  std::vector<std::string> pending;
  // Parts go in reversed because the list is consumed from the back: adding "b/c" to a pending f
  // gives f, c, b, so b comes next. relative_path drops the leading slash.
  auto push_components = [&](const fs::path& p) {
    std::vector<std::string> parts;
    for (const auto& part : p.relative_path()) parts.push_back(part.native());
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  push_components(start);
  util::UniqueFd last;  // the final entry when it is not a folder
  int links = 0;
  while (!pending.empty()) {
    const std::string name = std::move(pending.back());
    pending.pop_back();
    // The empty part of a trailing slash is skipped only here, not when it is pushed. For a plain
    // file, "f/" thus still has something pending and ends in ENOTDIR.
    if (name.empty() || name == ".") continue;
    // Links before this point are already replaced, so "l/.." is the parent of the folder l leads
    // to, not the folder that holds l. At the root it has no effect.
    if (name == "..") {
      if (!names.empty()) {
        names.pop_back();
        dirs.pop_back();
      }
      continue;
    }
    const int at = dirs.back().get();
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISLNK(st.st_mode)) {
      // Counts over the whole walk, not per component. Two links that point at each other end here
      // at the 41st.
      if (++links > kMaxLinks) return std::unexpected(ELOOP);
      std::string text(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(at, name.c_str(), text.data(), text.size());
      if (n < 0) return std::unexpected(errno);
      if (n == 0) return std::unexpected(ENOENT);
      text.resize(static_cast<std::size_t>(n));
      const fs::path target(text);
      // An absolute target starts over at the root, whose descriptor is kept while the others
      // close. A relative one goes on from the folder that holds the link, the last in dirs.
      if (target.is_absolute()) {
        names.clear();
        dirs.resize(1);
      }
      push_components(target);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // O_NOFOLLOW covers the gap since the status call: a link put in the folder's place makes
      // the open fail instead of being followed.
      util::UniqueFd dir(::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dir) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
      names.push_back(name);
      dirs.push_back(std::move(dir));
      continue;
    }
    // Anything but a folder ends the path.
    if (!pending.empty()) return std::unexpected(ENOTDIR);
    // O_PATH only refers to the entry, so a FIFO cannot block here and no read permission is
    // needed.
    last.reset(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!last) return std::unexpected(errno);
    names.push_back(name);
  }
  fs::path resolved("/");
  for (const auto& n : names) resolved /= n;
  // The walk ended on a folder, so the deepest descriptor is the result; for "/" that is the
  // root's own.
  if (!last) last = std::move(dirs.back());
  return ResolvedPath{std::move(resolved), std::move(last)};
}

// Follows the convention of lstat: -1 with errno set, and *st written only on success.
int lstat_without_links(const fs::path& path, struct stat* st) {
  auto seen = status_without_links(path);
  if (!seen) {
    errno = seen.error();
    return -1;
  }
  *st = *seen;
  return 0;
}

int stat_resolving_stepwise(const fs::path& path, struct stat* st) {
  auto resolved = resolve_links_stepwise(path);
  if (!resolved) {
    errno = resolved.error();
    return -1;
  }
  // Asks the descriptor, not the path, so the status belongs to the entry the walk reached even if
  // its name has changed since.
  return ::fstat(resolved->entry.get(), st);
}

// Follows links in the folders above but not in the last component, where lstat_without_links
// would fail on a link above. A path ending in "/", "." or ".." names a folder rather than an
// entry in it, so it is resolved to the end.
int lstat_as_named(const fs::path& path, struct stat* st) {
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return stat_resolving_stepwise(path, st);
  auto parent = resolve_links_stepwise(path.has_parent_path() ? path.parent_path() : fs::path("."));
  if (!parent) {
    errno = parent.error();
    return -1;
  }
  return ::fstatat(parent->entry.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

// Returns null with errno set when the folder cannot be opened, as opendir does.
DirStream open_dir_without_links(const fs::path& path) {
  auto fd = open_without_links(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    errno = fd.error();
    return nullptr;
  }
  DirStream stream(::fdopendir(fd->get()));
  if (stream) (void)fd->release();
  return stream;
}

SourceResult<util::UniqueFd> open_source_file(const fs::path& path, const SourceIdentity& expected, SourceOpen how) {
  // Non-blocking, so that a FIFO put in the file's place cannot hold the open.
  const int flags = how == SourceOpen::Link ? O_PATH | O_NOFOLLOW : O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
  auto fd = open_without_links(AT_FDCWD, path, flags);
  if (!fd) return std::unexpected(open_failure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(SourceAccessError::os(errno));
  // The check runs on the open descriptor, so what was compared is what the caller gets. The type
  // test matters for SourceOpen::Link: O_PATH with O_NOFOLLOW can open a symlink itself instead of
  // failing on it.
  if (!S_ISREG(st.st_mode) || !same_entry(st, expected)) return std::unexpected(SourceAccessError::changed());
  if (how == SourceOpen::Read) {
    // The flag was wanted only for the open, so it is cleared before the caller reads. A failure
    // is ignored, since by now this is known to be a regular file, where the flag does not affect
    // reads.
    const int fl = ::fcntl(fd->get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd->get(), F_SETFL, fl & ~O_NONBLOCK);
  }
  return std::move(*fd);
}

// Links the file behind the descriptor, not a path, so replacing the source name after
// open_source_file does not change what is linked.
SourceResult<void> link_source_file(const util::UniqueFd& file, int dest_dirfd, const std::string& name) {
  if (::linkat(file.get(), "", dest_dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return {};
  // Only these two errors lead to the second attempt. Others, such as EEXIST for a taken name or
  // EXDEV for another filesystem, would not be cured by it and are returned at once.
  if (errno != ENOENT && errno != EPERM) return std::unexpected(SourceAccessError::os(errno));
  // Without CAP_DAC_READ_SEARCH the empty path is refused; the descriptor's
  // own entry under /proc names the same open file.
  const std::string proc = "/proc/self/fd/" + std::to_string(file.get());
  // The entry under /proc is itself a link, so AT_SYMLINK_FOLLOW is needed to reach the file
  // rather than the entry.
  if (::linkat(AT_FDCWD, proc.c_str(), dest_dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return {};
  return std::unexpected(SourceAccessError::os(errno));
}

// Makes no identity check. O_PATH is enough for a folder that serves as the starting point of
// further lookups, but not for listing it.
SourceResult<util::UniqueFd> open_source_folder(const fs::path& path) {
  auto fd = open_without_links(AT_FDCWD, path, O_PATH | O_DIRECTORY);
  if (!fd) return std::unexpected(open_failure(fd.error()));
  return std::move(*fd);
}

SourceResult<void> link_source_entry(int src_dirfd, const std::string& name, const SourceIdentity& expected,
                                     int dest_dirfd, const std::string& dest_name) {
  struct stat st {};
  // The link is made by name first and checked afterwards: a hard link shares the inode, so the
  // new entry shows which file was really taken. Without a follow flag, a symlink in the source's
  // place is linked as itself and then fails the type test.
  if (::linkat(src_dirfd, name.c_str(), dest_dirfd, dest_name.c_str(), 0) != 0) {
    // Saved because the status call below may overwrite errno.
    const int err = errno;
    // A source entry that is gone or is no longer the walk's file is a
    // changed source, whatever the link said; otherwise the link's error.
    if (::fstatat(src_dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(errno == ENOENT ? SourceAccessError::changed() : SourceAccessError::os(errno));
    }
    if (!S_ISREG(st.st_mode) || !same_entry(st, expected)) return std::unexpected(SourceAccessError::changed());
    return std::unexpected(SourceAccessError::os(err));
  }
  if (::fstatat(dest_dirfd, dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int err = errno;
    (void)::unlinkat(dest_dirfd, dest_name.c_str(), 0);
    return std::unexpected(SourceAccessError::os(err));
  }
  // Something else stood under the source name when the link was made. The new name is taken away
  // again, so the destination does not keep a file that was not planned.
  if (!S_ISREG(st.st_mode) || !same_entry(st, expected)) {
    (void)::unlinkat(dest_dirfd, dest_name.c_str(), 0);
    return std::unexpected(SourceAccessError::changed());
  }
  return {};
}

SourceResult<void> remove_source_entry_at(int dirfd, const std::string& name) {
  return remove_entry_at(dirfd, name.c_str());
}

SourceResult<util::UniqueFd> open_source_dir(const fs::path& path, const SourceIdentity& expected) {
  auto fd = open_without_links(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(open_failure(fd.error()));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(SourceAccessError::os(errno));
  // The size is dropped even if the caller gave one, as entries added or removed may change it
  // while the folder remains the same.
  if (!S_ISDIR(st.st_mode) || !same_entry(st, {expected.device, expected.inode, std::nullopt})) {
    return std::unexpected(SourceAccessError::changed());
  }
  return std::move(*fd);
}

SourceResult<void> rename_source_dir(const fs::path& path, const SourceIdentity& expected,
                                     const fs::path& destination) {
  // Both parent folders stay open to the end, so the rename, the check after it, the way back and
  // the flush act on the same two folders even if their paths change.
  auto parent = open_parent(path);
  if (!parent) return std::unexpected(parent.error());
  const std::string name = path.filename().native();
  const SourceIdentity dir_identity{expected.device, expected.inode, std::nullopt};
  struct stat st {};
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(open_failure(errno));
  }
  if (!S_ISDIR(st.st_mode) || !same_entry(st, dir_identity)) return std::unexpected(SourceAccessError::changed());
  auto dest_opened = open_without_links(AT_FDCWD, destination.parent_path(), O_RDONLY | O_DIRECTORY);
  // Reported as a system error even for a missing folder: the destination is not part of the
  // source, so "changed" would mislead.
  if (!dest_opened) return std::unexpected(SourceAccessError::os(dest_opened.error()));
  const util::UniqueFd dest_parent = std::move(*dest_opened);
  const std::string dest_name = destination.filename().native();
  if (::renameat2(parent->get(), name.c_str(), dest_parent.get(), dest_name.c_str(), RENAME_NOREPLACE) != 0) {
    // EINVAL is the answer of a filesystem that does not support RENAME_NOREPLACE. The plain
    // rename replaces an empty folder at the destination but still fails on one that has entries.
    if (errno != EINVAL) return std::unexpected(SourceAccessError::os(errno));
    if (::renameat(parent->get(), name.c_str(), dest_parent.get(), dest_name.c_str()) != 0) {
      return std::unexpected(SourceAccessError::os(errno));
    }
  }
  // What moved must be the folder the walk saw: an entry swapped in after
  // the check goes back where it came from.
  if (::fstatat(dest_parent.get(), dest_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      !same_entry(st, dir_identity)) {
    (void)::renameat2(dest_parent.get(), dest_name.c_str(), parent->get(), name.c_str(), RENAME_NOREPLACE);
    // The way back is tried once, never over an entry that has since taken the old name, and its
    // outcome does not alter the result.
    return std::unexpected(SourceAccessError::changed());
  }
  // Both folders lost or gained an entry: flushed, so that a power loss
  // cannot leave the folder under neither name.
  (void)::fsync(parent->get());
  (void)::fsync(dest_parent.get());
  return {};
}

// With an identity, only that folder is emptied and removed; without one, whatever stands under
// the name goes, be it a file, a link or a tree. An entry already gone is a success, so a removal
// that was cut short can be repeated.
SourceResult<void> remove_source_tree(const fs::path& path, const std::optional<SourceIdentity>& expected) {
  auto parent = open_parent(path);
  if (!parent) {
    // A parent that is gone leaves nothing to remove.
    if (parent.error().is_changed()) {
      // open_parent reports a missing parent and a link in its place alike as changed, so the raw
      // error is fetched again. A missing parent gives ENOENT and counts as done; one replaced by
      // a link has a status, and the changed error stands.
      const auto seen = status_without_links(path.parent_path());
      if (!seen && (seen.error() == ENOENT || seen.error() == ENOTDIR)) return {};
    }
    return std::unexpected(parent.error());
  }
  const std::string name = path.filename().native();
  if (!expected) {
    auto removed = remove_entry_at(parent->get(), name.c_str());
    // Flushed only after a complete removal, so that the vanished name also survives a power loss.
    if (removed) (void)::fsync(parent->get());
    return removed;
  }
  // The folder is opened once, without following a link, and only what that
  // descriptor holds is emptied: another folder renamed into the name since
  // the plan (an operator's own) is reported as changed and keeps every file.
  const SourceIdentity planned{expected->device, expected->inode, std::nullopt};
  util::UniqueFd dir(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ENOENT) return {};
    return std::unexpected(open_failure(errno));
  }
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return std::unexpected(SourceAccessError::os(errno));
  if (!S_ISDIR(st.st_mode) || !same_entry(st, planned)) return std::unexpected(SourceAccessError::changed());
  const auto names = util::dir_names_at(dir.get());
  if (!names) return std::unexpected(SourceAccessError::os(names.error()));
  for (const auto& child : *names) {
    // A failure here leaves the folder partly emptied. A repeat with the same identity still
    // matches, because device and inode stay the same and the size is not compared.
    if (auto removed = remove_entry_at(dir.get(), child.c_str()); !removed) return removed;
  }
  // The emptied folder goes by its name only while that name still holds it.
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(SourceAccessError::os(errno));
  }
  if (!S_ISDIR(st.st_mode) || !same_entry(st, planned)) return std::unexpected(SourceAccessError::changed());
  // Removes only an empty folder: if an entry was added after the listing, it stays, and the call
  // reports the system's error.
  if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return std::unexpected(SourceAccessError::os(errno));
  }
  (void)::fsync(parent->get());
  return {};
}

}  // namespace tlvn::import
