#include "staging/model_staging.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <ctime>
#include <set>
#include <system_error>

#include "cache/cache_audit.hpp"
#include "cache/cache_names.hpp"
#include "cache/directory_size.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/origin_listing.hpp"
#include "cache/own_revision.hpp"
#include "cache/repo_state.hpp"
#include "cache/revision_removal.hpp"
#include "cache/space_reclaim.hpp"
#include "cache/storage_status.hpp"
#include "cache/weights_verification.hpp"
#include "cache/write_transaction.hpp"
#include "core/cache_roots.hpp"
#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "docker/docker_client.hpp"
#include "engine_launch/process_workloads.hpp"
#include "engine_launch/workload_census.hpp"
#include "stage_operation/activity.hpp"
#include "staging/stage_activity.hpp"
#include "staging/verification_job.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr log::Logger kModelStagingLog{"tolvane_worker::staging::model"};

StageFailure unclassed(std::string text) { return StageFailure{std::move(text), transfer::kNoClass}; }

// The first read-only root whose copy of the repository is complete.
std::optional<fs::path> referenced_repository(const CacheRoots& roots, const std::string& dir_name) {
  for (const auto& root : roots.extra_roots) {
    fs::path candidate = cache::join_hub_dir(root) / dir_name;
    if (cache::repo_snapshot_complete(candidate)) return candidate;
  }
  return std::nullopt;
}

// Whether every planned file lies in the model's snapshot with its planned
// size. A revision or a path that the plan's own rules refuse counts as not
// present, so it can never name a file outside the snapshot.
bool plan_files_present(const ModelRef& model, const std::optional<ModelSourcePlan>& plan, const fs::path& repo_dir) {
  if (!plan) return true;
  const auto revision = model_revision_of(model);
  if (!revision || !cache::is_revision(*revision)) return false;
  return !first_missing_plan_file(plan->files, repo_dir, *revision).has_value();
}

// The revision a request names: its own, else for a plan the one the plan
// publishes (the manifest's root). None when the request leaves it to the
// source, whose refs/main then decides.
std::optional<std::string> requested_revision(const ModelRef& model, bool planned) {
  if (model.revision) return model.revision;
  if (planned) return model_revision_of(model);
  return std::nullopt;
}

// Only what the files themselves got wrong condemns them; a cancel, a closed
// operation or a failed read says nothing about the copy.
bool content_failure(const cache::WeightsError& error) {
  return error.kind() == cache::WeightsError::Kind::Mismatch || error.kind() == cache::WeightsError::Kind::Unusable;
}

// The hub of a repository directory, reached from the configured root
// without following a link: every write, rename and removal the staging
// makes beside or inside a repository goes through it.
std::expected<util::DirFd, util::IoError> open_repo_hub(const fs::path& repo_dir) {
  const fs::path hub = repo_dir.parent_path();
  auto root = util::DirFd::open_trusted(hub.parent_path());
  if (!root) return std::unexpected(root.error());
  return root->open_dir(hub.filename().string());
}

// refs/main, when it names `revision`, back to `previous` when that
// snapshot is still there, else away: new engines never load a revision that
// failed on its content. Running ones keep what they opened.
void restore_refs(const fs::path& repo_dir, const std::string& revision, const std::optional<std::string>& previous) {
  if (cache::read_repo_revision(repo_dir) != revision) return;
  auto hub = open_repo_hub(repo_dir);
  if (!hub) return;
  auto refs = hub->open_dir(repo_dir.filename().string() + "/refs");
  if (!refs) return;
  if (previous && *previous != revision && cache::is_revision(*previous)) {
    auto snapshot = hub->open_dir(repo_dir.filename().string() + "/snapshots/" + *previous);
    if (snapshot && util::write_file_atomic_at(*refs, "main", *previous)) return;
  }
  (void)refs->unlink_file("main");
}

