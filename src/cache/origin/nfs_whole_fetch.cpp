#include "cache/origin/nfs_whole_fetch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>
#include <set>
#include <variant>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/failure_class.hpp"
#include "cache/hub_layout.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_repo_tree.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nfs::OriginTransferError;

namespace {

constexpr log::Logger kWholeFetchLog{"tolvane_worker::staging::origin_whole_fetch"};

using WholeResult = std::expected<void, OriginTransferError>;

OriginTransferError disk_failure(std::string_view what, const util::IoError& error) {
  return OriginTransferError::local(std::string(what) + error.display());
}
OriginTransferError disk_failure(std::string_view what, int err) {
  return disk_failure(what, util::IoError::from_errno(err));
}

void emit(const std::shared_ptr<CopyProgressObserver>& observer, CopyEvent event, std::uint64_t bytes) {
  if (observer) observer->on_copy_event(static_cast<std::uint8_t>(event), bytes);
}

bool cancelled(const NfsWholeFetch& request) { return request.cancelled && request.cancelled(); }

OriginTransferError cancelled_error(const NfsWholeFetch& request) {
  return OriginTransferError::copy(request.cancelled_text, std::nullopt);
}

// The entries of the listing that belong to `revision`: its snapshot, the
// blobs its links name, the rest of the repository but refs/ (the fetch
// writes refs/main itself) and the other snapshots.
nfs::OriginRepoTree revision_tree(const nfs::OriginRepoTree& tree, const std::string& revision) {
  std::set<std::string> blobs;
  const fs::path snapshot = fs::path("snapshots") / revision;
  for (const auto& link : tree.links) {
    const fs::path path(link.path);
    auto [mismatch, rest] = std::mismatch(snapshot.begin(), snapshot.end(), path.begin(), path.end());
    if (mismatch != snapshot.end()) continue;
    if (auto blob = RevisionFilter::blob_of_link(path, link.target)) blobs.insert(std::move(*blob));
  }
  const RevisionFilter filter(revision, std::move(blobs));
  nfs::OriginRepoTree kept;
  for (const auto& dir : tree.dirs)
    if (filter.keeps(dir)) kept.dirs.push_back(dir);
  for (const auto& file : tree.files)
    if (filter.keeps(file.path)) kept.files.push_back(file);
  for (const auto& link : tree.links)
    if (filter.keeps(link.path)) kept.links.push_back(link);
  return kept;
}

// The staged length of a regular file `rel` of the staging directory,
// reached below it without a link; none for anything else or nothing.
std::optional<std::uint64_t> staged_file(const util::DirFd& staging, const std::string& rel) {
  const auto st = staging.stat_at(rel);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}
std::uint64_t staged_length(const util::DirFd& staging, const std::string& rel) {
  return staged_file(staging, rel).value_or(0);
}

// The staging directory of this revision with its identity and the tree's
// directories, in a directory only the node may write (so that nothing in
// it is anyone else's): a staging directory of another revision, or not the
// node's own, is removed first. Answers it, open, and whether one was removed.
struct PreparedStaging {
  std::shared_ptr<const util::DirFd> dir;
  bool reset = false;
};
struct PrepareStaging {
  std::shared_ptr<const util::DirFd> hub;
  std::string staging_name;
  std::string revision;
  std::vector<std::string> dirs;
  std::expected<PreparedStaging, OriginTransferError> operator()() const {
    bool reset = false;
    // Kept when the node's own of this revision (bound identity); the node's
    // own of another revision, or a link, goes by identity; anything else at
    // the name (another user's folder renamed there) stays, and the fetch
    // fails saying so.
    const LeftoverRule rule{.mark_name = std::string(kStagingRevisionFile)};
    auto look = look_at_leftover(*hub, staging_name, rule);
    if (!look) return std::unexpected(disk_failure("reset stale staging dir: ", look.error()));
    const bool held = look->kind == Leftover::Kind::Own && look->payload == revision;
    if (look->kind != Leftover::Kind::Absent && !held) {
      if (auto removed = clear_leftover(*hub, staging_name, *look); !removed)
        return std::unexpected(disk_failure("reset stale staging dir: ", removed.error()));
      reset = true;
    }
    // The very folder found to be the node's, or a new one made by this call
    // at the name just cleared: never one swapped in since.
    auto made = held ? open_repo_as(*hub, staging_name, look->identity) : hub->make_new_private_dir(staging_name);
    if (!made) return std::unexpected(disk_failure("create staging dir: ", made.error()));
    const auto st = made->stat();
    if (!st) return std::unexpected(disk_failure("create staging dir: ", st.error()));
    if (auto written = write_staged_file(*made, std::string(kStagingRevisionFile),
                                         bound_mark_text(revision, identity_of(*st)));
        !written) {
      return std::unexpected(disk_failure("write staging identity: ", written.error()));
    }
    for (const auto& dir : dirs) {
      if (dir.empty()) continue;
      if (auto below = made->make_dirs(dir); !below) return std::unexpected(disk_failure("create dir: ", below.error()));
    }
    return PreparedStaging{std::make_shared<const util::DirFd>(std::move(*made)), reset};
  }
};

struct StagedBytes {
  std::shared_ptr<const util::DirFd> staging;
  std::vector<nfs::OriginTreeFile> files;
  std::uint64_t operator()() const {
    std::uint64_t sum = 0;
    for (const auto& f : files) sum += std::min(staged_length(*staging, f.path), f.size);
    return sum;
  }
};

// Where one file's copy starts: its staged length, after an oversized
// partial has been removed; none when no regular file stands there yet.
struct StagedStart {
  std::shared_ptr<const util::DirFd> staging;
  std::string rel;
  std::uint64_t size = 0;
  struct Start {
    std::optional<std::uint64_t> have;
    bool restarted = false;
  };
  std::expected<Start, OriginTransferError> operator()() const {
    const auto have = staged_file(*staging, rel);
    if (!have || *have <= size) return Start{have, false};
    // Removed from its own folder, reached without a link: a link planted on
    // the way never takes the removal elsewhere.
    const auto [parent_rel, name] = util::split_rel(rel);
    auto parent = staging->open_dir(parent_rel);
    if (!parent) return std::unexpected(disk_failure("reset oversized partial: ", parent.error()));
    if (auto removed = parent->unlink_file(name); !removed && removed.error().raw_os_error() != ENOENT)
      return std::unexpected(disk_failure("reset oversized partial: ", removed.error()));
    return Start{std::nullopt, true};
  }
};

struct OpenPartial {
  fs::path path;
  bool truncate = false;
  std::expected<std::shared_ptr<util::UniqueFd>, OriginTransferError> operator()() const {
    auto opened = open_staging_file(path, truncate);
    if (!opened) return std::unexpected(disk_failure("open file: ", opened.error()));
    return std::make_shared<util::UniqueFd>(*opened);
  }
};

struct WriteAt {
  std::shared_ptr<util::UniqueFd> fd;
  std::shared_ptr<std::vector<char>> data;
  std::uint64_t offset = 0;
  WholeResult operator()() const {
    std::size_t done = 0;
    while (done < data->size()) {
      const ssize_t n =
          ::pwrite(fd->get(), data->data() + done, data->size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(disk_failure("write file: ", errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
};

struct SyncFile {
  std::shared_ptr<util::UniqueFd> fd;  // none: opened by path, without following a link
  fs::path path;
  WholeResult operator()() const {
    if (fd) {
      if (::fsync(fd->get()) != 0) return std::unexpected(disk_failure("flush file: ", errno));
      return {};
    }
    if (auto synced = sync_path(path, false); !synced)
      return std::unexpected(disk_failure("flush file: ", synced.error()));
    return {};
  }
};

// The links, the refs/main, the identity gone, and the flush of every directory made.
struct FinishStaging {
  std::shared_ptr<const util::DirFd> dir;
  std::string revision;
  std::vector<std::string> dirs;
  std::vector<nfs::OriginTreeLink> links;
  WholeResult operator()() const {
    // Each link is made in its own folder, reached below the staging
    // directory without following one: a link made earlier (its target is the
    // origin's to choose) is never walked through.
    for (const auto& link : links) {
      const auto [parent_rel, name] = util::split_rel(link.path);
      auto parent = dir->open_dir(parent_rel);
      if (!parent) return std::unexpected(disk_failure("recreate symlink: ", parent.error()));
      if (parent->stat_at(name)) {
        // remove_tree never follows a link below the entry.
        if (auto removed = parent->remove_tree(name); !removed)
          return std::unexpected(disk_failure("recreate symlink: ", removed.error()));
      }
      const std::string name_text(name);
      if (::symlinkat(link.target.c_str(), parent->get(), name_text.c_str()) != 0)
        return std::unexpected(disk_failure("recreate symlink: ", errno));
    }
    if (auto written = write_staged_ref(*dir, revision); !written)
      return std::unexpected(disk_failure("write refs/main: ", written.error()));
    for (auto below = dirs.rbegin(); below != dirs.rend(); ++below) {
      if (below->empty()) continue;
      auto opened = dir->open_dir(*below);
      if (!opened) return std::unexpected(disk_failure("flush dir: ", opened.error()));
      if (auto synced = opened->sync(); !synced) return std::unexpected(disk_failure("flush dir: ", synced.error()));
    }
    if (auto synced = dir->sync(); !synced) return std::unexpected(disk_failure("flush dir: ", synced.error()));
    return {};
  }
};

// The staged revision in place: the whole staging directory when nothing
// stands under the repository's name, else joined to what is there.
struct PublishStaged {
  std::shared_ptr<const util::DirFd> hub;
  std::string staging_name;
  std::shared_ptr<const util::DirFd> staging;
  std::string name;
  WholeResult operator()() const {
    auto published = publish_staged_repo(*hub, staging_name, *staging, name);
    if (published) return {};
    const auto failure_class = published.error().failure_class();
    if (failure_class == kNoFailureClass) return std::unexpected(OriginTransferError::copy(published.error().display(), std::nullopt));
    return std::unexpected(OriginTransferError::local(published.error().display()));
  }
};

struct Listed {
  std::string revision;
  nfs::OriginRepoTree tree;
};

asio::awaitable<std::expected<Listed, OriginTransferError>> list_in_session(nfs::NfsOriginSession& session,
                                                                            std::string repo_dir_name) {
  auto origin_failure = [](std::string text) { return std::unexpected(OriginTransferError::origin(std::move(text))); };
  auto finding_hub = nfs::nfs_lookup_optional(session, session.root(), std::string(kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (!hub) co_return origin_failure(hub.error());
  if (!*hub) co_return origin_failure("nfs origin: hub dir not found");
  auto finding_repo = nfs::nfs_lookup_optional(session, **hub, repo_dir_name);
  auto repo = co_await std::move(finding_repo);
  if (!repo) co_return origin_failure(repo.error());
  if (!*repo) co_return origin_failure("nfs origin: repo " + repo_dir_name + " not found");
  auto reading = nfs::nfs_read_repo_revision(session, **repo);
  auto revision = co_await std::move(reading);
  if (!revision) co_return origin_failure(revision.error());
  if (!*revision) co_return origin_failure("nfs origin: repo " + repo_dir_name + " has no valid revision");
  Listed listed;
  listed.revision = std::move(**revision);
  auto listing = nfs::list_origin_repo_tree(session, **repo, "", &listed.tree, 0);
  auto done = co_await std::move(listing);
  if (!done) co_return origin_failure(done.error());
  co_return listed;
}

struct FileJobs {
  const NfsWholeFetch* request = nullptr;
  std::shared_ptr<const util::DirFd> staging_dir;
  fs::path staging;
  const std::vector<nfs::OriginTreeFile>* files = nullptr;
  std::size_t next = 0;
  std::optional<OriginTransferError> failure;
};

// The remainder below the striped size: READs of the session's size, each
// paced and written before the next is asked for.
asio::awaitable<WholeResult> read_sequential(const NfsWholeFetch& request, fs::path path, nfs::FileHandle handle,
                                             std::uint64_t have, std::uint64_t size) {
  auto opening = spawn_blocking(OpenPartial{path, have == 0});
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  const auto fd = *opened;
  if (have >= size) {
    // An empty file: made, with nothing to read.
    auto syncing = spawn_blocking(SyncFile{fd, {}});
    co_return co_await std::move(syncing);
  }
  auto session_opening = nfs::NfsOriginSession::open(request.origin, request.clock);
  auto session = co_await std::move(session_opening);
  if (!session) co_return std::unexpected(OriginTransferError::origin(session.error()));
  WholeResult outcome;
  for (std::uint64_t offset = have; offset < size && outcome;) {
    if (cancelled(request)) {
      outcome = std::unexpected(cancelled_error(request));
      break;
    }
    const std::uint64_t count = std::min<std::uint64_t>((*session)->read_size(), size - offset);
    auto reading = nfs::nfs_read_file_into(**session, handle, offset, count);
    auto piece = co_await std::move(reading);
    if (!piece) {
      outcome = std::unexpected(OriginTransferError::origin(piece.error()));
      break;
    }
    if (request.pacing) {
      auto pacing = request.pacing->acquire(count);
      co_await std::move(pacing);
    }
    auto writing = spawn_blocking(WriteAt{fd, std::make_shared<std::vector<char>>(std::move(*piece)), offset});
    outcome = co_await std::move(writing);
    if (outcome) emit(request.observer, CopyEvent::Copied, count);
    offset += count;
  }
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  if (!outcome) co_return outcome;
  auto syncing = spawn_blocking(SyncFile{fd, {}});
  co_return co_await std::move(syncing);
}

asio::awaitable<WholeResult> fetch_file(const NfsWholeFetch& request, std::shared_ptr<const util::DirFd> staging,
                                        fs::path path, nfs::OriginTreeFile file) {
  auto measuring = spawn_blocking(StagedStart{std::move(staging), file.path, file.size});
  auto start = co_await std::move(measuring);
  if (!start) co_return std::unexpected(start.error());
  if (start->restarted) emit(request.observer, CopyEvent::Restarted, file.size);
  const std::uint64_t have = start->have.value_or(0);
  if (start->have && have == file.size) {
    // Complete from an earlier attempt, which may have ended before its flush.
    auto syncing = spawn_blocking(SyncFile{nullptr, path});
    co_return co_await std::move(syncing);
  }
  if (file.size - have < nfs::kStripedReadThreshold) {
    auto reading = read_sequential(request, path, std::move(file.handle), have, file.size);
    co_return co_await std::move(reading);
  }
  if (have == 0) {
    // Only a regular file is truncated; a link in its place goes.
    auto opening = spawn_blocking(OpenPartial{path, true});
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::unexpected(opened.error());
  }
  auto observer = request.observer;
  nfs::NfsReadProgress progress = [observer](std::uint8_t kind, std::uint64_t bytes) {
    if (kind == nfs::kNfsBytesWritten) emit(observer, CopyEvent::Copied, bytes);
  };
  auto reading = nfs::read_file_striped(path, std::move(progress), have, file.size, request.pacing, request.origin,
                                        std::move(file.handle), request.clock);
  if (request.wait_cancelled) {
    // A large file is many reads: a cancel ends them where they stand.
    using namespace asio::experimental::awaitable_operators;
    auto waiting = request.wait_cancelled();
    auto racing = std::move(reading) || std::move(waiting);
    auto raced = co_await std::move(racing);
    if (raced.index() == 1) co_return std::unexpected(cancelled_error(request));
    auto& read = std::get<0>(raced);
    if (!read) co_return std::unexpected(OriginTransferError::origin(read.error()));
  } else {
    auto read = co_await std::move(reading);
    if (!read) co_return std::unexpected(OriginTransferError::origin(read.error()));
  }
  auto syncing = spawn_blocking(SyncFile{nullptr, path});
  co_return co_await std::move(syncing);
}

// One of the three lanes: takes the next file in tree order until none is
// left or a lane has failed.
asio::awaitable<void> file_lane(std::shared_ptr<FileJobs> jobs) {
  while (!jobs->failure && jobs->next < jobs->files->size()) {
    if (cancelled(*jobs->request)) {
      jobs->failure = cancelled_error(*jobs->request);
      break;
    }
    const auto& file = (*jobs->files)[jobs->next++];
    auto fetching = fetch_file(*jobs->request, jobs->staging_dir, jobs->staging / file.path, file);
    auto fetched = co_await std::move(fetching);
    if (!fetched && !jobs->failure) jobs->failure = std::move(fetched.error());
  }
}

// `final` is set for a failure another attempt cannot mend (a cancel, another revision).
asio::awaitable<WholeResult> fetch_attempt(const NfsWholeFetch& request, bool& final) {
  const std::string repo_dir_name = hf_repo_dir_name(request.repo_id);
  auto opening = nfs::NfsOriginSession::open(request.origin, request.clock);
  auto session = co_await std::move(opening);
  if (!session) co_return std::unexpected(OriginTransferError::origin(session.error()));
  auto listing = list_in_session(**session, repo_dir_name);
  auto listed = co_await std::move(listing);
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  if (!listed) co_return std::unexpected(listed.error());
  if (request.wanted_revision && *request.wanted_revision != listed->revision) {
    final = true;
    co_return std::unexpected(OriginTransferError::origin("nfs origin: repo " + repo_dir_name + " holds revision " +
                                                          listed->revision + ", not the requested " +
                                                          *request.wanted_revision));
  }
  listed->tree = revision_tree(listed->tree, listed->revision);
  if (cancelled(request)) {
    final = true;
    co_return std::unexpected(cancelled_error(request));
  }

  // The primary root as configured, its hub never through a link.
  auto hub = open_hub_dir(request.repo_dir.parent_path());
  if (!hub) co_return std::unexpected(disk_failure("open hub: ", hub.error()));
  const auto hub_dir = std::make_shared<const util::DirFd>(std::move(*hub));
  const std::string staging_name = request.repo_dir.filename().string() + std::string(kStagingSuffix);
  auto preparing = spawn_blocking(PrepareStaging{hub_dir, staging_name, listed->revision, listed->tree.dirs});
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(prepared.error());
  if (prepared->reset) emit(request.observer, CopyEvent::StagingReset, 0);
  // Every path below reaches the staging directory through its descriptor.
  const auto staging_dir = prepared->dir;
  const fs::path staging = staging_dir->fd_path();
  auto counting = spawn_blocking(StagedBytes{staging_dir, listed->tree.files});
  const std::uint64_t already = co_await std::move(counting);
  emit(request.observer, CopyEvent::AlreadyStaged, already);

  using namespace asio::experimental::awaitable_operators;
  auto jobs = std::make_shared<FileJobs>();
  jobs->request = &request;
  jobs->staging_dir = staging_dir;
  jobs->staging = staging;
  jobs->files = &listed->tree.files;
  static_assert(kNfsWholeFetchFilesAtOnce == 3);
  auto lanes = file_lane(jobs) && file_lane(jobs) && file_lane(jobs);
  co_await std::move(lanes);
  if (jobs->failure) {
    final = cancelled(request);
    co_return std::unexpected(std::move(*jobs->failure));
  }

  auto finishing =
      spawn_blocking(FinishStaging{staging_dir, listed->revision, listed->tree.dirs, listed->tree.links});
  auto finished = co_await std::move(finishing);
  if (!finished) co_return finished;
  auto publishing =
      spawn_blocking(PublishStaged{hub_dir, staging_name, staging_dir, request.repo_dir.filename().string()});
  auto published = co_await std::move(publishing);
  if (!published) final = published.error().kind() != OriginTransferError::Kind::Local;
  co_return published;
}

}  // namespace

asio::awaitable<std::expected<void, OriginTransferError>> fetch_nfs_repo_whole(NfsWholeFetch request) {
  std::optional<OriginTransferError> last;
  for (std::uint32_t attempt = 1; attempt <= kNfsWholeFetchAttempts; ++attempt) {
    if (last) {
      kWholeFetchLog.warn("nfs origin: whole-repo fetch interrupted; resuming from the partial staging dir",
                          {{"attempt", attempt}, {"error", last->display()}});
      auto pause = request.clock->sleep(kNfsWholeFetchPause);
      co_await std::move(pause);
    }
    bool final = false;
    auto trying = fetch_attempt(request, final);
    auto tried = co_await std::move(trying);
    if (tried || final) co_return tried;
    last = std::move(tried.error());
  }
  // The last attempt's kind keeps its failure class.
  const std::string text = "nfs origin: whole-repo fetch failed after " + std::to_string(kNfsWholeFetchAttempts) +
                           " attempts: " + last->display();
  co_return std::unexpected(last->kind() == OriginTransferError::Kind::Local ? OriginTransferError::local(text)
                                                                             : OriginTransferError::origin(text));
}

}  // namespace tlvn::cache
