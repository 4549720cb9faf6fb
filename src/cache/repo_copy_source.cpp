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
#include "cache/repo_copy_parts.hpp"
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
using namespace repo_copy_detail;

namespace {

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

OriginCopyError source_changed(const SourceDir& dir, const std::string& name) {
  return OriginCopyError::message(
      fmt::format("source entry \"{}\" changed while it was copied", (dir.relative / name).string()));
}

}  // namespace

namespace repo_copy_detail {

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

std::expected<std::string, util::IoError> link_text_at(const util::DirFd& dir, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
  if (n < 0) return std::unexpected(util::IoError::last());
  text.resize(static_cast<std::size_t>(n));
  return text;
}

}  // namespace repo_copy_detail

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

}  // namespace tlvn::cache