// Removes one revision (cache::remove_repo_revision: nothing on a listing
// error, the whole repository when no other snapshot is left). Other
// revisions (which an engine may be serving) stay, and refs/main, when it
// names the removed one, goes back to `previous` (the revision it named
// before the staging) or, without one, away.
void remove_revision(cache::CacheWriteTransaction& write, const std::string& revision,
                     const std::optional<std::string>& previous, std::error_code& ec) {
  if (!cache::is_revision(revision)) return;  // never a path of its own making
  const fs::path& repo_dir = write.repo_dir();
  write.drop_verification_record();
  if (auto removed = cache::remove_repo_revision(repo_dir, revision); !removed)
    ec = removed.error().code() ? removed.error().code() : std::make_error_code(std::errc::io_error);
  // Kept or not, a revision that failed on its content is not loaded anew.
  restore_refs(repo_dir, revision, previous);
}

// The texts of running workloads that name the models they use; none when
// the census cannot be taken (the reclaim is then skipped).
asio::awaitable<std::optional<engine::WorkloadCensus>> take_workload_census(
    std::shared_ptr<const link::ModuleContext> ctx) {
  auto& marks = ctx->state->part<engine::LaunchMarks>();
  if (is_process_runtime()) {
    auto lines = engine::running_process_command_lines(*engine::process_workloads(*ctx));
    engine::add_launch_marks(marks, lines);
    co_return lines;
  }
  auto client = docker::connect_docker();
  if (!client) co_return std::nullopt;
  auto census = engine::census_engine_containers(std::move(*client));
  auto taken = co_await std::move(census);
  if (!taken) {
    kModelStagingLog.warn("workload census failed", {{"error", taken.error()}});
    co_return std::nullopt;
  }
  engine::add_launch_marks(marks, *taken);
  co_return std::move(*taken);
}

// What a staging hands back. A launch's model is marked in use before the
// staging lets go of the model's lock, so that no eviction finds it free
// before the launch's engine is in the census.
StagedModel marked_for_launch(StagedModel staged, const StageModelRequest& request, const std::string& dir_name,
                              const link::ModuleContext& ctx) {
  if (request.for_launch)
    staged.launch_mark =
        std::make_shared<const engine::LaunchCensusMark>(ctx.state->shared_part<engine::LaunchMarks>(), dir_name);
  return staged;
}

// Whether a revision that failed on its content may go: no running workload
// names the repository (an engine may be serving one of its revisions), and
// the census could be taken at all.
asio::awaitable<bool> census_clears(std::shared_ptr<const link::ModuleContext> ctx, std::string dir_name) {
  auto census_task = take_workload_census(std::move(ctx));
  auto census = co_await std::move(census_task);
  co_return census && !cache::repo_in_use_by_workloads(dir_name, *census);
}

// The bytes the staging may add, for a budgeted primary root only.
std::uint64_t staging_estimate(const CacheRoots& roots, const StageModelRequest& request,
                               const std::optional<fs::path>& referenced,
                               const std::optional<cache::OriginSnapshotListing>& origin_view) {
  if (!(roots.primary.budget_gb && *roots.primary.budget_gb > 0)) return 0;
  if (referenced) return cache::repo_directory_size_bytes(*referenced);
  if (origin_view) return origin_view->total_bytes;
  if (request.model.manifest) return request.model.manifest->total_size;
  if (request.model.downloadable && request.source_plan && !request.source_plan->files.empty()) {
    std::uint64_t sum = 0;
    for (const auto& f : request.source_plan->files) {
      sum = f.size_bytes > UINT64_MAX - sum ? UINT64_MAX : sum + f.size_bytes;
    }
    return sum;
  }
  return 0;
}

}  // namespace

std::optional<fs::path> shared_origin_mounted_path(const std::optional<SharedOrigin>& origin) {
  return cache::shared_origin_mounted_path(origin);
}

link::ModuleError stage_failure_error(const StageFailure& failure) {
  if (failure.bad_payload) return link::ModuleError::bad_payload(failure.message);
  if (failure.failure_class == transfer::kNoClass) return link::ModuleError::other(failure.message);
  return link::ModuleError::other_with_class(failure.message, failure.failure_class);
}

