/*
 * Reaches, creates, replaces and removes entries below an opened directory by descriptor and
 * single name, so that no link below the start is followed. Relative paths go through walk, which
 * opens their components one after another and lets two callbacks create a step or inspect it.
 * Functions that take a nested path to a file split off the last name and reach its parent that
 * way; those for direct entries check the name and use the descriptor they hold. Path text is
 * carried along for messages. Failures come back as IoError, except from the two file checks at
 * the end.
 */
#include "util/confined_dir.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/dir_names.hpp"
#include "util/state_write.hpp"

namespace tlvn::util {

namespace fs = std::filesystem;

namespace {

// A tree deeper than this is refused by the removal rather than exhausting
// descriptors or the stack; no model repository comes near it.
constexpr int kMaxRemoveDepth = 128;
// O_NOFOLLOW guards only the last name of an open, which is enough because these flags are used
// with one name at a time.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

IoError errno_error(int err) { return IoError::from_errno(err); }
IoError made_error(int err, std::string text) {
  return IoError(std::error_code(err, std::generic_category()), std::move(text));
}

// A slash is not looked for here: components() has already split at slashes, and one_name() tests
// for them itself.
bool valid_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// The components of `rel`; none when one of them is empty, "." or "..".
std::expected<std::vector<std::string>, IoError> components(std::string_view rel) {
  std::vector<std::string> out;
  // An empty path has no components and means the starting directory itself, so open_dir("") gives
  // that directory again.
  if (rel.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = rel.find('/', start);
    const auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // "a/b" gives "a" and "b"; "/a", "a/" and "a//b" each produce an empty part and are refused as
    // a whole, before anything is opened.
    if (!valid_component(part)) {
      return std::unexpected(made_error(EINVAL, "path \"" + std::string(rel) + "\" is not a plain relative path"));
    }
    out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// For arguments that must be a direct entry: with a slash let through, the *at calls would resolve
// the steps before it themselves and follow links there.
std::expected<void, IoError> one_name(std::string_view name) {
  if (!valid_component(name) || name.find('/') != std::string_view::npos) {
    return std::unexpected(made_error(EINVAL, "\"" + std::string(name) + "\" is not a plain entry name"));
  }
  return {};
}

// Declared ahead because it and remove_entry call each other, one level deeper each time.
std::expected<void, IoError> clear_directory(int dir_fd, int depth);

// The error of an open refused at `name`: a link there is named as such, so
// that a refusal says what stood in the way.
IoError step_error(int parent_fd, const std::string& name, const fs::path& at) {
  // Taken first, since the fstatat below sets errno itself; a caller must come here directly after
  // its failed open.
  const int err = errno;
  struct stat st {};
  // Either errno can come from a link, depending on the open flags, so the entry is looked at to
  // choose the message. If it has changed or gone by now, the plain errno is reported.
  if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return made_error(ELOOP, "\"" + at.string() + "\" is a symbolic link, which the node never follows here");
    }
    if (err == ENOTDIR && !S_ISDIR(st.st_mode)) {
      return made_error(ENOTDIR, "\"" + at.string() + "\" is not a directory");
    }
  }
  return errno_error(err);
}

// One step down from `parent_fd`, never through a link.
std::expected<UniqueFd, IoError> open_step(int parent_fd, const std::string& name, const fs::path& at) {
  UniqueFd next(::openat(parent_fd, name.c_str(), kDirFlags));
  if (!next) return std::unexpected(step_error(parent_fd, name, at));
  return next;
}

// Removes one entry, emptying it first when it is a directory. An entry that has vanished counts
// as removed at every step, so two removals of the same tree can overlap. Other errors stop the
// work, and what was removed until then stays removed.
std::expected<void, IoError> remove_entry(int parent_fd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(IoError::last());
  }
  if (S_ISDIR(st.st_mode)) {
    // remove_tree starts at depth 0, so directories at depths 0 to 127 are opened. A directory at
    // depth 128 is refused, while a file there is still unlinked. Each level keeps its descriptor
    // open until its contents are gone, which is why depth costs descriptors.
    if (depth >= kMaxRemoveDepth) return std::unexpected(made_error(ELOOP, "tree too deep to remove"));
    UniqueFd sub(::openat(parent_fd, name.c_str(), kDirFlags));
    if (!sub) return std::unexpected(IoError::last());
    // The entry may have been swapped since the lstat: only the directory
    // actually opened is emptied.
    if (auto cleared = clear_directory(sub.get(), depth + 1); !cleared) return cleared;
    // An entry added after the listing leaves the directory non-empty, and the removal then fails
    // here instead of trying again.
    if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return std::unexpected(IoError::last());
    }
    return {};
  }
  if (::unlinkat(parent_fd, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> clear_directory(int dir_fd, int depth) {
  // The names are collected before the first removal, so unlinking does not disturb the listing.
  const auto names = dir_names_at(dir_fd);
  if (!names) return std::unexpected(errno_error(names.error()));
  for (const auto& name : *names) {
    if (auto removed = remove_entry(dir_fd, name, depth); !removed) return removed;
  }
  return {};
}

}  // namespace

// Both parts are views into `rel` and live no longer than its text. "a/" splits into "a" and an
// empty name, which one_name() then refuses.
RelSplit split_rel(std::string_view rel) {
  const auto slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {std::string_view{}, rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::expected<DirFd, IoError> DirFd::open_trusted(const fs::path& path) {
  // No O_NOFOLLOW here, unlike the steps below a root: links anywhere in `path` are resolved. An
  // empty path opens the working directory.
  UniqueFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(IoError::last());
  return DirFd(std::move(fd), path);
}

DirFd DirFd::adopt(UniqueFd fd, fs::path path) { return DirFd(std::move(fd), std::move(path)); }

fs::path DirFd::fd_path() const { return fs::path("/proc/self/fd") / std::to_string(fd_.get()); }

// Walks `rel` down from this directory one name at a time, never through a
// link: `make` runs in each parent before its step is opened (creating it
// when missing), `check` on each step once opened.
template <class Make, class Check>
std::expected<DirFd, IoError> DirFd::walk(std::string_view rel, Make make, Check check) const {
  auto parts = components(rel);
  if (!parts) return std::unexpected(parts.error());
  // The walk starts from a duplicate, so this object keeps its own descriptor, and an empty `rel`
  // returns a DirFd that can outlive this one.
  UniqueFd current(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(IoError::last());
  fs::path reached = path_;
  for (const auto& part : *parts) {
    // The order matters: the step has to exist before it can be opened, and it is checked only
    // once open, so that the check concerns the very directory the next step starts from. When a
    // later step fails, directories made by earlier ones remain.
    if (auto made = make(current.get(), part); !made) return std::unexpected(made.error());
    reached /= part;
    auto next = open_step(current.get(), part, reached);
    if (!next) return std::unexpected(next.error());
    if (auto ok = check(next->get(), reached); !ok) return std::unexpected(ok.error());
    current = std::move(*next);
  }
  return DirFd(std::move(current), std::move(reached));
}

namespace {

std::expected<void, IoError> nothing_to_make(int, const std::string&) { return {}; }
std::expected<void, IoError> nothing_to_check(int, const fs::path&) { return {}; }

std::expected<void, IoError> make_missing(int parent, const std::string& name, mode_t mode) {
  // EEXIST is accepted whatever stands at the name; the open that follows in walk() refuses a link
  // or a file.
  if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(IoError::last());
  return {};
}

}  // namespace

std::expected<DirFd, IoError> DirFd::open_dir(std::string_view rel) const {
  return walk(rel, nothing_to_make, nothing_to_check);
}

std::expected<DirFd, IoError> DirFd::make_dirs(std::string_view rel, mode_t mode) const {
  return walk(
      rel, [mode](int parent, const std::string& name) { return make_missing(parent, name, mode); }, nothing_to_check);
}

std::expected<DirFd, IoError> DirFd::make_private_dirs(std::string_view rel) const {
  // The effective uid is the one new directories are created with, so steps made by this call pass
  // the ownership check below.
  const uid_t self = ::geteuid();
  return walk(
      rel, [](int parent, const std::string& name) { return make_missing(parent, name, 0700); },
      [self](int dir, const fs::path& reached) -> std::expected<void, IoError> {
        struct stat st {};
        if (::fstat(dir, &st) != 0) return std::unexpected(IoError::last());
        if (st.st_uid != self) {
          return std::unexpected(made_error(EPERM, "\"" + reached.string() + "\" belongs to uid " +
                                                       std::to_string(st.st_uid) + ", not to this node: remove it"));
        }
        // The mask covers group and other bits and also setuid, setgid and sticky. A found 0755
        // leaves 0055 and is set to 0700; a new directory that inherited setgid, 02700, leaves
        // 02000 and is set too; 0700 leaves 0 and needs no call.
        if ((st.st_mode & 07077) != 0 && ::fchmod(dir, 0700) != 0) return std::unexpected(IoError::last());
        return {};
      });
}

std::expected<DirFd, IoError> DirFd::make_new_private_dir(std::string_view name) const {
  if (auto ok = one_name(name); !ok) return std::unexpected(ok.error());
  const std::string text(name);
  // Unlike make_missing(), EEXIST is an error here, since the caller must get a directory that
  // this call made.
  if (::mkdirat(fd_.get(), text.c_str(), 0700) != 0) return std::unexpected(IoError::last());
  auto made = open_dir(name);
  if (!made) return made;
  const auto st = made->stat();
  if (!st) return std::unexpected(st.error());
  // Only the permission bits for group and others count here, so a setgid bit inherited from the
  // parent, 02700, is accepted.
  if (st->st_uid != ::geteuid() || (st->st_mode & 077) != 0) return std::unexpected(IoError::from_errno(ESTALE));
  return made;
}

// Opens in three stages: the parent by the link-free walk, the name relative to it, then a look at
// what was opened. The type is checked on the descriptor and not beforehand by name, so the entry
// cannot be exchanged between check and use.
std::expected<UniqueFd, IoError> DirFd::open_file(std::string_view rel, int flags, mode_t mode) const {
  const auto [parent_rel, name] = split_rel(rel);
  if (auto ok = one_name(name); !ok) return std::unexpected(ok.error());
  auto parent = open_dir(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  const std::string name_text(name);
  // O_NONBLOCK: a FIFO planted at the name must not hang the open.
  UniqueFd fd(::openat(parent->get(), name_text.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return std::unexpected(step_error(parent->get(), name_text, parent->path() / name_text));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last());
  // A read-only open also succeeds on a directory, a FIFO or a device, so those are turned away
  // here.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(made_error(EINVAL, "\"" + (parent->path() / name_text).string() + "\" is not a regular file"));
  }
  // O_NONBLOCK was added for the open alone; unless the caller asked for it, it is cleared again
  // and the other status flags are kept. A failure to clear it is ignored.
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status >= 0) (void)::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  }
  return fd;
}

// `rel` must end in a name: an empty path gives EINVAL, and stat() serves for the directory
// itself.
std::expected<struct stat, IoError> DirFd::stat_at(std::string_view rel) const {
  const auto [parent_rel, name] = split_rel(rel);
  if (auto ok = one_name(name); !ok) return std::unexpected(ok.error());
  auto parent = open_dir(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  struct stat st {};
  if (::fstatat(parent->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::last());
  }
  return st;
}

std::expected<struct stat, IoError> DirFd::stat() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(IoError::last());
  return st;
}

std::expected<bool, IoError> DirFd::exists(std::string_view rel) const {
  auto st = stat_at(rel);
  // A link at the final name counts as existing even when its target does not.
  if (st) return true;
  const int err = st.error().raw_os_error();
  // ENOTDIR means that a step before the name is no directory, so nothing can lie below it. A link
  // among those steps is reported by step_error() as ELOOP and so stays an error.
  if (err == ENOENT || err == ENOTDIR) return false;
  return std::unexpected(st.error());
}

std::expected<void, IoError> DirFd::rename_to(std::string_view name, const DirFd& to, std::string_view to_name,
                                              unsigned flags) const {
  if (auto ok = one_name(name); !ok) return ok;
  if (auto ok = one_name(to_name); !ok) return ok;
  // Neither directory is synced here; a caller that needs the rename to survive a crash calls
  // sync() on both.
  if (::renameat2(fd_.get(), std::string(name).c_str(), to.get(), std::string(to_name).c_str(), flags) != 0) {
    return std::unexpected(IoError::last());
  }
  return {};
}

std::expected<void, IoError> DirFd::unlink_file(std::string_view name) const {
  if (auto ok = one_name(name); !ok) return ok;
  // Without AT_REMOVEDIR the call fails on a directory. A missing entry is an error here, unlike
  // in remove_tree().
  if (::unlinkat(fd_.get(), std::string(name).c_str(), 0) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> DirFd::remove_tree(std::string_view name) const {
  if (auto ok = one_name(name); !ok) return ok;
  return remove_entry(fd_.get(), std::string(name), 0);
}

std::expected<void, IoError> DirFd::sync() const {
  if (::fsync(fd_.get()) != 0) return std::unexpected(IoError::last());
  return {};
}

// Does the work of write_file_atomic() relative to a held descriptor, so renaming or replacing the
// folder's path meanwhile does not redirect the write.
std::expected<void, IoError> write_file_atomic_at(const DirFd& dir, std::string_view name, std::string_view data,
                                                  mode_t mode) {
  if (auto ok = one_name(name); !ok) return ok;
  const StateWriteGuard in_flight;
  const std::string tmp = atomic_temp_name(name);
  // O_EXCL makes a taken name an error, returned without cleanup so that the existing file stays.
  UniqueFd fd(::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(IoError::last());
  auto fail = [&](IoError err) -> std::expected<void, IoError> {
    fd.reset();
    (void)::unlinkat(dir.get(), tmp.c_str(), 0);
    return std::unexpected(std::move(err));
  };
  // The umask may have narrowed the creation mode; set it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(IoError::last());
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
  if (::fsync(fd.get()) != 0) return fail(IoError::last());
  // release() gives up ownership before the close, so the reset in fail() does not close the same
  // number a second time.
  if (::close(fd.release()) != 0) return fail(IoError::last());
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), std::string(name).c_str()) != 0) return fail(IoError::last());
  // The rename has happened by now: an error from this sync is returned although `name` already
  // holds the new data.
  return dir.sync();
}

// For "/srv/hub/repo/marker", "/srv/hub" is opened with links followed, "repo" below it without,
// and "marker" is returned as the name, not opened or looked for.
std::expected<OpenedEntry, IoError> open_entry_parent(const fs::path& path) {
  const std::string name = path.filename().string();
  if (auto ok = one_name(name); !ok) return std::unexpected(ok.error());
  const fs::path parent = path.parent_path();
  const std::string parent_name = parent.filename().string();
  auto above = DirFd::open_trusted(parent.parent_path());
  if (!above) return std::unexpected(above.error());
  // The parent may have no name of its own: "marker" leads to the working directory and "/marker"
  // to the root. The directory opened above is then the parent itself.
  auto opened = valid_component(parent_name) ? above->open_dir(parent_name) : above->open_dir("");
  if (!opened) return std::unexpected(opened.error());
  return OpenedEntry{std::move(*opened), name};
}

namespace {

bool missing(const IoError& e) { return e.code() == std::errc::no_such_file_or_directory; }

}  // namespace

std::expected<void, IoError> unlink_entry_confined(const fs::path& path) {
  auto entry = open_entry_parent(path);
  // With the parent gone the entry is gone too, so both cases end as success; a link in the
  // parent's place is still an error.
  if (!entry) return missing(entry.error()) ? std::expected<void, IoError>{} : std::unexpected(entry.error());
  auto removed = entry->parent.unlink_file(entry->name);
  if (!removed && missing(removed.error())) return {};
  return removed;
}

std::optional<std::string> read_regular_file_at(const DirFd& dir, std::string_view name, std::size_t max_bytes,
                                                std::optional<uid_t> owner) {
  auto fd = dir.open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode) || (owner && st.st_uid != *owner)) return std::nullopt;
  // The limit is inclusive and is tested before the buffer is allocated, so the size on disk
  // cannot force a larger allocation.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  // One byte more than the file held: a read that fills it saw the file grow.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd->get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // For a file of 10 bytes the buffer holds 11: reading 10 leaves room and succeeds, reading 11
  // means it grew and gives nothing. A file that shrank to 7 is returned as those 7 bytes.
  if (got == text.size()) return std::nullopt;
  text.resize(got);
  return text;
}

bool is_regular_file_owned_by(const DirFd& dir, std::string_view name, uid_t uid) {
  // O_NONBLOCK: a FIFO planted at the name opens at once and is refused as no
  // regular file below, never waited on for a writer.
  auto fd = dir.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  // False covers every failure alike: a missing name, a link, another file type or an open that
  // was denied.
  if (!fd) return false;
  struct stat st {};
  return ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid;
}

}  // namespace tlvn::util
