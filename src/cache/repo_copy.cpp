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
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

using CopyResult = std::expected<void, OriginCopyError>;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

util::IoError io_from(const std::error_code& ec) { return util::IoError(ec); }

// The regular file's size, 0 when absent; anything else in its place is
// removed so that it is never written through.
std::expected<std::uint64_t, util::IoError> staged_file_size(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return std::unexpected(util::IoError::last());
  }
  if (S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(io_from(ec));
  return 0;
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
// repository's own one name at a time without following a link, its path
// (for the link checks) and its place below the repository.
struct SourceDir {
  std::shared_ptr<util::UniqueFd> fd;
  fs::path path;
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

std::expected<SourceDir, OriginCopyError> open_source_repo(const fs::path& source) {
  util::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  return SourceDir{std::make_shared<util::UniqueFd>(std::move(fd)), source, {}};
}

// The entries in the order of list_dir, each with its metadata.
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
  return SourceDir{std::make_shared<util::UniqueFd>(std::move(fd)), dir.path / entry.name, dir.relative / entry.name};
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

// A hard link at `target` to the open file itself, never to whatever its
// name holds now.
bool link_open_file(int fd, const fs::path& target) {
  if (::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0) return true;
  if (errno != ENOENT && errno != EPERM) return false;
  const std::string own = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, own.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// The source repository of a copy, as given and resolved: every link of the
// copy must stay inside it.
struct CopyRoot {
  fs::path given;
  fs::path real;
};

std::expected<CopyRoot, OriginCopyError> copy_root(const fs::path& source) {
  std::error_code ec;
  fs::path real = fs::canonical(source, ec);
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  return CopyRoot{source, std::move(real)};
}

bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// The target text of a link of the source repository, when the link resolves
// inside that repository: it is copied as it stands, so it must be relative
// and stay inside the repository as written (the copy's own tree resolves it)
// and as resolved in the source (no link on its way leads out). A link to
// /etc/shadow in an origin repository would otherwise become a file of the
// node's cache, served onward to its peers.
std::expected<fs::path, OriginCopyError> contained_link_target(const CopyRoot& root, const fs::path& link) {
  const fs::path rel = link.lexically_relative(root.given);
  const auto refused = [&] {
    return std::unexpected(OriginCopyError::message(
        fmt::format("symbolic link \"{}\" does not resolve inside its repository", rel.string())));
  };
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  if (target.empty() || target.is_absolute()) return refused();
  const fs::path written = (rel.parent_path() / target).lexically_normal();
  if (written.empty() || *written.begin() == "..") return refused();
  const fs::path resolved = fs::canonical(link, ec);
  if (ec || !lies_within(resolved, root.real)) return refused();
  return target;
}

// Every link of the source tree checked before the copy writes anything, so
// a repository with a link out of it leaves the destination hub untouched.
// Directories deeper than `max_depth` are left to the copy's own limit.
std::expected<void, OriginCopyError> check_tree_links(const CopyRoot& root, const fs::path& dir, unsigned depth,
                                                      unsigned max_depth) {
  if (depth > max_depth) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = check_tree_links(root, it->path(), depth + 1, max_depth); !ok) return ok;
    } else if (S_ISLNK(st.st_mode)) {
      if (auto ok = contained_link_target(root, it->path()); !ok) return std::unexpected(ok.error());
    }
  }
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  return {};
}

// copy_tree inside one source repository, whose links it checks; with a
// filter, only the entries it keeps.
CopyResult copy_tree_within(const CopyRoot& root, const SourceDir& source, const fs::path& destination,
                            const CopyContext& context, const RevisionFilter* filter);

// Recreates a checked link of the source; the destination entry is replaced.
std::expected<void, OriginCopyError> recreate_symlink(const CopyRoot& root, const fs::path& source,
                                                      const fs::path& destination) {
  auto target = contained_link_target(root, source);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  fs::remove(destination, ec);
  fs::create_symlink(*target, destination, ec);
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  return {};
}

