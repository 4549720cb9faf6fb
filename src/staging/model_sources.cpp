/*
 * Brings a model repository into the node's hub cache by one of three routes: a copy from another
 * cache on disk, a copy from the shared origin, or a plan that fetches file by file from peers,
 * the origin or upstream. Each route opens an activity, makes its checks, claims disk space before
 * it writes, and ends with a source label or a StageFailure. The claim is also put in
 * stage.reservations. The plan route works in a private staging folder that it holds throughout,
 * and publishes to the snapshot only after all its fetches have succeeded.
 */
#include "staging/model_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <limits>
#include <set>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/plan_staging_sweep.hpp"
#include "cache/publication.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "staging/origin_whole_fetch.hpp"
#include "staging/stage_activity.hpp"
#include "transfer/fetch/planned_fetch.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPlanDetail = "transferring from LAN sources";
constexpr std::string_view kReferencedDetail = "linking from referenced cache";
constexpr std::string_view kSharedCopyDetail = "copying from shared cache";
constexpr std::size_t kPlanFetchesAtOnce = 3;

// Stops at the largest value instead of wrapping. With 8-bit numbers, 250 + 10 would give 255, not
// 4. Sizes come from the plan, and a wrapped sum would make a huge plan look small to the disk
// reservation.
std::uint64_t saturating_sum(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

bool is_hex_of(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string_view algorithm_name(ModelFileIntegrity::Algorithm a) {
  return a == ModelFileIntegrity::Algorithm::Sha256 ? "sha256" : "git-blob-sha1";
}

StageFailure plain_failure(std::string text) { return StageFailure{std::move(text), transfer::kNoClass}; }

// A whole-repository copy replaces what stands at REPO: never a directory
// the node does not own (a user's own download under HF_HOME). One look at
// the repository, answered from descriptors; blocking (it reads the marker).
bool replaces_unowned(const fs::path& repo_dir) {
  // A repository that does not exist yet counts as replaceable, so a first copy goes ahead.
  const cache::RepoState state = cache::inspect_repository(repo_dir);
  return state.present && !state.owned;
}
// The same, on the blocking pool: the look reads the hub, which an event-loop
// thread must never wait on.
asio::awaitable<bool> replaces_unowned_off_loop(fs::path repo_dir) {
  // The lambda owns its copy of the path, because it runs on another thread while this coroutine
  // is suspended.
  auto look = spawn_blocking([repo_dir = std::move(repo_dir)] { return replaces_unowned(repo_dir); });
  co_return co_await std::move(look);
}
constexpr std::string_view kUnownedText = "refusing to write into a model cache not owned by Tolvane";

constexpr std::string_view kPlanRevisionText = "source plan revision must be a 40- or 64-character hexadecimal value";
// The longest name a directory entry may have (NAME_MAX).
constexpr std::size_t kMaxPathComponent = 255;

// A canonical relative path whose every component can name a file: a longer
// component could never be in the snapshot, nor be fetched into it.
std::expected<void, std::string> check_planned_path(std::string_view rel_path) {
  auto checked = cache::validate_canonical_relative_path(rel_path, "source plan file path");
  if (!checked) return checked;
  // Measures each component between slashes. For "a/bc" the first pass finds the slash at 1 and
  // measures 1; the second finds none, takes the end at 4 and measures 2; start is then 5 and the
  // loop ends.
  for (std::size_t start = 0; start <= rel_path.size();) {
    // find returns npos after the last slash; min turns that into the end of the text so the last
    // component is measured too.
    const auto slash = std::min(rel_path.find('/', start), rel_path.size());
    if (slash - start > kMaxPathComponent) {
      return std::unexpected(std::string("invalid source plan file path: expected a canonical relative path"));
    }
    start = slash + 1;
  }
  return {};
}

// The plan's checks, in order; the first failure's text.
std::optional<std::string> validate_plan(const ModelRef& model, const std::vector<ModelSourcePlanFile>& files) {
  // Later steps lean on these checks: stage_from_source_plan dereferences the revision without
  // looking again, and the paths are joined onto the staging folder and the snapshot.
  const auto revision = model_revision_of(model);
  if (!revision) return "a per-file source plan requires an exact model revision";
  if (files.empty()) return "source plan contains no files";
  if (!transfer::is_hex_revision(*revision)) return std::string(kPlanRevisionText);
  std::set<std::string> seen;
  for (const auto& f : files) {
    if (auto ok = check_planned_path(f.rel_path); !ok) return ok.error();
    // Two entries for one path would have two fetches writing the same staging file at the same
    // time.
    if (!seen.insert(f.rel_path).second) return "source plan repeats file " + f.rel_path;
    if (f.sources.empty()) return "source plan file " + f.rel_path + " has no sources";
    // A SHA-256 digest has 32 bytes, hence 64 digits; a SHA-1 digest has 20 bytes, hence 40.
    const std::size_t digits = f.integrity.algorithm == ModelFileIntegrity::Algorithm::Sha256 ? 64 : 40;
    if (!is_hex_of(f.integrity.digest, digits)) {
      return "source plan file " + f.rel_path + " has an invalid " +
             std::string(algorithm_name(f.integrity.algorithm)) + " digest";
    }
  }
  return std::nullopt;
}

// Feeds the copy's events into the activity's one unit of work.
class ActivityCopyObserver : public cache::CopyProgressObserver {
 public:
  explicit ActivityCopyObserver(TransferProgressHandle handle) : handle_(std::move(handle)) {}
  // The empty name is the key of the single entry that copy_from_shared_origin opens for the whole
  // repository, so all four kinds of event change the same counters. TakeBack removes bytes
  // counted earlier, for a file that is copied again. A kind outside the four changes nothing.
  void on_copy_event(std::uint8_t kind, std::uint64_t bytes) override {
    switch (static_cast<cache::CopyEvent>(kind)) {
      case cache::CopyEvent::AlreadyStaged:
        track_resumed_transfer(handle_, "", "shared", TransferBytesMode::Resume, bytes);
        break;
      case cache::CopyEvent::Copied:
        track_resumed_transfer(handle_, "", "shared", TransferBytesMode::Add, bytes);
        break;
      case cache::CopyEvent::Restarted:
        track_resumed_transfer(handle_, "", "shared", TransferBytesMode::TakeBack, bytes);
        break;
      case cache::CopyEvent::StagingReset:
        track_resumed_transfer(handle_, "", "shared", TransferBytesMode::Reset, 0);
        break;
    }
  }

 private:
  TransferProgressHandle handle_;
};

StageFailure copy_failure(const cache::OriginCopyError& error) {
  return StageFailure{error.display(), error.failure_class()};
}

// Stops the plan's transfers when the staging goes away before they end.
struct PlanAbandonGuard {
  // Shares the flag with the fetch context, so it is still valid whichever of the two goes first.
  // The destructor sets it on every way out of the stage, including an early return or the
  // destruction of a suspended coroutine; after a success no fetch is left to notice.
  std::shared_ptr<std::atomic<bool>> flag;
  ~PlanAbandonGuard() { flag->store(true); }
};

using FetchOutcome = std::expected<transfer::FetchedFile, transfer::PeerFetchError>;
using FetchDoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, FetchOutcome)>;

// Turns an exception into an ordinary transfer error, so that run_plan_fetches receives it as an
// outcome and treats it like any other failed fetch. The file is taken by value, since the fetch
// runs as its own coroutine.
asio::awaitable<FetchOutcome> guarded_fetch(std::shared_ptr<const transfer::PlannedFetchContext> ctx,
                                            ModelSourcePlanFile file) {
  std::string failure;
  try {
    auto fetch = transfer::fetch_planned_file(ctx, std::move(file));
    co_return co_await std::move(fetch);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  co_return std::unexpected(transfer::PeerFetchError(transfer::PeerFetchError::Kind::Transfer, failure));
}

}  // namespace

fs::path SourceStageContext::hub_dir() const { return cache::join_hub_dir(root); }
fs::path SourceStageContext::repo_dir() const { return hub_dir() / cache::hf_repo_dir_name(repo_id); }

// An explicit revision wins over the manifest's root hash. With neither, validate_plan refuses the
// plan, while check_plan_paths passes over the revision and checks the paths alone.
std::optional<std::string> model_revision_of(const ModelRef& model) {
  if (model.revision) return model.revision;
  if (model.manifest) return model.manifest->root_sha256;
  return std::nullopt;
}

// A lighter check than validate_plan: it looks at the form of the revision and the paths, but not
// at duplicates, sources or digests, and it accepts an empty list.
std::optional<std::string> check_plan_paths(const ModelRef& model, const std::vector<ModelSourcePlanFile>& files) {
  if (const auto revision = model_revision_of(model); revision && !transfer::is_hex_revision(*revision)) {
    return std::string(kPlanRevisionText);
  }
  for (const auto& f : files) {
    if (auto ok = check_planned_path(f.rel_path); !ok) return ok.error();
  }
  return std::nullopt;
}

// The file's size, or nullopt when it is not there. A failure to open or inspect it is reported
// the same way, so callers treat a file they cannot look at as one still to be fetched.
std::optional<std::uint64_t> snapshot_file_size(const fs::path& repo_dir, const std::string& revision,
                                                const std::string& rel_path) {
  // Joined onto the repository, an absolute path or ".." would name a file
  // outside the snapshot: a revision or path the plan's rules refuse is not there.
  if (!cache::is_revision(revision) || !check_planned_path(rel_path)) return std::nullopt;
  // Reached below the repository without a link, the file itself a regular
  // file inside it, looked at through its own descriptor.
  const auto repo = cache::open_repo_dir(repo_dir);
  if (!repo) return std::nullopt;
  const std::string snapshot_in_repo = "snapshots/" + revision;
  const auto snapshot = cache::open_repo_snapshot(*repo, snapshot_in_repo);
  if (!snapshot) return std::nullopt;
  // O_NONBLOCK matters if the name turns out to be a FIFO: a plain open for reading would wait for
  // a writer. The regular-file test afterwards then turns it away.
  const auto file = cache::open_repo_snapshot_file(*repo, *snapshot, snapshot_in_repo, rel_path, O_RDONLY | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Compares size only, not the digest. An absent file yields nullopt, which differs from every
// planned size, so even a planned file of 0 bytes counts as missing until it exists. The index
// from lets a caller go on after an earlier hit.
std::optional<std::size_t> first_missing_plan_file(const std::vector<ModelSourcePlanFile>& files,
                                                   const fs::path& repo_dir, const std::string& revision,
                                                   std::size_t from) {
  for (std::size_t i = from; i < files.size(); ++i) {
    if (snapshot_file_size(repo_dir, revision, files[i].rel_path) != files[i].size_bytes) return i;
  }
  return std::nullopt;
}

// How many bytes of a staged file can be kept. A file fetched in chunks has a sidecar, and the
// parts' own counts are added up: 30 and 20 done give 50, whatever the file's length. Without a
// sidecar the length counts, capped at the plan, so 130 bytes of a planned 100 give 100.
std::uint64_t partial_file_progress(const fs::path& path, std::uint64_t planned_size) {
  if (auto sidecar = transfer::load_chunk_sidecar(path, planned_size)) {
    std::uint64_t done = 0;
    for (const auto& part : sidecar->parts) done = saturating_sum(done, part.done);
    return done;
  }
  return std::min(transfer::existing_file_length(path), planned_size);
}

// An unavailable registry has class 0 and the other reservation errors class 10. The two copy
// routes return this failure as it is; the plan route takes only its message and passes 10 itself.
StageFailure reservation_failure(const DiskReservationError& error) {
  return StageFailure{error.message(), static_cast<std::uint8_t>(
                                           error.kind() == DiskReservationError::Kind::RegistryUnavailable ? 0 : 10)};
}

// Supplies the text alone; the caller takes the class from the error itself.
std::string peer_source_failure_message(const transfer::PeerFetchError& error) {
  switch (error.kind()) {
    case transfer::PeerFetchError::Kind::NoOrigin:
      return "shared origin is unavailable";
    case transfer::PeerFetchError::Kind::Cancelled:
      return std::string(kTransferCancelledText);
    default:
      return error.display();
  }
}

// Only builds the path: nothing is created, opened or held. open_plan_staging_parent opens the
// folder one level above it.
fs::path plan_staging_dir(const fs::path& root, const std::string& repo_id, const std::string& revision) {
  return cache::join_hub_dir(root) / cache::kPlannedStagingDir / cache::hf_repo_dir_name(repo_id) / revision;
}

// The root and the hub may be shared with others, so only the levels below the hub are made
// private. The folder for the revision is left to cache::hold_plan_staging, which is given this
// parent.
std::expected<util::DirFd, util::IoError> open_plan_staging_parent(const fs::path& root, const std::string& repo_id) {
  auto opened_root = util::DirFd::open_trusted(root);
  if (!opened_root) return std::unexpected(opened_root.error());
  auto hub = opened_root->make_dirs(std::string(cache::kHubDir));
  if (!hub) return std::unexpected(hub.error());
  return hub->make_private_dirs(std::string(cache::kPlannedStagingDir) + "/" + cache::hf_repo_dir_name(repo_id));
}

// Copies a whole repository from another cache on this machine. Ownership is checked before the
// source is measured or space is claimed, so a refused copy costs little.
asio::awaitable<SourceLabel> copy_from_referenced_cache(SourceStageContext stage, fs::path referenced_repo) {
  const auto& ctx = *stage.module;
  begin_stage_activity(ctx, "staging_model", std::string(kReferencedDetail), stage.repo_id, "", stage.operation_id);
  auto unowned = replaces_unowned_off_loop(stage.repo_dir());
  if (co_await std::move(unowned)) co_return std::unexpected(plain_failure(std::string(kUnownedText)));
  // The referenced repository's walk is disk work of the blocking pool.
  auto sizing = spawn_blocking([referenced_repo] { return cache::repo_directory_size_bytes(referenced_repo); });
  const std::uint64_t size = co_await std::move(sizing);
  // On one filesystem the copy is hard links, which take no space: only the
  // floor is checked. Elsewhere the bytes are claimed and given back as they land.
  const auto source_key = resolve_reservation_path(referenced_repo);
  const auto hub_key = resolve_reservation_path(stage.hub_dir());
  // If either path cannot be resolved, the two count as different filesystems and the full size is
  // claimed.
  const bool linkable = source_key && hub_key && source_key->device == hub_key->device;
  auto reservation =
      reserve_disk_space(ctx.state->part<DiskReservationRegistry>(), stage.hub_dir(), linkable ? 0 : size);
  if (!reservation) co_return std::unexpected(reservation_failure(reservation.error()));
  // Held by shared pointer because this function and the stage's list both own it, while the
  // progress callback only watches it.
  const auto claim = std::make_shared<DiskReservation>(std::move(*reservation));
  stage.reservations->push_back(claim);

  std::optional<ActivityProgressHandle> activity;
  if (stage.operation_id) activity = new_model_activity_handle(ctx, stage.operation_id, stage.repo_id);
  std::optional<WorkPermit> permit;
  if (stage.operation) {
    // An operation that was already cancelled ends here, before anything is written. Otherwise the
    // permit is kept for the length of the copy.
    auto taken = check_transfer_cancelled(stage.operation);
    if (!taken) co_return std::unexpected(plain_failure(taken.error()));
    permit.emplace(std::move(*taken));
  }
  cache::CopyContext copy;
  // The callback captures op by value, so it keeps its own handle on the operation while the copy
  // asks about cancellation.
  if (auto op = stage.operation) copy.cancelled = [op] { return op->cancelled(); };
  copy.wanted_revision = stage.wanted_revision;
  // The weak pointer keeps the callback from prolonging the claim. Once the claim has been
  // released, lock gives null and the bytes are only reported to the activity.
  copy.add_progress = [activity, size, landed = std::weak_ptr<DiskReservation>(claim)](std::uint64_t bytes) {
    if (const auto held = landed.lock()) held->consume(bytes);
    if (activity) activity_add_progress(*activity, kReferencedDetail, bytes, size);
  };
  auto task = cache::copy_into_cache_task(std::move(referenced_repo), stage.repo_dir(), std::move(copy));
  auto copied = co_await std::move(task);
  // Given back as soon as the copy has ended, before the result is examined, so success and
  // failure both release it at the same point.
  permit.reset();
  if (!copied) co_return std::unexpected(copy_failure(copied.error()));
  co_return std::string("extra");
}

// Copies a whole repository from the shared origin. It needs both a backend and a snapshot
// listing: the listing supplies the revision and total size from which the remaining space is
// worked out.
asio::awaitable<SourceLabel> copy_from_shared_origin(SourceStageContext stage, cache::ModelOriginPtr origin,
                                                     std::optional<cache::OriginSnapshotListing> view) {
  const auto& ctx = *stage.module;
  begin_stage_activity(ctx, "staging_model", std::string(kSharedCopyDetail), stage.repo_id, "", stage.operation_id);
  if (!origin || !view) co_return std::unexpected(plain_failure("shared origin resolved without a backend"));
  auto unowned = replaces_unowned_off_loop(stage.repo_dir());
  if (co_await std::move(unowned)) co_return std::unexpected(plain_failure(std::string(kUnownedText)));
  // A copy resumed from an earlier attempt writes only what is missing.
  auto counting = origin->resumable_bytes(stage.repo_id, stage.repo_dir(), view->revision);
  const std::uint64_t staged = co_await std::move(counting);
  // The comparison keeps the subtraction from wrapping. With a total of 100, 70 staged bytes leave
  // 30 to claim, and 120 leave 0.
  const std::uint64_t remaining = staged < view->total_bytes ? view->total_bytes - staged : 0;
  auto reservation = reserve_disk_space(ctx.state->part<DiskReservationRegistry>(), stage.hub_dir(), remaining);
  if (!reservation) co_return std::unexpected(reservation_failure(reservation.error()));
  const auto claim = std::make_shared<DiskReservation>(std::move(*reservation));
  stage.reservations->push_back(claim);

  // The repository is tracked as one unit of work with the listing's total as its size, because
  // the copy reports bytes and not files.
  auto handle = new_transfer_progress_handle(ctx.node_id, ctx.outbound, ctx.clock, stage.repo_id,
                                             std::string(kSharedCopyDetail), stage.operation_id, view->total_bytes, 1);
  handle.claim = claim;
  {
    // The block ends the lock before the copy is awaited. A mutex held across a suspension could
    // be unlocked on another thread, or block the observer's own updates.
    std::lock_guard hold(*handle.mutex);
    activity_table_take_entry(*handle.table, "").size_bytes = view->total_bytes;
  }
  cache::OriginRepoCopy copy;
  copy.repo_id = stage.repo_id;
  copy.repo_dir = stage.repo_dir();
  copy.wanted_revision = stage.wanted_revision;
  copy.observer = std::make_shared<ActivityCopyObserver>(handle);
  // Without an operation both arguments are null, and the copy runs with no limiter or
  // cancellation from the stage.
  control_origin_copy(copy, stage.operation ? stage.operation->limiter : nullptr, stage.operation);
  auto copying = origin->copy_repo(std::move(copy), ctx.clock);
  auto copied = co_await std::move(copying);
  if (!copied) co_return std::unexpected(StageFailure{copied.error().message, copied.error().failure_class});
  // Reached only after a successful copy, so a failed one is not shown as done.
  activity_file_done(handle, "", "shared");
  co_return std::string("copy");
}

// Opens the origin from its root or NFS settings and hands over to the overload above, which
// refuses a null origin.
asio::awaitable<SourceLabel> copy_from_shared_origin(SourceStageContext stage, std::optional<fs::path> origin_root,
                                                     std::optional<cache::OriginSnapshotListing> view,
                                                     std::optional<NfsOrigin> nfs_origin) {
  auto copying =
      copy_from_shared_origin(std::move(stage), cache::open_model_origin(origin_root, nfs_origin), std::move(view));
  co_return co_await std::move(copying);
}

namespace {

// The planned files the snapshot does not hold with their planned size, by index.
std::vector<std::size_t> missing_plan_files(const std::vector<ModelSourcePlanFile>& files, const fs::path& repo_dir,
                                            const std::string& revision) {
  // Each search resumes just after the last hit, so each file is inspected once. If files 1 and 3
  // of four are missing, the searches start at 0, 2 and 4 and the result is {1, 3}.
  std::vector<std::size_t> missing;
  for (auto next = first_missing_plan_file(files, repo_dir, revision); next;
       next = first_missing_plan_file(files, repo_dir, revision, *next + 1)) {
    missing.push_back(*next);
  }
  return missing;
}

// What the staging folder already holds of each missing file, and what the
// plan still has to bring.
struct PlanBytes {
  // Indexed like the list of missing files, not like the plan: present[i] belongs to
  // files[missing[i]].
  std::vector<std::uint64_t> present;  // per missing file
  std::uint64_t remaining = 0;
  std::uint64_t total = 0;
};

// With missing files of 100 and 50 bytes, of which 40 and 50 are staged, remaining is 60 and total
// is 150. The stage reserves the first and shows the second as the activity's size.
PlanBytes plan_bytes(const std::vector<ModelSourcePlanFile>& files, const std::vector<std::size_t>& missing,
                     const fs::path& staging) {
  PlanBytes bytes;
  bytes.present.resize(missing.size());
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& f = files[missing[i]];
    bytes.present[i] = partial_file_progress(staging / f.rel_path, f.size_bytes);
    // The sum of a sidecar's parts is not capped at the planned size, so the comparison is needed
    // to keep the subtraction from wrapping.
    bytes.remaining =
        saturating_sum(bytes.remaining, f.size_bytes > bytes.present[i] ? f.size_bytes - bytes.present[i] : 0);
    bytes.total = saturating_sum(bytes.total, f.size_bytes);
  }
  return bytes;
}

// One grant store per serving node, from the first grant the plan gives it,
// found by each of the node's grants.
std::map<std::string, std::shared_ptr<transfer::PeerGrantStore>> plan_grant_stores(
    const std::vector<ModelSourcePlanFile>& files, const std::string& repo_id, const std::string& revision) {
  // Fetches look up a store by the grant in their source, while stores are created per node. If
  // one node gives grants g1 and g2, both keys lead to the same store, which starts with g1.
  std::map<std::string, std::shared_ptr<transfer::PeerGrantStore>> by_grant;
  std::map<std::string, std::shared_ptr<transfer::PeerGrantStore>> by_node;
  for (const auto& f : files) {
    for (const auto& s : f.sources) {
      const auto* peer = std::get_if<PeerSource>(&s);
      // Origin and upstream sources carry no peer grant, and a peer without a node id cannot be
      // assigned to a node, so none of these gets a store.
      if (peer == nullptr || !peer->source) continue;
      // A reference to the map's slot: empty the first time a node is seen, filled just below and
      // reused after that.
      auto& store = by_node[*peer->source];
      if (!store)
        store = std::make_shared<transfer::PeerGrantStore>(*peer->source, "models", repo_id, revision, peer->grant);
      // A grant seen again keeps the store it was first given.
      by_grant.try_emplace(peer->grant, store);
    }
  }
  return by_grant;
}

// The activity of the plan: one entry per missing file, with what is
// already there counted as resumed.
TransferProgressHandle plan_progress_handle(const link::ModuleContext& ctx, const SourceStageContext& stage,
                                            const std::vector<ModelSourcePlanFile>& files,
                                            const std::vector<std::size_t>& missing, const PlanBytes& bytes,
                                            std::shared_ptr<DiskReservation> claim) {
  auto handle = new_transfer_progress_handle(ctx.node_id, ctx.outbound, ctx.clock, stage.repo_id, std::nullopt,
                                             stage.operation_id, bytes.total, missing.size());
  handle.claim = std::move(claim);
  // Entries are filled under the table's lock, as in the other places that take entries from it.
  std::lock_guard hold(*handle.mutex);
  for (std::size_t i = 0; i < missing.size(); ++i) {
    const auto& f = files[missing[i]];
    auto& entry = activity_table_take_entry(*handle.table, f.rel_path);
    entry.size_bytes = f.size_bytes;
    entry.received_bytes = bytes.present[i];
    // Only files with staged bytes get a resumed share, so a fresh file does not list that label
    // with zero.
    if (bytes.present[i] > 0) entry.bytes_by_source[std::string(kResumedLabel)] = bytes.present[i];
  }
  return handle;
}

using SourceTally = std::map<transfer::SourceKind, std::uint64_t>;

// At most three fetches at once, in plan order; the first failure stops
// the others and ends the plan once they have let go of their files. The
// bytes each kind of source delivered, or that failure.
asio::awaitable<std::expected<SourceTally, transfer::PeerFetchError>> run_plan_fetches(
    std::shared_ptr<transfer::PlannedFetchContext> fetch_ctx, std::vector<ModelSourcePlanFile> queue) {
  std::shared_ptr<const transfer::PlannedFetchContext> shared_ctx = fetch_ctx;
  SourceTally tally;
  auto executor = co_await asio::this_coro::executor;
  // Each fetch sends one outcome, so a channel with room for the whole queue cannot be full. That
  // lets the completion handler use try_send, which does not wait. The handlers share ownership of
  // the channel, so a fetch that ends after this coroutine is gone still has somewhere to send.
  auto done = std::make_shared<FetchDoneChannel>(executor, queue.size() + 1);
  std::size_t started = 0;
  std::size_t running = 0;
  std::optional<transfer::PeerFetchError> first_failure;
  auto start_next = [&] {
    const auto& file = queue[started++];
    ++running;
    // guarded_fetch takes the file by value, so the running fetch does not depend on the queue.
    asio::co_spawn(executor, guarded_fetch(shared_ctx, file), [done](std::exception_ptr, FetchOutcome outcome) {
      (void)done->try_send(boost::system::error_code{}, std::move(outcome));
    });
  };
  while (started < queue.size() && running < kPlanFetchesAtOnce) start_next();
  // Waits for every started fetch, even after a failure, because the staging files must not be in
  // use when the caller goes on. With five files, three start; a first success starts the fourth;
  // if a failure comes next, the fifth is not started and the loop still receives the two that are
  // running.
  while (running > 0) {
    auto [ec, outcome] = co_await done->async_receive(use_tuple);
    --running;
    if (ec) break;
    if (!outcome) {
      // Only the first failure is kept: the flag set here makes the other fetches stop, and their
      // errors may be no more than a result of that.
      if (!first_failure) {
        first_failure = std::move(outcome.error());
        fetch_ctx->abandon->store(true);
      }
      continue;
    }
    // A fetch that names no kind of source is a success but adds nothing to the tally.
    if (outcome->kind) tally[*outcome->kind] = saturating_sum(tally[*outcome->kind], outcome->size);
    if (!first_failure && started < queue.size()) start_next();
  }
  if (first_failure) co_return std::unexpected(std::move(*first_failure));
  co_return tally;
}

// The label of the source that delivered the most bytes; upstream, then the
// origin, win a tie over a peer.
std::string served_label(SourceTally& tally) {
  transfer::SourceKind chosen = transfer::SourceKind::Peer;
  std::uint64_t best = tally[transfer::SourceKind::Peer];
  for (const auto kind : {transfer::SourceKind::Origin, transfer::SourceKind::Upstream}) {
    if (tally[kind] >= best) {
      best = tally[kind];
      chosen = kind;
    }
  }
  return std::string(transfer::source_kind_text(chosen));
}

// A per-plan staging folder held for its stage, and the folder above it.
struct HeldPlanStaging {
  // Publishing needs both descriptors, so they are returned together.
  util::DirFd parent;
  util::DirFd folder;
};

// How often, and how far apart, a stage tries again for a folder that a
// sweep is taking away: the sweep renames it at once under its lock.
constexpr int kPlanStagingHoldAttempts = 50;
// There is no pause before the first of the 50 attempts, so a stage waits 49 times 20 ms, about
// one second, before it gives up.
constexpr std::chrono::milliseconds kPlanStagingHoldRetry{20};

// EWOULDBLOCK is the answer of a non-blocking lock that another holder has; ESTALE and ENOENT say
// that the folder went away between steps. These pass with time, so they are tried again; other
// errors are not.
bool plan_staging_sweep_in_the_way(const util::IoError& error) {
  const int err = error.raw_os_error();
  return err == EWOULDBLOCK || err == ESTALE || err == ENOENT;
}

asio::awaitable<std::expected<HeldPlanStaging, util::IoError>> hold_plan_staging_folder(fs::path root,
                                                                                        std::string repo_id,
                                                                                        std::string revision,
                                                                                        ClockPtr clock) {
  std::optional<util::IoError> last;
  for (int attempt = 0; attempt < kPlanStagingHoldAttempts; ++attempt) {
    if (attempt > 0) {
      // A timer suspends only this coroutine, so the event loop goes on with other work during the
      // pause.
      asio::steady_timer pause(co_await asio::this_coro::executor, kPlanStagingHoldRetry);
      (void)co_await pause.async_wait(use_tuple);
    }
    // The parent is opened anew on each attempt instead of keeping a descriptor from before the
    // pause. If opening it fails, the stage gives up at once, whatever the error.
    auto parent = open_plan_staging_parent(root, repo_id);
    if (!parent) co_return std::unexpected(parent.error());
    auto folder = cache::hold_plan_staging(*parent, revision, clock->unix_millis());
    if (folder) co_return HeldPlanStaging{std::move(*parent), std::move(*folder)};
    if (!plan_staging_sweep_in_the_way(folder.error())) co_return std::unexpected(folder.error());
    last = folder.error();
  }
  // Dereferencing last is valid: the loop runs at least once, and an attempt that does not return
  // sets it.
  co_return std::unexpected(*last);
}

}  // namespace

// Stages just the missing files of an exact revision. The order matters: the plan is validated
// before its paths are used, the folder is held before its contents are counted, space is claimed
// before bytes arrive, and publishing waits for all fetches. The failures it returns carry the
// model's name in front of their text.
asio::awaitable<SourceLabel> stage_from_source_plan(SourceStageContext stage, SourcePlanInputs inputs) {
  const auto& ctx = *stage.module;
  begin_stage_activity(ctx, "staging_model", std::string(kPlanDetail), stage.repo_id, "", stage.operation_id);
  auto fail = [&stage](std::string text, std::uint8_t failure_class) {
    return std::unexpected(StageFailure{
        "Model \"" + stage.repo_id + "\" immutable source plan failed: " + std::move(text), failure_class});
  };
  if (auto invalid = validate_plan(inputs.model, inputs.files)) co_return fail(*invalid, transfer::kNoClass);
  const std::string revision = *model_revision_of(inputs.model);
  const fs::path repo_dir = stage.repo_dir();
  // An empty list is not a shortcut: the stage still holds the folder, starts no fetch and goes
  // through publishing with nothing to add.
  const std::vector<std::size_t> missing = missing_plan_files(inputs.files, repo_dir, revision);

  // A client given by the caller is used as it is; one is created only when there is none.
  auto client = inputs.client;
  if (!client) {
    auto built = transfer::PeerHttpClient::create();
    if (!built) co_return fail(built.error(), 8);
    client = *built;
  }

  // The staging folder is the node's alone (0700, its own uid at every
  // step, reached without links) even in a hub others can write, and every
  // fetch reaches it through its descriptor: nobody can plant a link in it,
  // or swap it for one on the way. It is held while the stage runs, so the
  // sweep of stale partial stagings never takes it from under the stage.
  auto holding = hold_plan_staging_folder(stage.root, stage.repo_id, revision, ctx.clock);
  auto held = co_await std::move(holding);
  if (!held) co_return fail("create per-file staging directory: " + held.error().display(), 10);
  util::DirFd staging_parent = std::move(held->parent);
  util::DirFd staging_dir = std::move(held->folder);
  // This path goes through the descriptor of staging_dir and is valid only while that stays open.
  // That is why the descriptor is handed to publishing only after the last fetch has ended.
  const fs::path staging = staging_dir.fd_path();
  // Counted after the folder is held, so a sweep cannot take files away between the count and the
  // fetches that rely on it.
  const PlanBytes bytes = plan_bytes(inputs.files, missing, staging);
  auto reservation = reserve_disk_space(ctx.state->part<DiskReservationRegistry>(), stage.hub_dir(), bytes.remaining);
  if (!reservation) {
    const auto failure = reservation_failure(reservation.error());
    co_return fail(failure.message, 10);
  }
  const auto claim = std::make_shared<DiskReservation>(std::move(*reservation));
  stage.reservations->push_back(claim);

  auto fetch_ctx = std::make_shared<transfer::PlannedFetchContext>();
  fetch_ctx->client = client;
  fetch_ctx->staging_dir = staging;
  fetch_ctx->repo_id = stage.repo_id;
  fetch_ctx->revision = revision;
  fetch_ctx->refresh_link = inputs.refresh_link;
  // An origin that the caller has already opened is preferred over opening one from its settings.
  fetch_ctx->origin = inputs.origin ? inputs.origin : cache::open_model_origin(inputs.origin_root, inputs.nfs_origin);
  fetch_ctx->upstream_token = inputs.hf_token;
  fetch_ctx->operation = stage.operation;
  fetch_ctx->limiter = stage.operation ? stage.operation->limiter : nullptr;
  fetch_ctx->clock = inputs.clock;
  fetch_ctx->grant_stores = plan_grant_stores(inputs.files, stage.repo_id, revision);
  // The claim is shared with the progress handle, as on the shared-origin route.
  fetch_ctx->activity = plan_progress_handle(ctx, stage, inputs.files, missing, bytes, claim);
  PlanAbandonGuard abandon_guard{fetch_ctx->abandon};

  std::vector<ModelSourcePlanFile> queue;
  queue.reserve(missing.size());
  // Files are copied into the queue because the plan's own list is read again when the published
  // files are named.
  for (const auto i : missing) queue.push_back(inputs.files[i]);
  auto fetching = run_plan_fetches(fetch_ctx, std::move(queue));
  auto tally = co_await std::move(fetching);
  // No step here deletes what was already fetched, so a later stage of the same revision can count
  // those bytes through plan_bytes and claim less.
  if (!tally) co_return fail(peer_source_failure_message(tally.error()), tally.error().failure_class());

  std::vector<cache::PlannedFile> planned;
  planned.reserve(missing.size());
  // Only the missing files are published; the snapshot already holds the others with their planned
  // size.
  for (const auto i : missing) planned.push_back({inputs.files[i].rel_path, inputs.files[i].size_bytes});
  // Both descriptors move into the publishing task, so the folder is not let go between the last
  // fetch and the end of publishing.
  auto publish = cache::publish_planned_files(std::move(planned), std::move(staging_parent), revision,
                                              std::move(staging_dir), repo_dir, revision);
  auto published = co_await std::move(publish);
  if (!published) co_return fail(published.error(), 10);
  co_return served_label(*tally);
}

}  // namespace tlvn::staging
