#include "cache/repo_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <limits>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "cache/unique_names.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/confined_dir.hpp"
#include "util/random.hpp"
#include "util/safe_root.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using CopyResult = std::expected<void, OriginCopyError>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The size of the regular file `name` of a staging folder, 0 when absent;
// anything else in its place is removed (never followed) so that it is
// never written through: nothing on the way is a link, and a regular file
// that has other names (a hard link planted in its place) is not the copy's
// own either.
std::expected<std::uint64_t, util::IoError> staged_file_size_at(const util::DirFd& dir, const std::string& name) {
  auto st = dir.stat_at(name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return 0;
    return std::unexpected(st.error());
  }
  if (S_ISREG(st->st_mode) && st->st_nlink == 1) return static_cast<std::uint64_t>(st->st_size);
  if (auto removed = dir.remove_tree(name); !removed) return std::unexpected(removed.error());
  return 0;
}

// A file of the staging tree open for writing: created when missing, never
// through a link, never a file with other names; `truncate` empties it
// (after the check, so nothing but the copy's own file is ever cut).
std::expected<util::UniqueFd, util::IoError> open_staging_file_at(const util::DirFd& dir, const std::string& name,
                                                                  bool truncate) {
  util::IoError last = util::IoError::from_errno(EINVAL);
  for (int round = 0; round < 2; ++round) {
    if (auto kept = staged_file_size_at(dir, name); !kept) return std::unexpected(kept.error());
    auto fd = dir.open_file(name, O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
    if (!fd) {
      last = fd.error();
      const int err = fd.error().raw_os_error();
      if (err == ELOOP || err == ENXIO || err == EISDIR) continue;
      return std::unexpected(last);
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return std::unexpected(util::IoError::last());
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) continue;
    if (truncate && ::ftruncate(fd->get(), 0) != 0) return std::unexpected(util::IoError::last());
    return std::move(*fd);
  }
  return std::unexpected(last);
}

// The folder of a staging file given by path: a path through one of the
// node's own descriptors (DirFd::fd_path) starts at the folder that
// descriptor holds; any other starts at the folder above the path's parent,
// as configured. Every step after the start is taken without a link.
std::expected<util::DirFd, util::IoError> open_staging_folder(const fs::path& dir) {
  constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";
  const std::string text = dir.lexically_normal().string();
  if (text.starts_with(kOwnDescriptors)) {
    const std::string_view rest = std::string_view(text).substr(kOwnDescriptors.size());
    const auto slash = rest.find('/');
    auto held = util::DirFd::open_trusted(fs::path(kOwnDescriptors) / std::string(rest.substr(0, slash)));
    if (!held || slash == std::string_view::npos || slash + 1 == rest.size()) return held;
    std::string_view below = rest.substr(slash + 1);
    while (below.ends_with('/')) below.remove_suffix(1);
    return held->open_dir(below);
  }
  auto entry = util::open_entry_parent(dir);
  if (!entry) return std::unexpected(entry.error());
  return entry->parent.open_dir(entry->name);
}

std::expected<void, util::IoError> write_all_at(int fd, const char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::last());
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

// A directory of a source repository: its descriptor, reached from the
// repository's own one name at a time without following a link, and its
// place below the repository.
struct SourceDir {
  std::shared_ptr<const util::DirFd> fd;
  fs::path relative;
};

// An entry as the listing saw it (metadata without following a link).
struct SourceEntry {
  std::string name;
  struct stat st {};
};

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

OriginCopyError source_changed(const SourceDir& dir, const std::string& name) {
  return OriginCopyError::message(
      fmt::format("source entry \"{}\" changed while it was copied", (dir.relative / name).string()));
}

// The source repository, opened once as open_repo_dir opens it (its hub
// and its own entry never through a link): everything a copy reads of the
// source afterwards (revision, blobs to take, links, files) is reached from
// this descriptor, so an entry swapped for a link after the first look
// changes nothing of what is copied.
std::expected<std::shared_ptr<const util::DirFd>, OriginCopyError> open_source_repo(const fs::path& source) {
  auto repo = open_repo_dir(source);
  if (!repo) return std::unexpected(OriginCopyError::io(repo.error()));
  return std::make_shared<const util::DirFd>(std::move(*repo));
}

// The entries of a directory, each with its metadata, listed before anything
// is written and in the order a repository is written: its content (blobs)
// first, then snapshots/ (links into blobs already there), refs/ last. Until
// refs/ is written a staging directory holds no revision, so a crash never
// leaves one that a reader of the hub (the node's or the hub's own clients)
// takes for a repository; the same order at every level costs nothing.
std::expected<std::vector<SourceEntry>, OriginCopyError> list_source(const SourceDir& dir) {
  const auto failed = [] { return std::unexpected(OriginCopyError::io(util::IoError::last())); };
  util::UniqueFd copy(::openat(dir.fd->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return failed();
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return failed();
  (void)copy.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, &::closedir);
  std::vector<SourceEntry> out;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(stream);
    if (found == nullptr) {
      if (errno != 0) return failed();
      break;
    }
    const std::string_view name = found->d_name;
    if (name == "." || name == "..") continue;
    SourceEntry entry{std::string(name)};
    if (::fstatat(dir.fd->get(), found->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0) return failed();
    out.push_back(std::move(entry));
  }
  const auto rank = [](const SourceEntry& e) { return e.name == "refs" ? 2 : e.name == "snapshots" ? 1 : 0; };
  std::stable_sort(out.begin(), out.end(), [&](const SourceEntry& a, const SourceEntry& b) { return rank(a) < rank(b); });
  return out;
}

// The listed directory itself, or a changed-source error.
std::expected<SourceDir, OriginCopyError> enter_source(const SourceDir& dir, const SourceEntry& entry) {
  util::UniqueFd fd(::openat(dir.fd->get(), entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(source_changed(dir, entry.name));
    return std::unexpected(OriginCopyError::io(util::IoError::last()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  if (!S_ISDIR(st.st_mode) || !same_inode(st, entry.st)) return std::unexpected(source_changed(dir, entry.name));
  return SourceDir{std::make_shared<const util::DirFd>(util::DirFd::adopt(std::move(fd), dir.fd->path() / entry.name)),
                   dir.relative / entry.name};
}

// The listed regular file itself, open for reading, or a changed-source
// error: whatever was swapped into its name since the listing (a link, a
// device, another file) is never read.
std::expected<util::UniqueFd, OriginCopyError> open_source_file(const SourceDir& dir, const SourceEntry& entry) {
  util::UniqueFd fd(
      ::openat(dir.fd->get(), entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return std::unexpected(source_changed(dir, entry.name));
    return std::unexpected(OriginCopyError::io(util::IoError::last()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  if (!S_ISREG(st.st_mode) || !same_inode(st, entry.st)) return std::unexpected(source_changed(dir, entry.name));
  return fd;
}

// A hard link `name` of `dir` to the open file itself, never to whatever its
// source name holds now.
bool link_open_file(int fd, const util::DirFd& dir, const std::string& name) {
  if (::linkat(fd, "", dir.get(), name.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, own.c_str(), dir.get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The source repository of a copy, open: every link of the copy must stay
// inside it.
struct CopyRoot {
  std::shared_ptr<const util::DirFd> repo;
};

// The target text of the link `name` of the source folder `dir`, when the
// link resolves inside its repository: it is copied as it stands, so it must
// be relative, stay inside the repository as written (the copy's own tree
// resolves it), and name something there that is reached from the
// repository's descriptor without a link on the way. A link to /etc/shadow in
// an origin repository would otherwise become a file of the node's cache,
// served onward to its peers.
std::expected<std::string, OriginCopyError> contained_link_target(const CopyRoot& root, const SourceDir& dir,
                                                                  const std::string& name) {
  const fs::path rel = dir.relative / name;
  const auto refused = [&] {
    return std::unexpected(OriginCopyError::message(
        fmt::format("symbolic link \"{}\" does not resolve inside its repository", rel.string())));
  };
  std::string target(4096, '\0');
  const ssize_t n = ::readlinkat(dir.fd->get(), name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  if (static_cast<std::size_t>(n) >= target.size()) return refused();
  target.resize(static_cast<std::size_t>(n));
  if (target.empty() || target.starts_with('/')) return refused();
  const auto inside = repo_link_target(*root.repo, *dir.fd, dir.relative.string(), name);
  if (!inside || !root.repo->stat_at(*inside)) return refused();
  return target;
}

// Every link of the source tree checked before the copy writes anything, so
// a repository with a link out of it leaves the destination hub untouched.
// Directories deeper than `max_depth` are left to the copy's own limit.
std::expected<void, OriginCopyError> check_tree_links(const CopyRoot& root, const SourceDir& dir, unsigned depth,
                                                      unsigned max_depth) {
  if (depth > max_depth) return {};
  auto entries = list_source(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (S_ISDIR(entry.st.st_mode)) {
      auto below = enter_source(dir, entry);
      if (!below) return std::unexpected(below.error());
      if (auto ok = check_tree_links(root, *below, depth + 1, max_depth); !ok) return ok;
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (auto ok = contained_link_target(root, dir, entry.name); !ok) return std::unexpected(ok.error());
    }
  }
  return {};
}

// copy_tree inside one source repository, whose links it checks; with a
// filter, only the entries it keeps.
CopyResult copy_tree_within(const CopyRoot& root, const SourceDir& source, const util::DirFd& destination,
                            const CopyContext& context, const RevisionFilter* filter);

// Recreates a checked link of the source as `name` of `dir`; what stood
// there is replaced.
std::expected<void, OriginCopyError> recreate_symlink(const CopyRoot& root, const SourceDir& source,
                                                      const std::string& source_name, const util::DirFd& dir,
                                                      const std::string& name) {
  auto target = contained_link_target(root, source, source_name);
  if (!target) return std::unexpected(target.error());
  if (auto removed = dir.remove_tree(name); !removed) return std::unexpected(OriginCopyError::io(removed.error()));
  if (::symlinkat(target->c_str(), dir.get(), name.c_str()) != 0)
    return std::unexpected(OriginCopyError::io(util::IoError::last()));
  return {};
}

// One chunk, or the file's size when smaller (a page at least); a file that
// grows meanwhile is still read to its end, in more reads.
std::size_t copy_buffer_size(std::uint64_t remaining) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(remaining, 4096, kCopyChunkBytes));
}

// The byte copy of the referenced-cache copy: copy_file_range where the
// filesystems allow it, read and write otherwise.
CopyResult copy_file_bytes(const util::UniqueFd& in, const util::DirFd& dir, const std::string& name, mode_t mode,
                           const CopyContext& context) {
  auto opened = open_staging_file_at(dir, name, true);
  if (!opened) return std::unexpected(OriginCopyError::io(opened.error()));
  util::UniqueFd out(std::move(*opened));
  bool kernel_copy = true;
  // Sized to the file and left unfilled: a repository is mostly small files,
  // and a fresh zeroed chunk for each of them cost more than the copy itself.
  std::unique_ptr<char[]> buffer;
  std::size_t buffer_size = 0;
  for (;;) {
    if (auto ok = context.check(); !ok) return ok;
    ssize_t n = 0;
    if (kernel_copy) {
      n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, kCopyChunkBytes, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
        kernel_copy = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
    } else {
      if (!buffer) {
        struct stat st {};
        buffer_size = ::fstat(in.get(), &st) == 0 ? copy_buffer_size(static_cast<std::uint64_t>(st.st_size))
                                                  : static_cast<std::size_t>(kCopyChunkBytes);
        buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
      }
      n = ::read(in.get(), buffer.get(), buffer_size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
      if (n > 0) {
        if (auto w = util::write_all(out.get(), std::string_view(buffer.get(), static_cast<std::size_t>(n))); !w) {
          return std::unexpected(OriginCopyError::io(w.error()));
        }
      }
    }
    if (n == 0) break;
    if (auto ok = context.check(static_cast<std::uint64_t>(n)); !ok) return ok;
  }
  if (::fchmod(out.get(), mode & 07777) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  if (::fsync(out.get()) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  return {};
}

// Both paths reach one folder (an origin configured over the primary cache,
// say): the copy then has nothing to do. Compared by the identity of the
// folders opened, links followed: the verdict only ever skips a copy, and a
// copy that goes ahead reads and writes through the door alone.
bool same_directory(const fs::path& a, const fs::path& b) {
  const auto da = util::DirFd::open_trusted(a);
  if (!da) return false;
  const auto db = util::DirFd::open_trusted(b);
  if (!db) return false;
  const auto sa = da->stat();
  const auto sb = db->stat();
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

// Gives a racing caller the chance to abandon the copy between chunks.
asio::awaitable<bool> copy_abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<CopyResult> copy_hub_file(std::shared_ptr<util::UniqueFd> in, std::shared_ptr<const util::DirFd> dir,
                                          std::string name, const CopyPacer& pacer, CopyProgressObserver& observer) {
  struct stat src_st {};
  if (::fstat(in->get(), &src_st) != 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
  const auto source_size = static_cast<std::uint64_t>(src_st.st_size);
  auto existing = staged_file_size_at(*dir, name);
  if (!existing) co_return std::unexpected(OriginCopyError::io(existing.error()));
  std::uint64_t offset = *existing;
  if (offset > source_size) {
    if (auto removed = dir->unlink_file(name); !removed) co_return std::unexpected(OriginCopyError::io(removed.error()));
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::Restarted), source_size);
    offset = 0;
  }
  auto opened = open_staging_file_at(*dir, name, offset == 0);
  if (!opened) co_return std::unexpected(OriginCopyError::io(opened.error()));
  util::UniqueFd out(std::move(*opened));
  if (offset == source_size) {
    // Complete from an earlier attempt, which may have ended before its flush.
    if (::fsync(out.get()) != 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
    co_return CopyResult{};
  }
  const std::size_t buffer_size = copy_buffer_size(source_size - offset);
  const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    const ssize_t n = ::pread(in->get(), buffer.get(), buffer_size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
    if (n == 0) break;
    const auto count = static_cast<std::uint64_t>(n);
    if (pacer) {
      co_await pacer(count);
    } else {
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (co_await copy_abandoned()) co_return std::unexpected(OriginCopyError::cancelled());
    if (auto w = write_all_at(out.get(), buffer.get(), static_cast<std::size_t>(n), offset); !w) {
      co_return std::unexpected(OriginCopyError::io(w.error()));
    }
    offset += count;
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::Copied), count);
  }
  if (::fsync(out.get()) != 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
  co_return CopyResult{};
}

asio::awaitable<CopyResult> copy_tree_into_primary_hub(SourceDir source, std::shared_ptr<const util::DirFd> destination,
                                                       CopyPacer pacer, std::shared_ptr<CopyProgressObserver> observer,
                                                       unsigned depth, std::shared_ptr<const CopyRoot> root,
                                                       std::shared_ptr<const RevisionFilter> filter) {
  if (depth > kRepoCopyMaxDepth)
    co_return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
  auto entries = list_source(source);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (filter && !filter->keeps(source.relative / entry.name)) continue;
    if (S_ISDIR(entry.st.st_mode)) {
      if (depth + 1 > kRepoCopyMaxDepth)
        co_return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
      auto below = enter_source(source, entry);
      if (!below) co_return std::unexpected(below.error());
      auto made = destination->make_dirs(entry.name);
      if (!made) co_return std::unexpected(OriginCopyError::io(made.error()));
      auto sub = copy_tree_into_primary_hub(std::move(*below), std::make_shared<const util::DirFd>(std::move(*made)),
                                            pacer, observer, depth + 1, root, filter);
      auto copied = co_await std::move(sub);
      if (!copied) co_return copied;
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (auto ok = recreate_symlink(*root, source, entry.name, *destination, entry.name); !ok)
        co_return std::unexpected(ok.error());
    } else {
      auto in = open_source_file(source, entry);
      if (!in) co_return std::unexpected(in.error());
      auto file =
          copy_hub_file(std::make_shared<util::UniqueFd>(std::move(*in)), destination, entry.name, pacer, *observer);
      auto copied = co_await std::move(file);
      if (!copied) co_return copied;
    }
  }
  if (auto ok = destination->sync(); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));
  co_return CopyResult{};
}

OriginCopyError other_revision(const std::string& held, const std::string& wanted) {
  return OriginCopyError::text(fmt::format("source holds revision {}, not the requested {}", held, wanted));
}

// The names of a directory, in the order of list_source.
std::expected<std::vector<std::string>, util::IoError> list_names(const util::DirFd& dir) {
  util::UniqueFd copy(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return std::unexpected(util::IoError::last());
  DIR* stream = ::fdopendir(copy.get());
  if (stream == nullptr) return std::unexpected(util::IoError::last());
  (void)copy.release();
  const std::unique_ptr<DIR, int (*)(DIR*)> guard(stream, &::closedir);
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* found = ::readdir(stream);
    if (found == nullptr) {
      if (errno != 0) return std::unexpected(util::IoError::last());
      break;
    }
    const std::string_view name = found->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  const auto rank = [](const std::string& n) { return n == "refs" ? 2 : n == "snapshots" ? 1 : 0; };
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
  return out;
}

// The rule a staging directory's name is cleared by: its identity file,
// bound to it, proves it a writer's own; in a hub other nodes write, the
// folder and that file need only one owner (each node's uid as the server
// maps it).
LeftoverRule staging_rule(bool shared_origin) {
  return {.mark_name = std::string(kStagingRevisionFile), .beside = false, .shared_origin = shared_origin};
}

// Writes the identity file of the staging directory `made`, bound to it.
std::expected<void, util::IoError> mark_staging(const util::DirFd& made, std::string_view revision) {
  auto st = made.stat();
  if (!st) return std::unexpected(st.error());
  return write_staged_file(made, std::string(kStagingRevisionFile), bound_mark_text(revision, identity_of(*st)));
}

// Removes the folder the node made under `name` and holds open, by its
// identity: whatever another writer renamed onto the name meanwhile stays.
void remove_made(const util::DirFd& hub, std::string_view name, const util::DirFd& made) {
  if (const auto st = made.stat()) (void)remove_repository_at(hub, name, identity_of(*st));
}

using OwnedStaging = std::pair<std::string, util::DirFd>;

// This node's staging directory of `revision` in a hub that other nodes
// write: its own earlier one whose identity names the revision, else a new
// one that shows under its name only with its identity in it. First the
// hub's stale entries go (other writers' staging directories of any
// revision, and this node's of other revisions, once `judge` finds them
// left; removals that never finished), then this node's other ones of the
// revision; each staging directory is taken aside before it is removed, so
// a writer that renames it into place at that moment never publishes it
// half removed.
std::expected<OwnedStaging, OriginCopyError> open_owned_staging(const util::DirFd& hub, std::string_view repo_dir_name,
                                                                const std::string& revision, const StagingOwner& owner,
                                                                const StaleJudge& judge,
                                                                CopyProgressObserver& observer) {
  const std::string own = owned_staging_prefix(repo_dir_name, revision, owner);
  sweep_mounted_origin_hub(hub, repo_dir_name, own, judge);
  // A fresh staging directory first: the owner it shows is this node's uid
  // as the server maps it, the only owner of a staging directory this node
  // resumes. Marked as it is made: should this node stop here, the sweep of
  // every writer knows the removal name for a leftover of a node's own.
  const std::string fresh = removal_reserved_name();
  auto made = hub.make_dirs(fresh, 0700);
  if (!made) return std::unexpected(OriginCopyError::context("create staging dir failed", made.error()));
  const auto made_st = made->stat();
  if (!made_st) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("create staging dir failed", made_st.error()));
  }
  if (auto ok = mark_staging(*made, revision); !ok) {
    remove_made(hub, fresh, *made);  // a leftover would only wait for the sweep
    return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  }
  const uid_t mine = made_st->st_uid;
  auto names = list_names(hub);
  if (!names) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("reset stale staging dir failed", names.error()));
  }
  std::optional<std::pair<std::string, FolderIdentity>> resumed;
  for (const auto& name : *names) {
    if (!name.starts_with(own) || !is_revision_staging(name, repo_dir_name, revision)) continue;
    // A name with this node's prefix proves nothing: any writer of the hub
    // may rename another user's folder to it. Only a staging directory with
    // its bound identity is this node's to resume or remove.
    const auto look = look_at_leftover(hub, name, staging_rule(true));
    if (!look || look->kind != Leftover::Kind::Own) continue;
    // Its bytes become the repository: only a private one of this node's
    // uid is resumed. Another writer's folder and mark under this node's
    // prefix (the prefix is no secret) is left to the stale sweep.
    if (look->owner != mine || !look->private_folder) continue;
    if (!resumed && look->payload == revision) {
      resumed.emplace(name, look->identity);
      continue;
    }
    const std::string aside = removal_reserved_name();
    if (auto moved = hub.rename_to(name, hub, aside, RENAME_NOREPLACE); !moved) {
      if (moved.error().code() == std::errc::no_such_file_or_directory) continue;  // another writer took it first
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", moved.error()));
    }
    if (auto removed = remove_repository_at(hub, aside, look->identity);
        !removed && removed.error().raw_os_error() != ESTALE && removed.error().raw_os_error() != ENOENT) {
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", removed.error()));
    }
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::StagingReset), 0);
  }
  if (resumed) {
    remove_made(hub, fresh, *made);
    auto dir = open_repo_as(hub, resumed->first, resumed->second);
    if (!dir) return std::unexpected(OriginCopyError::context("create staging dir failed", dir.error()));
    return OwnedStaging{resumed->first, std::move(*dir)};
  }
  std::string name = owned_staging_name(repo_dir_name, revision, owner);
  if (auto moved = hub.rename_to(fresh, hub, name, RENAME_NOREPLACE); !moved) {
    remove_made(hub, fresh, *made);
    return std::unexpected(OriginCopyError::context("rename staged dir failed", moved.error()));
  }
  return OwnedStaging{std::move(name), std::move(*made)};
}

// The staging directory of a hub only this node writes (the primary cache):
// under its revision's name, kept when its identity names the revision,
// made afresh otherwise.
std::expected<OwnedStaging, OriginCopyError> open_revision_staging(const util::DirFd& hub, std::string staging_name,
                                                                   const std::string& revision,
                                                                   CopyProgressObserver& observer) {
  // Others may write this hub: a staging directory counts only when it and
  // its bound identity are the node's own (a writer's bytes are never
  // resumed, a FIFO there never read); the node's own of another revision is
  // removed by its identity; anything else at the name, another user's
  // folder renamed there included, is left as it is and the copy fails
  // saying so.
  const auto look = look_at_leftover(hub, staging_name, staging_rule(false));
  if (!look) return std::unexpected(OriginCopyError::context("reset stale staging dir failed", look.error()));
  const bool matches = look->kind == Leftover::Kind::Own && look->payload == revision;
  if (look->kind != Leftover::Kind::Absent && !matches) {
    if (auto removed = clear_leftover(hub, staging_name, *look); !removed)
      return std::unexpected(OriginCopyError::context("reset stale staging dir failed", removed.error()));
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::StagingReset), 0);
  }
  // The very folder found to be the node's, or a new one made by this call
  // at the name just cleared: never one swapped in since.
  auto made = matches ? open_repo_as(hub, staging_name, look->identity) : hub.make_new_private_dir(staging_name);
  if (!made) return std::unexpected(OriginCopyError::context("create staging dir failed", made.error()));
  if (auto ok = mark_staging(*made, revision); !ok) {
    return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  }
  return OwnedStaging{std::move(staging_name), std::move(*made)};
}

// Touches the staging directory's identity file every kStagingKeepAlive
// while the copy runs, so other writers never take a staging directory at
// work for stale, however long one file takes; then the caller's pacing.
asio::awaitable<void> keep_alive_pace(std::shared_ptr<const util::DirFd> staging, CopyPacer inner,
                                      std::shared_ptr<std::chrono::steady_clock::time_point> touched,
                                      std::uint64_t bytes) {
  const auto now = std::chrono::steady_clock::now();
  if (now - *touched >= kStagingKeepAlive) {
    *touched = now;
    (void)::utimensat(staging->get(), std::string(kStagingRevisionFile).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
  if (inner) {
    auto pacing = inner(bytes);
    co_await std::move(pacing);
  }
}

std::expected<std::string, util::IoError> link_text_at(const util::DirFd& dir, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
  if (n < 0) return std::unexpected(util::IoError::last());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

// A file or link the destination already holds as staged: the same kind,
// the same size, the same target.
bool equal_entries(const util::DirFd& from, const util::DirFd& to, const std::string& name, const struct stat& st,
                   const struct stat& held) {
  if (S_ISREG(st.st_mode) && S_ISREG(held.st_mode)) return st.st_size == held.st_size;
  if (S_ISLNK(st.st_mode) && S_ISLNK(held.st_mode)) {
    const auto staged = link_text_at(from, name);
    const auto kept = link_text_at(to, name);
    return staged && kept && *staged == *kept;
  }
  return false;
}

// A refusal of the door (a folder of another owner) as the operator reads
// it; any other failure as the system error it is.
OriginCopyError refused(const util::IoError& error) {
  if (error.raw_os_error() == EPERM) return OriginCopyError::text(error.display());
  return OriginCopyError::io(error);
}

// The entries of staged directory `from` join those of `to`: an entry
// missing there is moved in, directories on both sides are joined, an equal
// file or link is left as the destination holds it, an unequal one is
// replaced by a rename; nothing of `to` is removed. `to` is flushed when
// anything of it changed.
std::expected<void, OriginCopyError> merge_dir(const util::DirFd& from, const util::DirFd& to, uid_t owner,
                                               const fs::path& relative, bool replace, std::string_view except = {}) {
  auto names = list_names(from);
  if (!names) return std::unexpected(OriginCopyError::io(names.error()));
  bool changed = false;
  for (const auto& name : *names) {
    if (name == except) continue;
    // The staging directory's mark is never part of the repository: it
    // stays with the staging directory, which goes by its identity.
    if (relative.empty() && name == kStagingRevisionFile) continue;
    auto st = from.stat_at(name);
    if (!st) return std::unexpected(OriginCopyError::io(st.error()));
    auto held = to.stat_at(name);
    if (!held) {
      if (held.error().raw_os_error() != ENOENT) return std::unexpected(OriginCopyError::io(held.error()));
      if (auto moved = from.rename_to(name, to, name, RENAME_NOREPLACE); !moved)
        return std::unexpected(OriginCopyError::context("publish staged entry failed", moved.error()));
      changed = true;
      continue;
    }
    const bool dir = S_ISDIR(st->st_mode);
    if (dir && S_ISDIR(held->st_mode)) {
      auto inner_from = from.open_dir(name);
      if (!inner_from) return std::unexpected(OriginCopyError::io(inner_from.error()));
      // The destination's blobs/, snapshots/ and the folders below them take
      // entries only while they are the writer's own.
      auto inner_to = open_own_folder(to, name, owner);
      if (!inner_to) return std::unexpected(refused(inner_to.error()));
      if (auto ok = merge_dir(*inner_from, *inner_to, owner, relative / name, replace); !ok) return ok;
      continue;
    }
    if (dir || S_ISDIR(held->st_mode)) {
      return std::unexpected(OriginCopyError::text(fmt::format(
          "publish conflict: destination entry {} is not of the staged kind", (relative / name).string())));
    }
    if (!replace && equal_entries(from, to, name, *st, *held)) continue;
    if (auto moved = from.rename_to(name, to, name); !moved)
      return std::unexpected(OriginCopyError::context("publish staged entry failed", moved.error()));
    changed = true;
  }
  if (changed) {
    if (auto ok = to.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  }
  return {};
}

// The hub of a destination: the folder above it as the caller's
// configuration names it, the hub itself without following a link (others
// may write that folder: a cache root shared with other users, a mounted
// origin), so that a hub swapped for a link never takes the copy's writes
// elsewhere. A hub where others may move entries gets no write at all.
std::expected<util::DirFd, OriginCopyError> open_hub(const fs::path& destination) {
  const fs::path hub_path = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  if (auto safe = util::ensure_safe_root(hub_path); !safe) return std::unexpected(OriginCopyError::io(safe.error()));
  auto hub = open_hub_dir(hub_path);
  if (!hub) return std::unexpected(OriginCopyError::io(hub.error()));
  return std::move(*hub);
}

std::expected<void, util::IoError> write_staged_ref_at(const util::DirFd& staging, std::string_view revision) {
  auto refs = staging.make_dirs("refs");
  if (!refs) return std::unexpected(refs.error());
  if (auto written = write_staged_file(*refs, "main", revision); !written) return written;
  return staging.sync();
}

// Puts the staged repository the node holds at `staging` (the entry
// `staging_name` of `hub`) in place under `name`. The folder itself is
// published when nothing stands there: opened to readers through its own
// descriptor, renamed, and found under the new name (rename_held_folder).
// Otherwise it joins the folder standing there, which must be the writer's
// own (the uid the staging folder shows: on a shared origin, the node's uid
// as the server maps it); another's is left as it is and named.
std::expected<void, OriginCopyError> publish_staged_at(const util::DirFd& hub, const std::string& staging_name,
                                                       const util::DirFd& staging, const std::string& name) {
  const auto staged = staging.stat();
  if (!staged) return std::unexpected(OriginCopyError::io(staged.error()));
  const uid_t owner = staged->st_uid;
  // Readable by the users of the cache once in place, whatever the staging
  // directory's own mode while it was built.
  if (::fchmod(staging.get(), 0755) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  auto moved = rename_held_folder(hub, staging_name, staging, hub, name);
  if (moved) {
    // The staging directory kept its mark until now, so that a publish that
    // failed or never ran leaves a folder the node still proves its own.
    // The published folder keeps the staging directory's identity, to which
    // the mark is bound: it goes now, through the folder's own descriptor
    // (whatever name a writer of the hub gives the folder meanwhile), and a
    // failure says so rather than leave a repository that a rename onto a
    // staging name would make removable.
    if (auto removed = staging.unlink_file(kStagingRevisionFile); !removed && removed.error().raw_os_error() != ENOENT)
      return std::unexpected(OriginCopyError::context("remove staging identity failed", removed.error()));
    if (auto ok = staging.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
    if (auto ok = hub.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
    return {};
  }
  // Still the staging directory: private again, so that the node proves it
  // its own and clears it next time (an open one is never taken); only its
  // entries move from here on.
  (void)::fchmod(staging.get(), 0700);
  if (moved.error().raw_os_error() != EEXIST)
    return std::unexpected(OriginCopyError::context("rename staged dir failed", moved.error()));
  // Something stands under the name (another writer may have made it meanwhile): join it.
  auto held = open_own_folder(hub, name, owner);
  if (!held) {
    if (held.error().raw_os_error() == ENOTDIR || held.error().raw_os_error() == ELOOP)
      return std::unexpected(OriginCopyError::text("publish conflict: destination is not a directory"));
    return std::unexpected(refused(held.error()));
  }
  // Content first, refs/ only once the revision's files are all on stable
  // storage: readers take a revision only from refs/main.
  if (auto ok = merge_dir(staging, *held, owner, "", false, "refs"); !ok) return ok;
  auto refs_there = staging.exists("refs");
  if (!refs_there) return std::unexpected(OriginCopyError::io(refs_there.error()));
  if (*refs_there) {
    auto refs = staging.open_dir("refs");
    if (!refs) return std::unexpected(OriginCopyError::io(refs.error()));
    auto held_refs = open_own_folder(*held, "refs", owner, true);
    if (!held_refs) return std::unexpected(refused(held_refs.error()));
    if (auto ok = merge_dir(*refs, *held_refs, owner, "refs", true); !ok) return ok;
  }
  // What is left is what the destination already held alike; it goes by
  // the identity of the staging directory merged, so a folder a writer of
  // the hub renamed onto its name meanwhile stays as it is.
  if (auto removed = remove_repository_at(hub, staging_name, identity_of(*staged));
      !removed && removed.error().raw_os_error() != ESTALE && removed.error().raw_os_error() != ENOENT)
    return std::unexpected(OriginCopyError::context("remove staging dir failed", removed.error()));
  if (auto ok = hub.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

struct CopyIntoCacheJob {
  fs::path source;
  fs::path destination;
  CopyContext context;
  CopyResult operator()() const { return copy_into_cache(source, destination, context); }
};

}  // namespace

std::string OriginCopyError::display() const {
  switch (kind_) {
    case Kind::Message:
      return "copy failed: " + text_;
    case Kind::Io:
      return "copy failed: " + error_.display();
    case Kind::Context:
      return text_ + ": " + error_.display();
    case Kind::PublishConflict:
      return "publish conflict: destination already holds revision " + text_;
    case Kind::Cancelled:
      return "copy failed: " + std::string(kCopyCancelledText);
    case Kind::Text:
      return text_;
    case Kind::Panicked:
      return "copy task panicked: " + text_;
  }
  return text_;
}

std::uint8_t OriginCopyError::failure_class() const {
  switch (kind_) {
    case Kind::Message:
    case Kind::Io:
    case Kind::Context:
      return 10;
    case Kind::Panicked:
      return 0;
    case Kind::PublishConflict:
    case Kind::Cancelled:
    case Kind::Text:
      return kNoFailureClass;
  }
  return kNoFailureClass;
}

std::expected<void, OriginCopyError> CopyContext::check(std::uint64_t bytes) const {
  if (cancelled && cancelled()) return std::unexpected(OriginCopyError::cancelled());
  if (bytes > 0 && add_progress) add_progress(bytes);
  return {};
}

fs::path repo_copy_staging_dir(const fs::path& destination, std::string_view revision) {
  fs::path out = destination;
  out += kStagingRevisionSuffixPrefix;
  out += std::string(revision);
  return out;
}

namespace {

// A part of a staging directory's name: never empty, never a ".".
std::string staging_name_part(std::string_view text) {
  std::string part;
  for (const char c : text.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    part += plain ? c : '_';
  }
  if (part.empty()) part = "_";
  return part;
}

}  // namespace

std::string owned_staging_prefix(std::string_view repo_dir_name, std::string_view revision,
                                 const StagingOwner& owner) {
  return fmt::format("{}{}{}.{}.{}.", repo_dir_name, kStagingRevisionSuffixPrefix, revision,
                     staging_name_part(owner.node_id), staging_name_part(owner.machine_id));
}

std::string owned_staging_name(std::string_view repo_dir_name, std::string_view revision,
                               const StagingOwner& owner) {
  return owned_staging_prefix(repo_dir_name, revision, owner) + util::random_hex(8) + std::string(kStagingSuffix);
}

bool is_revision_staging(std::string_view name, std::string_view repo_dir_name, std::string_view revision) {
  const std::string base = fmt::format("{}{}{}", repo_dir_name, kStagingRevisionSuffixPrefix, revision);
  return name == base || (name.starts_with(base) && name.substr(base.size()).starts_with('.'));
}

std::optional<std::string> read_staging_revision(const util::DirFd& staging, uid_t owner) {
  const std::string name(kStagingRevisionFile);
  // Looked at first, so that anything but a regular file is not even opened.
  const auto seen = staging.stat_at(name);
  if (!seen || !S_ISREG(seen->st_mode) || seen->st_uid != owner) return std::nullopt;
  const auto held = staging.open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (!held) return std::nullopt;
  struct stat st {};
  if (::fstat(held->get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner) return std::nullopt;
  char text[256];
  const ssize_t n = ::read(held->get(), text, sizeof text);
  if (n <= 0) return std::nullopt;
  auto mark = parse_node_mark(std::string_view(text, static_cast<std::size_t>(n)));
  if (mark.payload.empty()) return std::nullopt;
  return std::move(mark.payload);
}

fs::path referenced_copy_staging_dir(const fs::path& destination) {
  fs::path out = destination;
  out += kStagingSuffix;
  return out;
}

std::expected<int, util::IoError> open_staging_file(const fs::path& path, bool truncate) {
  // The file's folder is reached as a staging folder is: through the node's
  // own descriptor when the path starts at one, else from the folder above
  // its parent, the parent and the folder itself without a link. The file is
  // then opened, checked and (only then) emptied through that folder's
  // descriptor, so nothing a planted link leads to is ever removed or cut.
  auto dir = open_staging_folder(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  auto fd = open_staging_file_at(*dir, path.filename().string(), truncate);
  if (!fd) return std::unexpected(fd.error());
  return fd->release();
}

std::expected<void, util::IoError> sync_path(const fs::path& path, bool directory) {
  // Reached as the staging files are written: the folder holding the entry
  // without a link on the way, the entry itself without following a link and
  // without blocking (a FIFO put in a file's place never holds the flush).
  auto dir = open_staging_folder(path.parent_path());
  if (!dir) return std::unexpected(dir.error());
  const std::string name = path.filename().string();
  if (directory) {
    auto folder = dir->open_dir(name);
    if (!folder) return std::unexpected(folder.error());
    return folder->sync();
  }
  auto fd = dir->open_file(name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::IoError::from_errno(EINVAL));
  if (::fsync(fd->get()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

CopyResult copy_tree(const fs::path& source, const fs::path& destination, const CopyContext& context) {
  auto repo = open_source_repo(source);
  if (!repo) return std::unexpected(repo.error());
  auto parent = open_hub(destination);
  if (!parent) return std::unexpected(parent.error());
  auto made = parent->make_dirs(destination.filename().string());
  if (!made) return std::unexpected(OriginCopyError::io(made.error()));
  return copy_tree_within(CopyRoot{*repo}, SourceDir{*repo, {}}, *made, context, nullptr);
}

namespace {

CopyResult copy_tree_within(const CopyRoot& root, const SourceDir& source, const util::DirFd& destination,
                            const CopyContext& context, const RevisionFilter* filter) {
  if (auto ok = context.check(); !ok) return ok;
  auto entries = list_source(source);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (auto ok = context.check(); !ok) return ok;
    if (filter && !filter->keeps(source.relative / entry.name)) continue;
    if (S_ISDIR(entry.st.st_mode)) {
      auto below = enter_source(source, entry);
      if (!below) return std::unexpected(below.error());
      auto made = destination.make_dirs(entry.name);
      if (!made) return std::unexpected(OriginCopyError::io(made.error()));
      if (auto ok = copy_tree_within(root, *below, *made, context, filter); !ok) return ok;
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (auto ok = recreate_symlink(root, source, entry.name, destination, entry.name); !ok) return ok;
    } else {
      auto in = open_source_file(source, entry);
      if (!in) return std::unexpected(in.error());
      if (link_open_file(in->get(), destination, entry.name)) {
        if (auto ok = context.check(static_cast<std::uint64_t>(entry.st.st_size)); !ok) return ok;
      } else if (auto ok = copy_file_bytes(*in, destination, entry.name, entry.st.st_mode, context); !ok) {
        return ok;
      }
    }
  }
  if (auto ok = destination.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

}  // namespace

namespace {

// The blobs named by the links below `dir` (`relative` in the repository).
std::expected<void, OriginCopyError> collect_blobs(const util::DirFd& dir, const fs::path& relative, unsigned depth,
                                                   std::set<std::string>& blobs) {
  if (depth > kRepoCopyMaxDepth) return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
  auto names = list_names(dir);
  if (!names) return std::unexpected(OriginCopyError::io(names.error()));
  for (const auto& name : *names) {
    auto st = dir.stat_at(name);
    if (!st) return std::unexpected(OriginCopyError::io(st.error()));
    if (S_ISDIR(st->st_mode)) {
      auto below = dir.open_dir(name);
      if (!below) return std::unexpected(OriginCopyError::io(below.error()));
      if (auto ok = collect_blobs(*below, relative / name, depth + 1, blobs); !ok) return ok;
    } else if (S_ISLNK(st->st_mode)) {
      auto target = link_text_at(dir, name);
      if (!target) return std::unexpected(OriginCopyError::io(target.error()));
      if (auto blob = RevisionFilter::blob_of_link(relative / name, *target)) blobs.insert(std::move(*blob));
    }
  }
  return {};
}

}  // namespace

std::expected<RevisionFilter, OriginCopyError> RevisionFilter::of_repo(const fs::path& repo, std::string revision) {
  auto opened = open_repo_dir(repo);
  if (!opened) return std::unexpected(OriginCopyError::io(opened.error()));
  return of_repo_at(*opened, std::move(revision));
}

std::expected<RevisionFilter, OriginCopyError> RevisionFilter::of_repo_at(const util::DirFd& repo,
                                                                          std::string revision) {
  if (!is_revision(revision)) return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  std::set<std::string> blobs;
  const std::string snapshot = "snapshots/" + revision;
  auto dir = open_repo_snapshot(repo, snapshot);
  if (!dir) return std::unexpected(OriginCopyError::io(dir.error()));
  if (auto ok = collect_blobs(*dir, snapshot, 0, blobs); !ok) return std::unexpected(ok.error());
  return RevisionFilter(std::move(revision), std::move(blobs));
}

std::optional<std::string> RevisionFilter::blob_of_link(const fs::path& link_path, const fs::path& target) {
  if (target.empty() || target.is_absolute()) return std::nullopt;
  const fs::path resolved = (link_path.parent_path() / target).lexically_normal();
  auto part = resolved.begin();
  if (part == resolved.end() || *part != "blobs") return std::nullopt;
  if (++part == resolved.end()) return std::nullopt;
  const std::string name = part->string();
  if (++part != resolved.end() || name.empty() || name == "..") return std::nullopt;
  return name;
}

bool RevisionFilter::keeps(const fs::path& relative) const {
  auto part = relative.begin();
  if (part == relative.end()) return true;
  const fs::path first = *part++;
  if (first == "refs") return false;
  if (first == "snapshots") return part == relative.end() || *part == revision_;
  if (first == "blobs") {
    if (part == relative.end()) return true;
    const std::string name = part->string();
    return ++part == relative.end() && blobs_.contains(name);
  }
  return true;
}

std::expected<void, util::IoError> write_staged_ref(const fs::path& staging, std::string_view revision) {
  auto parent = open_hub_dir(staging.parent_path());
  if (!parent) return std::unexpected(parent.error());
  auto dir = parent->open_dir(staging.filename().string());
  if (!dir) return std::unexpected(dir.error());
  return write_staged_ref_at(*dir, revision);
}

std::expected<void, util::IoError> write_staged_file(const util::DirFd& dir, const std::string& name,
                                                     std::string_view data) {
  const std::string temporary = "." + name + std::string(kStagedFileTempSuffix);
  if (auto removed = dir.unlink_file(temporary); !removed && removed.error().raw_os_error() != ENOENT)
    return removed;
  auto fd = dir.open_file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (!fd) return std::unexpected(fd.error());
  auto written = util::write_all(fd->get(), data);
  if (written && ::fsync(fd->get()) != 0) written = std::unexpected(util::IoError::last());
  if (written) written = dir.rename_to(temporary, dir, name);
  if (!written) {
    (void)dir.unlink_file(temporary);
    return written;
  }
  return dir.sync();
}

std::expected<void, util::IoError> write_staged_ref(const util::DirFd& staging, std::string_view revision) {
  return write_staged_ref_at(staging, revision);
}

std::expected<void, OriginCopyError> publish_staged_repo(const util::DirFd& hub, const std::string& staging_name,
                                                         const util::DirFd& staging, const std::string& name) {
  return publish_staged_at(hub, staging_name, staging, name);
}

CopyResult copy_into_cache(const fs::path& source, const fs::path& destination, const CopyContext& context) {
  if (same_directory(source, destination)) return {};
  auto repo = open_source_repo(source);
  if (!repo) return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  const auto revision = read_repo_revision_at(**repo);
  if (!revision) return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  if (g_after_source_revision_read) g_after_source_revision_read(source);
  if (context.wanted_revision && *context.wanted_revision != *revision)
    return std::unexpected(other_revision(*revision, *context.wanted_revision));
  auto filter = RevisionFilter::of_repo_at(**repo, *revision);
  if (!filter) return std::unexpected(filter.error());
  const CopyRoot root{*repo};
  const SourceDir dir{*repo, {}};
  if (auto ok = check_tree_links(root, dir, 0, std::numeric_limits<unsigned>::max()); !ok) return ok;
  // Built afresh in a directory only the node may write.
  auto hub = open_hub(destination);
  if (!hub) return std::unexpected(hub.error());
  const std::string staging_name = referenced_copy_staging_dir(destination).filename().string();
  // What an earlier copy left there goes only when proven the node's own:
  // another user's folder renamed onto the name stays, and the copy fails.
  if (auto removed = clear_own_leftover(*hub, staging_name, staging_rule(false)); !removed)
    return std::unexpected(OriginCopyError::context("reset stale staging dir failed", removed.error()));
  // Made by this call at the name just cleared: whatever took the name
  // meanwhile is never taken for the node's folder.
  auto staging = hub->make_new_private_dir(staging_name);
  if (!staging) return std::unexpected(OriginCopyError::context("create staging dir failed", staging.error()));
  if (auto ok = mark_staging(*staging, *revision); !ok)
    return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  if (auto ok = copy_tree_within(root, dir, *staging, context, &*filter); !ok) return ok;
  if (auto ok = write_staged_ref_at(*staging, *revision); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  if (auto ok = context.check(); !ok) return ok;
  return publish_staged_at(*hub, staging_name, *staging, destination.filename().string());
}

asio::awaitable<CopyResult> copy_into_cache_task(fs::path source, fs::path destination, CopyContext context) {
  CopyIntoCacheJob job{std::move(source), std::move(destination), std::move(context)};
  std::string failure;
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return std::unexpected(OriginCopyError::panicked(failure));
}

std::expected<std::uint64_t, OriginCopyError> staged_bytes_count(const util::DirFd& source, const util::DirFd& staging,
                                                                 unsigned depth) {
  if (depth > kRepoCopyMaxDepth) return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
  auto names = list_names(source);
  if (!names) return std::unexpected(OriginCopyError::io(names.error()));
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    auto st = source.stat_at(name);
    if (!st) return std::unexpected(OriginCopyError::io(st.error()));
    // Nothing of the staging tree is followed: a link there is replaced by
    // the copy, so it counts nothing, and neither does what it leads to.
    auto other = staging.stat_at(name);
    if (!other) continue;
    if (S_ISDIR(st->st_mode) && S_ISDIR(other->st_mode)) {
      auto from = source.open_dir(name);
      if (!from) return std::unexpected(OriginCopyError::io(from.error()));
      auto to = staging.open_dir(name);
      if (!to) continue;
      auto sub = staged_bytes_count(*from, *to, depth + 1);
      if (!sub) return sub;
      total = saturating_add(total, *sub);
    } else if (S_ISREG(st->st_mode) && S_ISREG(other->st_mode)) {
      total = saturating_add(total, std::min<std::uint64_t>(static_cast<std::uint64_t>(st->st_size),
                                                            static_cast<std::uint64_t>(other->st_size)));
    }
  }
  return total;
}

asio::awaitable<CopyResult> copy_repo_between_hubs(fs::path source, fs::path destination,
                                                   std::shared_ptr<CopyProgressObserver> observer, CopyPacer pacer,
                                                   HubCopyTarget target) {
  if (same_directory(source, destination)) co_return CopyResult{};
  auto repo = open_source_repo(source);
  if (!repo) co_return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  const auto revision = read_repo_revision_at(**repo);
  if (!revision) co_return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  if (g_after_source_revision_read) g_after_source_revision_read(source);
  if (target.wanted_revision && *target.wanted_revision != *revision)
    co_return std::unexpected(other_revision(*revision, *target.wanted_revision));
  auto filter = RevisionFilter::of_repo_at(**repo, *revision);
  if (!filter) co_return std::unexpected(filter.error());
  auto root = std::make_shared<const CopyRoot>(CopyRoot{*repo});
  SourceDir source_dir{*repo, {}};
  if (auto ok = check_tree_links(*root, source_dir, 0, kRepoCopyMaxDepth); !ok) co_return std::unexpected(ok.error());
  auto hub = open_hub(destination);
  if (!hub) co_return std::unexpected(hub.error());
  std::string staging_name;
  std::shared_ptr<const util::DirFd> staging_dir;
  if (target.staging_owner) {
    const StaleJudge judge = target.stale_judge.value_or(StaleJudge{.hub = destination.parent_path().string()});
    auto owned =
        open_owned_staging(*hub, destination.filename().string(), *revision, *target.staging_owner, judge, *observer);
    if (!owned) co_return std::unexpected(owned.error());
    staging_name = std::move(owned->first);
    staging_dir = std::make_shared<const util::DirFd>(std::move(owned->second));
    auto touched = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    pacer = [staging_dir, inner = std::move(pacer), touched](std::uint64_t bytes) {
      return keep_alive_pace(staging_dir, inner, touched, bytes);
    };
  } else {
    auto opened = open_revision_staging(*hub, repo_copy_staging_dir(destination, *revision).filename().string(),
                                        *revision, *observer);
    if (!opened) co_return std::unexpected(opened.error());
    staging_name = std::move(opened->first);
    staging_dir = std::make_shared<const util::DirFd>(std::move(opened->second));
  }
  auto staged = staged_bytes_count(**repo, *staging_dir, 0);
  if (!staged) co_return std::unexpected(staged.error());
  observer->on_copy_event(static_cast<std::uint8_t>(CopyEvent::AlreadyStaged), *staged);

  auto copy = copy_tree_into_primary_hub(std::move(source_dir), staging_dir, pacer, observer, 0, std::move(root),
                                         std::make_shared<const RevisionFilter>(std::move(*filter)));
  auto copied = co_await std::move(copy);
  if (!copied) co_return copied;
  if (auto ok = write_staged_ref_at(*staging_dir, *revision); !ok)
    co_return std::unexpected(OriginCopyError::io(ok.error()));

  if (auto ok = staging_dir->sync(); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));

  // A destination that holds this revision is left as it is; one that holds
  // another keeps it, and gets this one beside it only where the caller
  // allows; nothing of it is ever removed here.
  const RepoState held = inspect_repository(*hub, destination.filename().string());
  // In the node's own hub a repository of another owner at the name is no
  // copy of the node's, whatever revision it names: the node never serves
  // it as one. (In a hub several nodes write, another node's is the one
  // they all read.)
  if (!target.staging_owner && held.directory && !held.owned) {
    const auto staged = staging_dir->stat();
    if (!staged) co_return std::unexpected(OriginCopyError::io(staged.error()));
    if (held.folder_uid != staged->st_uid) {
      co_return std::unexpected(OriginCopyError::text(
          not_own_folder_error(*hub, destination.filename().string(), held.folder_uid, staged->st_uid).display()));
    }
  }
  if (held.complete) {
    if (held.revision == revision) {
      remove_made(*hub, staging_name, *staging_dir);  // only a leftover: the revision is in place
      co_return CopyResult{};
    }
    if (!target.beside_other_revision)
      co_return std::unexpected(OriginCopyError::publish_conflict(held.revision.value_or("unknown")));
  }
  co_return publish_staged_at(*hub, staging_name, *staging_dir, destination.filename().string());
}

}  // namespace tlvn::cache