// One chunk, or the file's size when smaller (a page at least); a file that
// grows meanwhile is still read to its end, in more reads.
std::size_t copy_buffer_size(std::uint64_t remaining) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(remaining, 4096, kCopyChunkBytes));
}

// The byte copy of the referenced-cache copy: copy_file_range where the
// filesystems allow it, read and write otherwise.
CopyResult copy_file_bytes(const util::UniqueFd& in, const fs::path& destination, mode_t mode,
                           const CopyContext& context) {
  auto opened = open_staging_file(destination, true);
  if (!opened) return std::unexpected(OriginCopyError::io(opened.error()));
  util::UniqueFd out(*opened);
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

// The entries of a directory, listed before anything is written, in the
// order a repository is written: its content (blobs) first, then snapshots/
// (links into blobs already there), refs/ last. Until refs/ is written a
// staging directory holds no revision, so a crash never leaves one that a
// reader of the hub (the node's or the hub's own clients) takes for a
// repository; the same order at every level costs nothing.
std::expected<std::vector<fs::path>, util::IoError> list_dir(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(io_from(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
  }
  if (ec) return std::unexpected(io_from(ec));
  const auto rank = [](const fs::path& p) {
    const fs::path name = p.filename();
    return name == "refs" ? 2 : name == "snapshots" ? 1 : 0;
  };
  std::stable_sort(out.begin(), out.end(), [&](const fs::path& a, const fs::path& b) { return rank(a) < rank(b); });
  return out;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  std::error_code ea;
  std::error_code eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

std::expected<void, util::IoError> sync_parent(const fs::path& path) {
  return sync_path(path.parent_path().empty() ? fs::path(".") : path.parent_path(), true);
}

// Gives a racing caller the chance to abandon the copy between chunks.
asio::awaitable<bool> copy_abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<CopyResult> copy_hub_file(std::shared_ptr<util::UniqueFd> in, fs::path destination,
                                          const CopyPacer& pacer, CopyProgressObserver& observer) {
  struct stat src_st {};
  if (::fstat(in->get(), &src_st) != 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
  const auto source_size = static_cast<std::uint64_t>(src_st.st_size);
  auto existing = staged_file_size(destination);
  if (!existing) co_return std::unexpected(OriginCopyError::io(existing.error()));
  std::uint64_t offset = *existing;
  if (offset > source_size) {
    if (::unlink(destination.c_str()) != 0) co_return std::unexpected(OriginCopyError::io(util::IoError::last()));
    observer.on_copy_event(static_cast<std::uint8_t>(CopyEvent::Restarted), source_size);
    offset = 0;
  }
  if (offset == source_size && ::access(destination.c_str(), F_OK) == 0) {
    // Complete from an earlier attempt, which may have ended before its flush.
    if (auto ok = sync_path(destination, false); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));
    co_return CopyResult{};
  }
  auto opened = open_staging_file(destination, offset == 0);
  if (!opened) co_return std::unexpected(OriginCopyError::io(opened.error()));
  util::UniqueFd out(*opened);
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

asio::awaitable<CopyResult> copy_tree_into_primary_hub(SourceDir source, fs::path destination, CopyPacer pacer,
                                                       std::shared_ptr<CopyProgressObserver> observer, unsigned depth,
                                                       std::shared_ptr<const CopyRoot> root,
                                                       std::shared_ptr<const RevisionFilter> filter) {
  if (depth > kRepoCopyMaxDepth)
    co_return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) co_return std::unexpected(OriginCopyError::io(io_from(ec)));
  auto entries = list_source(source);
  if (!entries) co_return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (filter && !filter->keeps(source.relative / entry.name)) continue;
    const fs::path target = destination / entry.name;
    if (S_ISDIR(entry.st.st_mode)) {
      auto below = enter_source(source, entry);
      if (!below) co_return std::unexpected(below.error());
      auto sub = copy_tree_into_primary_hub(std::move(*below), target, pacer, observer, depth + 1, root, filter);
      auto copied = co_await std::move(sub);
      if (!copied) co_return copied;
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (auto ok = recreate_symlink(*root, source.path / entry.name, target); !ok) co_return std::unexpected(ok.error());
    } else {
      auto in = open_source_file(source, entry);
      if (!in) co_return std::unexpected(in.error());
      auto file = copy_hub_file(std::make_shared<util::UniqueFd>(std::move(*in)), target, pacer, *observer);
      auto copied = co_await std::move(file);
      if (!copied) co_return copied;
    }
  }
  if (auto ok = sync_path(destination, true); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));
  co_return CopyResult{};
}

OriginCopyError other_revision(const std::string& held, const std::string& wanted) {
  return OriginCopyError::text(fmt::format("source holds revision {}, not the requested {}", held, wanted));
}

// Entries of a staged directory joining the destination's; `touched` gets
// each destination directory whose entries changed.
std::expected<void, OriginCopyError> merge_entry(const fs::path& from, const fs::path& to, const fs::path& relative,
                                                 bool replace, std::vector<fs::path>& touched);

std::expected<void, OriginCopyError> merge_dir(const fs::path& from, const fs::path& to, const fs::path& relative,
                                               bool replace, std::vector<fs::path>& touched) {
  auto entries = list_dir(from);
  if (!entries) return std::unexpected(OriginCopyError::io(entries.error()));
  for (const auto& entry : *entries) {
    const fs::path name = entry.filename();
    if (auto ok = merge_entry(entry, to / name, relative / name, replace, touched); !ok) return ok;
  }
  return {};
}

// A file or link the destination already holds as staged: the same kind,
// the same size, the same target.
bool equal_entries(const fs::path& staged, const struct stat& st, const fs::path& held, const struct stat& hst) {
  if (S_ISREG(st.st_mode) && S_ISREG(hst.st_mode)) return st.st_size == hst.st_size;
  if (S_ISLNK(st.st_mode) && S_ISLNK(hst.st_mode)) {
    std::error_code a;
    std::error_code b;
    const auto staged_target = fs::read_symlink(staged, a);
    const auto held_target = fs::read_symlink(held, b);
    return !a && !b && staged_target == held_target;
  }
  return false;
}

std::expected<void, OriginCopyError> merge_entry(const fs::path& from, const fs::path& to, const fs::path& relative,
                                                 bool replace, std::vector<fs::path>& touched) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  struct stat held {};
  if (::lstat(to.c_str(), &held) != 0) {
    if (errno != ENOENT) return std::unexpected(OriginCopyError::io(util::IoError::last()));
    if (::rename(from.c_str(), to.c_str()) != 0)
      return std::unexpected(OriginCopyError::context("publish staged entry failed", util::IoError::last()));
    touched.push_back(to.parent_path());
    return {};
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (dir && S_ISDIR(held.st_mode)) return merge_dir(from, to, relative, replace, touched);
  if (dir || S_ISDIR(held.st_mode)) {
    return std::unexpected(OriginCopyError::text(
        fmt::format("publish conflict: destination entry {} is not of the staged kind", relative.string())));
  }
  if (!replace && equal_entries(from, st, to, held)) return {};
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(OriginCopyError::context("publish staged entry failed", util::IoError::last()));
  touched.push_back(to.parent_path());
  return {};
}

std::expected<void, OriginCopyError> sync_touched(std::vector<fs::path>& touched) {
  std::sort(touched.begin(), touched.end());
  touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
  for (const auto& dir : touched) {
    if (auto ok = sync_path(dir, true); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  }
  touched.clear();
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

fs::path referenced_copy_staging_dir(const fs::path& destination) {
  fs::path out = destination;
  out += kStagingSuffix;
  return out;
}

std::expected<int, util::IoError> open_staging_file(const fs::path& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : 0);
  util::IoError last;
  // A second round covers a link planted between the removal and the open.
  for (int round = 0; round < 2; ++round) {
    if (auto kept = staged_file_size(path); !kept) return std::unexpected(kept.error());
    util::UniqueFd fd(::open(path.c_str(), flags, 0666));
    if (!fd) {
      last = util::IoError::last();
      if (errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
      return std::unexpected(last);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(util::IoError::last());
    if (S_ISREG(st.st_mode)) return fd.release();
    last = util::IoError::from_errno(EINVAL);
  }
  return std::unexpected(last);
}

std::expected<void, util::IoError> sync_path(const fs::path& path, bool directory) {
  const int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : O_NOFOLLOW);
  util::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(util::IoError::last());
  if (::fsync(fd.get()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

CopyResult copy_tree(const fs::path& source, const fs::path& destination, const CopyContext& context) {
  auto root = copy_root(source);
  if (!root) return std::unexpected(root.error());
  auto dir = open_source_repo(source);
  if (!dir) return std::unexpected(dir.error());
  return copy_tree_within(*root, *dir, destination, context, nullptr);
}

namespace {

CopyResult copy_tree_within(const CopyRoot& root, const SourceDir& source, const fs::path& destination,
                            const CopyContext& context, const RevisionFilter* filter) {
  if (auto ok = context.check(); !ok) return ok;
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
  auto entries = list_source(source);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    if (auto ok = context.check(); !ok) return ok;
    if (filter && !filter->keeps(source.relative / entry.name)) continue;
    const fs::path target = destination / entry.name;
    if (S_ISDIR(entry.st.st_mode)) {
      auto below = enter_source(source, entry);
      if (!below) return std::unexpected(below.error());
      if (auto ok = copy_tree_within(root, *below, target, context, filter); !ok) return ok;
    } else if (S_ISLNK(entry.st.st_mode)) {
      if (auto ok = recreate_symlink(root, source.path / entry.name, target); !ok) return ok;
    } else {
      auto in = open_source_file(source, entry);
      if (!in) return std::unexpected(in.error());
      if (link_open_file(in->get(), target)) {
        if (auto ok = context.check(static_cast<std::uint64_t>(entry.st.st_size)); !ok) return ok;
      } else if (auto ok = copy_file_bytes(*in, target, entry.st.st_mode, context); !ok) {
        return ok;
      }
    }
  }
  if (auto ok = sync_path(destination, true); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

}  // namespace

std::expected<RevisionFilter, OriginCopyError> RevisionFilter::of_repo(const fs::path& repo, std::string revision) {
  if (!is_revision(revision)) return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  std::set<std::string> blobs;
  const fs::path snapshot = repo / "snapshots" / revision;
  std::error_code ec;
  fs::recursive_directory_iterator it(snapshot, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    if (!it->is_symlink(entry_ec)) {
      if (entry_ec) return std::unexpected(OriginCopyError::io(io_from(entry_ec)));
      continue;
    }
    const fs::path target = fs::read_symlink(it->path(), entry_ec);
    if (entry_ec) return std::unexpected(OriginCopyError::io(io_from(entry_ec)));
    if (auto blob = blob_of_link(it->path().lexically_relative(repo), target)) blobs.insert(std::move(*blob));
  }
  if (ec) return std::unexpected(OriginCopyError::io(io_from(ec)));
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
  const fs::path refs = staging / "refs";
  if (::mkdir(refs.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(util::IoError::last());
  struct stat st {};
  if (::lstat(refs.c_str(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(util::IoError::from_errno(ENOTDIR));
  util::AtomicWriteOptions options;
  options.temp_name = ".main.tlvn-staged";
  if (auto written = util::write_file_atomic(refs / "main", revision, options); !written) return written;
  return sync_path(staging, true);
}

std::expected<void, OriginCopyError> publish_staged_repo(const fs::path& staging, const fs::path& destination) {
  struct stat held {};
  if (::lstat(destination.c_str(), &held) != 0) {
    if (errno != ENOENT) return std::unexpected(OriginCopyError::io(util::IoError::last()));
    if (::rename(staging.c_str(), destination.c_str()) == 0) {
      if (auto ok = sync_parent(destination); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
      return {};
    }
    // Another writer made the repository meanwhile: join it as below.
    if (errno != EEXIST && errno != ENOTEMPTY)
      return std::unexpected(OriginCopyError::context("rename staged dir failed", util::IoError::last()));
    if (::lstat(destination.c_str(), &held) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  }
  if (!S_ISDIR(held.st_mode)) {
    return std::unexpected(OriginCopyError::text("publish conflict: destination is not a directory"));
  }
  // Content first, refs/ only once the revision's files are all on stable
  // storage: readers take a revision only from refs/main.
  auto entries = list_dir(staging);
  if (!entries) return std::unexpected(OriginCopyError::io(entries.error()));
  std::vector<fs::path> touched;
  for (const auto& entry : *entries) {
    const fs::path name = entry.filename();
    if (name == "refs") continue;
    if (auto ok = merge_entry(entry, destination / name, name, false, touched); !ok) return ok;
  }
  if (auto ok = sync_touched(touched); !ok) return ok;
  const fs::path refs = staging / "refs";
  std::error_code ec;
  if (fs::exists(fs::symlink_status(refs, ec))) {
    if (auto ok = merge_entry(refs, destination / "refs", "refs", true, touched); !ok) return ok;
    if (auto ok = sync_touched(touched); !ok) return ok;
  }
  // What is left is what the destination already held alike.
  fs::remove_all(staging, ec);
  if (auto ok = sync_path(destination, true); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  if (auto ok = sync_parent(destination); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

CopyResult copy_into_cache(const fs::path& source, const fs::path& destination, const CopyContext& context) {
  if (same_directory(source, destination)) return {};
  auto root = copy_root(source);
  if (!root) return std::unexpected(root.error());
  const auto revision = read_repo_revision(source);
  if (!revision) return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  if (context.wanted_revision && *context.wanted_revision != *revision)
    return std::unexpected(other_revision(*revision, *context.wanted_revision));
  auto filter = RevisionFilter::of_repo(source, *revision);
  if (!filter) return std::unexpected(filter.error());
  if (auto ok = check_tree_links(*root, source, 0, std::numeric_limits<unsigned>::max()); !ok) return ok;
  auto dir = open_source_repo(source);
  if (!dir) return std::unexpected(dir.error());
  const fs::path staging = referenced_copy_staging_dir(destination);
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  if (auto ok = copy_tree_within(*root, *dir, staging, context, &*filter); !ok) return ok;
  if (auto ok = write_staged_ref(staging, *revision); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  if (auto ok = context.check(); !ok) return ok;
  return publish_staged_repo(staging, destination);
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

std::expected<std::uint64_t, OriginCopyError> staged_bytes_count(const fs::path& source, const fs::path& staging,
                                                                 unsigned depth) {
  if (depth > kRepoCopyMaxDepth) return std::unexpected(OriginCopyError::message(std::string(kSourceTreeTooDeepText)));
  auto entries = list_dir(source);
  if (!entries) return std::unexpected(OriginCopyError::io(entries.error()));
  std::uint64_t total = 0;
  for (const auto& entry : *entries) {
    const fs::path counterpart = staging / entry.filename();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
    struct stat other {};
    if (S_ISDIR(st.st_mode)) {
      if (::stat(counterpart.c_str(), &other) == 0 && S_ISDIR(other.st_mode)) {
        auto sub = staged_bytes_count(entry, counterpart, depth + 1);
        if (!sub) return sub;
        total = saturating_add(total, *sub);
      }
    } else if (S_ISREG(st.st_mode)) {
      // A link in the staging tree is replaced by the copy, so it counts nothing.
      if (::lstat(counterpart.c_str(), &other) == 0 && S_ISREG(other.st_mode)) {
        total = saturating_add(total, std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                                              static_cast<std::uint64_t>(other.st_size)));
      }
    }
  }
  return total;
}

asio::awaitable<CopyResult> copy_repo_between_hubs(fs::path source, fs::path destination,
                                                   std::shared_ptr<CopyProgressObserver> observer, CopyPacer pacer,
                                                   HubCopyTarget target) {
  if (same_directory(source, destination)) co_return CopyResult{};
  const auto revision = read_repo_revision(source);
  if (!revision) co_return std::unexpected(OriginCopyError::message(std::string(kNoValidRevisionText)));
  if (target.wanted_revision && *target.wanted_revision != *revision)
    co_return std::unexpected(other_revision(*revision, *target.wanted_revision));
  auto filter = RevisionFilter::of_repo(source, *revision);
  if (!filter) co_return std::unexpected(filter.error());
  auto root = copy_root(source);
  if (!root) co_return std::unexpected(root.error());
  auto source_dir = open_source_repo(source);
  if (!source_dir) co_return std::unexpected(source_dir.error());
  if (auto ok = check_tree_links(*root, source, 0, kRepoCopyMaxDepth); !ok) co_return std::unexpected(ok.error());
  const fs::path staging = repo_copy_staging_dir(destination, *revision);
  const fs::path identity = staging / kStagingRevisionFile;

  std::error_code ec;
  const bool staging_exists = fs::exists(fs::symlink_status(staging, ec));
  auto identity_text = util::read_file(identity, true);
  const bool matches = identity_text && util::trim(*identity_text) == *revision;
  if (staging_exists && !matches) {
    fs::remove_all(staging, ec);
    if (ec) co_return std::unexpected(OriginCopyError::context("reset stale staging dir failed", io_from(ec)));
    observer->on_copy_event(static_cast<std::uint8_t>(CopyEvent::StagingReset), 0);
  }
  fs::create_directories(staging, ec);
  if (ec) co_return std::unexpected(OriginCopyError::context("create staging dir failed", io_from(ec)));
  util::AtomicWriteOptions identity_options;
  identity_options.sync_dir = false;
  if (auto ok = util::write_file_atomic(identity, *revision, identity_options); !ok) {
    co_return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
  }
  auto staged = staged_bytes_count(source, staging, 0);
  if (!staged) co_return std::unexpected(staged.error());
  observer->on_copy_event(static_cast<std::uint8_t>(CopyEvent::AlreadyStaged), *staged);

  auto copy = copy_tree_into_primary_hub(std::move(*source_dir), staging, pacer, observer, 0,
                                         std::make_shared<const CopyRoot>(std::move(*root)),
                                         std::make_shared<const RevisionFilter>(std::move(*filter)));
  auto copied = co_await std::move(copy);
  if (!copied) co_return copied;
  if (auto ok = write_staged_ref(staging, *revision); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));

  if (::unlink(identity.c_str()) != 0) {
    co_return std::unexpected(OriginCopyError::context("remove staging identity failed", util::IoError::last()));
  }
  if (auto ok = sync_path(staging, true); !ok) co_return std::unexpected(OriginCopyError::io(ok.error()));

  // A destination that holds this revision is left as it is; one that holds
  // another keeps it, and gets this one beside it only where the caller
  // allows; nothing of it is ever removed here.
  if (repo_snapshot_complete(destination)) {
    const auto held = read_repo_revision(destination);
    if (held == revision) {
      fs::remove_all(staging, ec);
      co_return CopyResult{};
    }
    if (!target.beside_other_revision)
      co_return std::unexpected(OriginCopyError::publish_conflict(held.value_or("unknown")));
  }
  co_return publish_staged_repo(staging, destination);
}

}  // namespace tlvn::cache
