#include "cache/repo_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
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

// copy_tree inside one source repository, whose links it checks; with a
// filter, only the entries it keeps.
CopyResult copy_tree_within(const CopyRoot& root, const SourceDir& source, const util::DirFd& destination,
                            const CopyContext& context, const RevisionFilter* filter);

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
  // The copy is the node's own: nobody but the node may write it, whatever
  // the source let others do.
  if (::fchmod(out.get(), mode & 0755) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  if (::fsync(out.get()) != 0) return std::unexpected(OriginCopyError::io(util::IoError::last()));
  return {};
}

// Whether the open source file may become a file of the copy by a hard
// link: only one of the node's uid that neither its group nor others may
// write. Another user's inode would stay theirs to rewrite in place inside
// the node's copy; such a file is copied, by the kernel's copy where the
// filesystem shares extents.
bool linkable_as_own(const util::UniqueFd& in) {
  struct stat st {};
  return ::fstat(in.get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Both paths reach one folder (an origin configured over the primary cache,
// say): the copy then has nothing to do. Compared by the identity of the
// folders opened, links followed: the verdict only ever skips a copy, and a
// copy that goes ahead reads and writes through the door alone.
bool same_directory(const util::DirFd& a, const fs::path& b) {
  const auto db = util::DirFd::open_trusted(b);
  if (!db) return false;
  const auto sa = a.stat();
  const auto sb = db->stat();
  return sa && sb && sa->st_dev == sb->st_dev && sa->st_ino == sb->st_ino;
}

bool same_directory(const fs::path& a, const fs::path& b) {
  const auto da = util::DirFd::open_trusted(a);
  return da && same_directory(*da, b);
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
      if (linkable_as_own(*in) && link_open_file(in->get(), destination, entry.name)) {
        if (auto ok = context.check(static_cast<std::uint64_t>(entry.st.st_size)); !ok) return ok;
      } else if (auto ok = copy_file_bytes(*in, destination, entry.name, entry.st.st_mode, context); !ok) {
        return ok;
      }
    }
  }
  if (auto ok = destination.sync(); !ok) return std::unexpected(OriginCopyError::io(ok.error()));
  return {};
}

// The staging folder of a copy at `name` of `hub` (a name just cleared),
// held and marked the node's before it takes the name: made under a removal
// name of its own, shared-locked (a sweep of partial own copies never takes
// the folder of a copy at work), its identity written, then renamed into
// place. A copy stopped on the way leaves a folder under a removal name,
// never an unmarked one at the staging name that no sweep can prove the
// node's and every later copy of the model would stop at; a copy that fails
// on the way removes the folder it made, by its identity.
std::expected<util::DirFd, OriginCopyError> make_marked_staging(const util::DirFd& hub, const std::string& name,
                                                                const std::string& revision) {
  // A sweep may take a fresh folder between its making and its lock: the
  // next round makes another under a new name.
  constexpr int kRounds = 3;
  util::IoError last = util::IoError::from_errno(EWOULDBLOCK);
  for (int round = 0; round < kRounds; ++round) {
    const std::string fresh = removal_reserved_name();
    auto made = hub.make_new_private_dir(fresh);
    if (!made) return std::unexpected(OriginCopyError::context("create staging dir failed", made.error()));
    if (::flock(made->get(), LOCK_SH | LOCK_NB) != 0) {
      last = util::IoError::last();
      remove_made(hub, fresh, *made);
      continue;
    }
    const auto held = made->stat();
    const auto there = hub.stat_at(fresh);
    if (!held || !there || !S_ISDIR(there->st_mode) || identity_of(*there) != identity_of(*held)) {
      last = util::IoError::from_errno(ESTALE);
      continue;
    }
    if (auto ok = mark_staging(*made, revision); !ok) {
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("write staging identity failed", ok.error()));
    }
    if (auto moved = rename_held_folder(hub, fresh, *made, hub, name); !moved) {
      remove_made(hub, fresh, *made);
      return std::unexpected(OriginCopyError::context("create staging dir failed", moved.error()));
    }
    return std::move(*made);
  }
  return std::unexpected(OriginCopyError::context("hold staging dir failed", last));
}

}  // namespace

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
  auto staging = make_marked_staging(*hub, staging_name, *revision);
  if (!staging) return std::unexpected(staging.error());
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
  if (target.source_repo ? same_directory(*target.source_repo, destination) : same_directory(source, destination))
    co_return CopyResult{};
  auto repo = target.source_repo ? std::expected<std::shared_ptr<const util::DirFd>, OriginCopyError>(target.source_repo)
                                 : open_source_repo(source);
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