void touch_repo_dir(const fs::path& repo_dir) {
  const struct timespec now { std::time(nullptr), 0 };
  const struct timespec times[2] = {now, now};
  // Through the hub's descriptor: a link planted at the repository's name, or
  // on the way to it, is not followed to its target.
  const auto entry = util::open_entry_parent(repo_dir);
  if (!entry) return;
  (void)::utimensat(entry->parent.get(), entry->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}
// The same on the blocking pool: the hub is not waited on by an event-loop thread.
asio::awaitable<void> touch_repo_dir_off_loop(fs::path repo_dir) {
  auto touch = spawn_blocking([repo_dir = std::move(repo_dir)] { touch_repo_dir(repo_dir); });
  co_await std::move(touch);
}

asio::awaitable<std::expected<void, cache::WeightsError>> verify_staged_snapshot(
    std::optional<std::string> operation_id, fs::path repo_dir, std::shared_ptr<StageOperation> operation,
    std::shared_ptr<const link::ModuleContext> ctx, ModelRef model, bool force, std::optional<std::string> revision) {
  fs::path files_dir = repo_dir;
  if (revision) {
    // The snapshot asked for, even when refs/main names another.
    files_dir = repo_dir / "snapshots" / *revision;
  } else {
    // What stands at the repository, looked at once off the event loop: the
    // revision refs/main names, when its snapshot folder is there.
    auto look = spawn_blocking([repo_dir] { return cache::inspect_repository(repo_dir); });
    const cache::RepoState state = co_await std::move(look);
    if (state.complete) files_dir = repo_dir / "snapshots" / *state.revision;
  }
  auto activity = new_model_activity_handle(*ctx, operation_id, model.hf_repo);
  if (activity) {
    import_engine_progress_update(*activity, kVerifyingWeightsDetail);
  } else {
    begin_stage_activity(*ctx, "staging_model", std::string(kVerifyingWeightsDetail), model.hf_repo, "");
  }
  if (!model.manifest) {
    if (model.hf_repo.starts_with("tlvn/")) {
      co_return std::unexpected(cache::WeightsError::invalid_manifest(
          fmt::format("Private model \"{}\" is missing its controller manifest; refusing to use unverified private "
                      "weights",
                      model.hf_repo)));
    }
    co_return std::expected<void, cache::WeightsError>{};
  }
  std::optional<WorkPermit> permit;
  if (operation) {
    auto taken = check_transfer_cancelled(operation);
    if (!taken) co_return std::unexpected(cache::WeightsError::operation_closed(taken.error()));
    permit.emplace(std::move(*taken));
  }
  const std::uint64_t total = model.manifest->total_size;
  VerificationJob job{
      repo_dir, files_dir, std::move(*model.manifest), ctx->node_id, std::move(activity), std::move(permit),
      total,    force};
  auto verify = verify_weights_manifest_task(std::move(job));
  co_return co_await std::move(verify);
}

namespace {

// What a request names that the staging refuses before anything touches the
// disk: an id that would not name its own directory, or a plan whose
// revision or paths its own rules refuse (joined onto the cache by the reuse
// check, they could otherwise tell whether such a file exists).
std::optional<StageFailure> refused_request(const StageModelRequest& request) {
  const std::string& repo_id = request.model.hf_repo;
  if (auto checked = cache::check_repo_id(repo_id, "model.hfRepo"); !checked) {
    StageFailure refused = unclassed(std::move(checked).error());
    refused.bad_payload = true;
    return refused;
  }
  if (request.source_plan && !request.source_plan->files.empty()) {
    if (auto refused = check_plan_paths(request.model, request.source_plan->files))
      return unclassed(fmt::format("Model \"{}\" immutable source plan failed: {}", repo_id, *refused));
  }
  return std::nullopt;
}

// Where the staging writes: the shared origin's mounted path or the primary
// root, once it can be listed and has usable space.
std::expected<fs::path, StageFailure> staging_destination(const link::ModuleContext& ctx, const CacheRoots& roots,
                                                          const StageModelRequest& request) {
  fs::path destination;
  if (request.shared) {
    const auto mounted = shared_origin_mounted_path(roots.shared_origin);
    if (!mounted)
      return std::unexpected(unclassed("Shared downloads require a writable mounted-path origin on this node"));
    destination = *mounted;
  } else {
    destination = roots.primary.host_path;
  }
  std::error_code ec;
  fs::directory_iterator listing(destination, ec);
  if (ec)
    return std::unexpected(
        unclassed(fmt::format("Models destination \"{}\" is not readable by the worker.", destination.string())));
  // A root where others may move entries is read, never written.
  if (auto safe = util::ensure_safe_root(cache::join_hub_dir(destination)); !safe)
    return std::unexpected(unclassed(safe.error().display()));
  const auto usable = cache::usable_free_bytes(ctx.state->part<DiskReservationRegistry>(), destination);
  if (!usable || *usable == 0)
    return std::unexpected(
        unclassed(fmt::format("Models destination \"{}\" has no usable space.", destination.string())));
  return destination;
}

// An entry planted as a link in the hub is no copy of the model: nothing is
// read or written through it, and it stays until the operator removes it.
std::optional<StageFailure> refused_linked_entry(const fs::path& repo_dir, const std::string& repo_id) {
  const auto entry = util::open_entry_parent(repo_dir);
  if (!entry) return std::nullopt;
  const auto st = entry->parent.stat_at(entry->name);
  if (!st || !S_ISLNK(st->st_mode)) return std::nullopt;
  return unclassed(
      fmt::format("Model \"{}\" cannot be staged: its cache entry \"{}\" is a symbolic link, which the node "
                  "never follows; remove the link and stage the model again.",
                  repo_id, util::lossy_utf8(repo_dir.string())));
}

// What one staging works on, settled before any source is asked.
struct StagingTarget {
  CacheRoots roots;
  fs::path destination;
  std::string dir_name;
  fs::path repo_dir;
  std::optional<fs::path> referenced;  // a complete copy on a read-only root, or another user's in the hub
  std::optional<std::string> wanted;   // the revision asked for
  // The node's own copy of another user's repository in the hub, in a root
  // of its own (ROOT/hub/.tlvn-own-copies), which engines are given.
  bool own_copy = false;
};

// What a staging makes of the copy already at the repository.
enum class StagedCopy : std::uint8_t {
  Reused,   // the node's own, of the revision asked for, verified: launched as it stands
  Staging,  // nothing to reuse: staged from a source
  Foreign,  // complete, but another user's (or writable by others): a source to copy from
};

// Where the node keeps its own copy of a repository that, in the hub, is
// another user's: the same hub layout below a root of the node's own inside
// the hub, reached through the gate like every root the node writes.
void retarget_to_own_copy(StagingTarget& target) {
  target.referenced = target.repo_dir;
  target.destination = cache::join_hub_dir(target.destination) / std::string(cache::kOwnCopiesRoot);
  target.repo_dir = cache::join_hub_dir(target.destination) / target.dir_name;
  target.own_copy = true;
}

// The copy already at the repository: kept when refs/main names the
// revision asked for, which is also the one verified (engines load what
// refs/main names), and the node owns it all; another user's complete copy
// (or one others may write) is never taken, verified or marked, only named
// as a source (Foreign). A copy of the node's that failed on its content,
// when it may be re-staged from elsewhere and no workload may be using it,
// has its revision removed for the staging to go on.
asio::awaitable<std::expected<StagedCopy, StageFailure>> reuse_staged_copy(
    std::shared_ptr<const link::ModuleContext> ctx, const StageModelRequest& request, const StagingTarget& target,
    cache::CacheWriteTransaction& write) {
  const ModelRef& model = request.model;
  const std::string& repo_id = model.hf_repo;
  // What stands at the repository (its revision, its snapshot) in one look,
  // the plan's files, and whose it all is, on the blocking pool. A shared
  // origin is written by every node under its own uid: the one copy they
  // all read there is judged by its manifest alone.
  struct Look {
    bool staged = false;
    std::optional<std::string> foreign;
  };
  auto looking = spawn_blocking(
      [repo_dir = target.repo_dir, wanted = target.wanted, model, plan = request.source_plan, shared = request.shared] {
        Look look;
        const cache::RepoState state = cache::inspect_repository(repo_dir);
        const bool wanted_is_current = !wanted || (cache::is_revision(*wanted) && state.revision == *wanted);
        look.staged = wanted_is_current && state.complete && plan_files_present(model, plan, repo_dir);
        if (look.staged && !shared) {
          if (auto own = cache::check_own_revision(repo_dir, wanted ? *wanted : state.revision.value_or(""));
              !own)
            look.foreign = std::move(own).error();
        }
        return look;
      });
  const Look look = co_await std::move(looking);
  if (!look.staged) co_return StagedCopy::Staging;
  if (look.foreign) {
    kModelStagingLog.info(fmt::format("the copy of \"{}\" in the hub is not the node's own ({}): the node stages a "
                                      "copy of its own from it and launches that",
                                      repo_id, *look.foreign));
    co_return StagedCopy::Foreign;
  }
  auto verify = verify_staged_snapshot(request.operation_id, target.repo_dir, request.operation, ctx, model, false,
                                       target.wanted);
  auto verified = co_await std::move(verify);
  if (verified) co_return StagedCopy::Reused;
  const bool restageable =
      (!request.shared && target.roots.shared_origin) || target.referenced || request.source_plan.has_value();
  bool removable = restageable && content_failure(verified.error()) && write.repo_owned();
  if (removable) {
    auto clears = census_clears(ctx, target.dir_name);
    removable = co_await std::move(clears);
  }
  if (!removable) {
    co_return std::unexpected(
        StageFailure{fmt::format("Model \"{}\" failed manifest verification: {}", repo_id, verified.error().display()),
                     cache::weights_error_stage_code(verified.error())});
  }
  kModelStagingLog.warn(
      fmt::format("local copy of \"{}\" failed manifest verification ({}) \u2014 re-staging from a "
                  "referenced cache or the shared origin",
                  repo_id, verified.error().display()));
  std::error_code ec;
  remove_revision(write, target.wanted ? *target.wanted : cache::read_repo_revision(target.repo_dir).value_or(""),
                  std::nullopt, ec);
  if (ec) {
    co_return std::unexpected(unclassed(
        fmt::format("Model \"{}\" failed manifest verification ({}) and its local copy could not be removed: {}",
                    repo_id, verified.error().display(), util::IoError(ec).display())));
  }
  co_return StagedCopy::Staging;
}

// The shared origin's copy, for the primary target; none when the origin
// cannot be read (the staging goes on without it).
asio::awaitable<std::optional<cache::OriginSnapshotListing>> shared_origin_view(
    std::shared_ptr<const link::ModuleContext> ctx, const StageModelRequest& request, const CacheRoots& roots) {
  if (request.shared || !roots.shared_origin) co_return std::nullopt;
  auto read = cache::read_origin_repo(*roots.shared_origin, request.model.hf_repo, ctx->clock);
  auto view = co_await std::move(read);
  if (!view) {
    kModelStagingLog.warn("shared origin unavailable \u2014 continuing without it", {{"error", view.error()}});
    co_return std::nullopt;
  }
  co_return std::move(*view);
}

// Room in the primary cache, never taken from a model a workload uses.
asio::awaitable<void> reclaim_for_staging(std::shared_ptr<const link::ModuleContext> ctx,
                                          const StageModelRequest& request, const StagingTarget& target,
                                          const std::optional<cache::OriginSnapshotListing>& origin_view) {
  if (request.shared) co_return;
  auto census_task = take_workload_census(ctx);
  auto census = co_await std::move(census_task);
  if (!census) {
    kModelStagingLog.warn("runtime inventory unavailable \u2014 skipping cache eviction");
    co_return;
  }
  const std::uint64_t needed = staging_estimate(target.roots, request, target.referenced, origin_view);
  // The budget is the primary disk's, whose hub holds the node's own copies'
  // root too: a staging of an own copy reclaims room there.
  const fs::path primary = target.own_copy ? fs::path(target.roots.primary.host_path) : target.destination;
  auto reclaim = cache::reclaim_cache_space(
      ctx, primary, target.roots.primary.budget_gb,
      cache::EvictionSettings{target.roots.free_space_floor_gb, target.roots.allow_unmanaged}, needed,
      std::move(*census), [ctx] { return take_workload_census(ctx); });
  co_await std::move(reclaim);
}

// One source, without fallback. The node's claim comes before the
// repository directory does (the transaction's claim); the record is
// written again, with the source that served, once verified. A claim on
// nothing goes with a failure.
asio::awaitable<SourceLabel> stage_from_one_source(std::shared_ptr<const link::ModuleContext> ctx,
                                                   const StageModelRequest& request, const StagingTarget& target,
                                                   std::optional<cache::OriginSnapshotListing> origin_view,
                                                   cache::CacheWriteTransaction& write) {
  const ModelRef& model = request.model;
  const std::string& repo_id = model.hf_repo;
  const std::optional<std::string> origin_revision =
      origin_view ? std::optional<std::string>(origin_view->revision) : std::nullopt;
  SourceStageContext stage;
  stage.module = ctx;
  stage.repo_id = repo_id;
  stage.root = target.destination;
  stage.operation_id = request.operation_id;
  stage.operation = request.operation;
  stage.wanted_revision = target.wanted;
  const cache::ModelOriginPtr shared_origin =
      origin_view ? cache::open_model_origin(target.roots.shared_origin) : nullptr;
  if (target.referenced) {
    (void)write.claim("extra", cache::read_repo_revision(*target.referenced));
    auto copy = copy_from_referenced_cache(stage, *target.referenced);
    co_return co_await std::move(copy);
  }
  if (request.source_plan) {
    SourcePlanInputs inputs;
    inputs.model = model;
    inputs.files = request.source_plan->files;
    inputs.hf_token = request.hf_token;
    inputs.origin = shared_origin;
    inputs.refresh_link = transfer::GrantRefreshLink{ctx->node_id, ctx->outbound, ctx->clock, ctx->state};
    inputs.clock = ctx->clock;
    (void)write.claim("upstream", target.wanted);
    auto plan = stage_from_source_plan(stage, std::move(inputs));
    co_return co_await std::move(plan);
  }
  if (!model.downloadable && !origin_view) {
    co_return std::unexpected(unclassed(fmt::format(
        "Model \"{}\" (source {}) cannot be downloaded by this worker and is absent from the shared origin cache. "
        "Stage it on the controller (Models \u2192 Import / Download) so the shared cache holds it, then relaunch.",
        repo_id, model.source)));
  }
  if (model.downloadable && request.direct_download) {
    co_return std::unexpected(
        unclassed(fmt::format("Model \"{}\" requires an immutable controller source plan", repo_id)));
  }
  if (origin_view) {
    (void)write.claim("copy", origin_revision);
    auto copy = copy_from_shared_origin(stage, shared_origin, origin_view);
    co_return co_await std::move(copy);
  }
  if (!target.roots.shared_origin) {
    co_return std::unexpected(
        unclassed(fmt::format("Model \"{}\" requires an immutable controller source plan", repo_id)));
  }
  co_return std::unexpected(unclassed(
      fmt::format("Model \"{}\" is absent from the shared origin and no immutable source plan was supplied", repo_id)));
}

// The staged copy complete, of the revision asked for, and verified in full;
// a copy that fails is not kept: a cancel at the last step keeps a download
// a retry can use, a bad copy goes, but only its own revision and only when
// no workload may be reading the repository.
asio::awaitable<std::optional<StageFailure>> refused_staged_copy(std::shared_ptr<const link::ModuleContext> ctx,
                                                                 const StageModelRequest& request,
                                                                 const StagingTarget& target,
                                                                 std::optional<std::string> previous_revision,
                                                                 cache::CacheWriteTransaction& write) {
  const std::string& repo_id = request.model.hf_repo;
  const fs::path& repo_dir = target.repo_dir;
  // A source that brought another revision than the one asked for has not staged it.
  if (!cache::repo_snapshot_complete(repo_dir) ||
      (target.wanted && cache::read_repo_revision(repo_dir) != *target.wanted))
    co_return unclassed(fmt::format("Model \"{}\" staging failed: incomplete after copy/download.", repo_id));
  // What was staged is the revision asked for, else the one the source published.
  const std::string staged_revision = target.wanted ? *target.wanted : cache::read_repo_revision(repo_dir).value_or("");
  auto verify = verify_staged_snapshot(request.operation_id, repo_dir, request.operation, ctx, request.model, true,
                                       target.wanted);
  auto verified = co_await std::move(verify);
  if (verified) co_return std::nullopt;
  std::error_code ignored;
  write.drop_verification_record();
  if (content_failure(verified.error())) {
    auto clears = census_clears(ctx, target.dir_name);
    if (co_await std::move(clears)) {
      remove_revision(write, staged_revision, previous_revision, ignored);
    } else {
      restore_refs(repo_dir, staged_revision, previous_revision);
      kModelStagingLog.warn("staged copy failed verification but is kept: a running workload may use the repository",
                            {{"repo_id", repo_id}});
    }
  }
  write.abort();
  co_return StageFailure{
      fmt::format("Model \"{}\" failed manifest verification after staging: {}", repo_id, verified.error().display()),
      cache::weights_error_stage_code(verified.error())};
}

}  // namespace

asio::awaitable<std::expected<StagedModel, StageFailure>> stage_model(std::shared_ptr<const link::ModuleContext> ctx,
                                                                      StageModelRequest request) {
  const ModelRef& model = request.model;
  const std::string& repo_id = model.hf_repo;
  // Before anything touches the disk: the id becomes a directory name.
  if (auto refused = refused_request(request)) co_return std::unexpected(std::move(*refused));

  // Two launches of one model, or a launch beside a stage operation, would
  // otherwise write the same partial files and publish or delete each
  // other's work; a stage operation already holds the target for its run.
  // Everything below is the node's own writing until the staging ends;
  // the transaction, the roots and the reservations go on every way out.
  auto beginning = cache::CacheWriteTransaction::begin(
      ctx->state->part<ModelTargetLockRegistry>(),
      cache::WriteScope{.repo_id = repo_id,
                        .targets = request.shared ? cache::WriteTargets::Shared : cache::WriteTargets::Primary,
                        .target_held = request.operation && request.operation->holds_target_lock(),
                        .node_id = ctx->node_id,
                        .state = ctx->state});
  auto begun = co_await std::move(beginning);
  if (!begun)
    co_return std::unexpected(
        unclassed(fmt::format("Model \"{}\" staging was abandoned while waiting for another "
                              "staging of the same model",
                              repo_id)));
  cache::CacheWriteTransaction& write = *begun;
  StagingTarget target;
  target.roots = load_cache_roots(ctx->manifest_path);
  auto destination = staging_destination(*ctx, target.roots, request);
  if (!destination) co_return std::unexpected(std::move(destination).error());
  target.destination = std::move(*destination);

  // Where the repository goes, and a complete copy on a read-only root.
  target.dir_name = cache::hf_repo_dir_name(repo_id);
  target.repo_dir = cache::join_hub_dir(target.destination) / target.dir_name;
  write.set_repo_dir(target.repo_dir);
  if (auto refused = refused_linked_entry(target.repo_dir, repo_id)) co_return std::unexpected(std::move(*refused));
  target.referenced = referenced_repository(target.roots, target.dir_name);

  // Already staged and verified: reuse it.
  target.wanted = requested_revision(model, request.source_plan.has_value());
  auto reusing = reuse_staged_copy(ctx, request, target, write);
  auto reused = co_await std::move(reusing);
  if (!reused) co_return std::unexpected(reused.error());
  if (*reused == StagedCopy::Foreign) {
    // Another user's copy is the source of the node's own, which an earlier
    // staging may have made already.
    retarget_to_own_copy(target);
    write.set_repo_dir(target.repo_dir);
    // Engines are handed that root by its path: it is looked at, and taken,
    // only below folders nobody else may move entries in, so that no link
    // or folder of another user's stands at its name (the hub is theirs to
    // write in too).
    if (auto safe = util::ensure_safe_root(cache::join_hub_dir(target.destination)); !safe)
      co_return std::unexpected(unclassed(safe.error().display()));
    auto own_reusing = reuse_staged_copy(ctx, request, target, write);
    reused = co_await std::move(own_reusing);
    if (!reused) co_return std::unexpected(reused.error());
    if (*reused == StagedCopy::Foreign)
      co_return std::unexpected(unclassed(fmt::format(
          "Model \"{}\" cannot be staged: the node's own copy at \"{}\" is not the node's alone; remove it and "
          "stage the model again.",
          repo_id, util::lossy_utf8(target.repo_dir.string()))));
  }
  // A container sees the root staged into at the primary's container path;
  // an engine run as a host process is given the node's own copies' root
  // where it lies, never the hub that holds the other user's copy.
  const StagedModel staged{target.destination.string(), target.own_copy && is_process_runtime()
                                                            ? target.destination.string()
                                                            : target.roots.primary.container_path};
  if (*reused == StagedCopy::Reused) {
    auto touch = touch_repo_dir_off_loop(target.repo_dir);
    co_await std::move(touch);
    co_return marked_for_launch(staged, request, target.dir_name, *ctx);
  }

  // The hub written (the primary's, or that of the node's own copies), made
  // by the node below folders that pass the rule (one another user made first
  // is refused), then opened without following a link.
  {
    if (auto safe = util::ensure_safe_root(cache::join_hub_dir(target.destination)); !safe)
      co_return std::unexpected(unclassed(safe.error().display()));
    auto root = util::DirFd::open_trusted(target.destination);
    auto made = root ? root->make_dirs(std::string(cache::kHubDir)) : std::unexpected(root.error());
    if (!made) co_return std::unexpected(unclassed("create primary hub: " + made.error().display()));
  }
  // The node's own copy of another user's repository comes from that
  // repository alone; it takes room on the primary disk like any staging.
  std::optional<cache::OriginSnapshotListing> origin_view;
  if (!target.own_copy) {
    auto viewing = shared_origin_view(ctx, request, target.roots);
    origin_view = co_await std::move(viewing);
  }
  auto reclaiming = reclaim_for_staging(ctx, request, target, origin_view);
  co_await std::move(reclaiming);

  // The revision refs/main names now is the one it goes back to should the
  // new one fail on its content.
  const auto previous_revision = cache::read_repo_revision(target.repo_dir);
  auto sourcing = stage_from_one_source(ctx, request, target, origin_view, write);
  SourceLabel label = co_await std::move(sourcing);
  if (!label) {
    write.abort();
    co_return std::unexpected(std::move(label).error());
  }
  auto checking = refused_staged_copy(ctx, request, target, previous_revision, write);
  if (auto refused = co_await std::move(checking)) co_return std::unexpected(std::move(*refused));

  // The node's own from now on; a marker that cannot be written only
  // leaves the repository unowned. Then the controller's view of the cache,
  // now holding the staged model.
  auto touch = touch_repo_dir_off_loop(target.repo_dir);
  co_await std::move(touch);
  auto committing = write.commit_staged(*label, target.roots, ctx);
  co_await std::move(committing);
  co_return marked_for_launch(staged, request, target.dir_name, *ctx);
}

}  // namespace tlvn::staging
