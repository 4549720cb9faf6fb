/*
 * Scans the model caches and removes models, with the filesystem jobs sent to the blocking pool so
 * that the coroutines stay free. Every removal from the primary cache ends in
 * run_primary_deletion, which hands the caller's callable the hub directory and a workload census,
 * then announces what was removed. The deletions by repository id take the repository's target
 * lock first and keep it in their own frame until that whole run is over. The shared-origin
 * deletion goes another way: it holds a pair of locks, takes no census and calls the origin object
 * directly.
 */
#include "staging/cache_deletions.hpp"

#include <exception>
#include <variant>

#include "cache/cache_audit.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/purge.hpp"
#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"
#include "core/model_target_lock.hpp"
#include "core/runtime.hpp"
#include "engine_launch/workload_census.hpp"
#include "nfs/origin_transfer_error.hpp"
#include "staging/cache_commands.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace {

namespace fs = std::filesystem;
using link::Json;
using link::ModuleError;

using Removal = std::expected<cache::RemovedModel, std::string>;

// A repository id that would name another directory than its own (a NUL
// byte cuts the path short of the name the census was checked against).
std::optional<ModuleError> refuse_repo_id(const std::string& repo_id) {
  // An id that is empty or only whitespace is not refused at this point; callers carry on with it
  // unchanged.
  if (util::trim(repo_id).empty()) return std::nullopt;
  if (auto checked = cache::check_repo_id(repo_id, "repoId"); !checked)
    return ModuleError::bad_payload(std::move(checked).error());
  return std::nullopt;
}

// An origin transfer error as the command's failure: its text, with its
// failure class when it has one.
ModuleError origin_failure(const nfs::OriginTransferError& error) {
  if (const auto klass = error.failure_class()) return ModuleError::other_with_class(error.display(), *klass);
  return ModuleError::other(error.display());
}

// The context comes by reference and is read when the coroutine runs, so the caller's frame must
// keep it alive until the await is over. The job gets its own copy of the manifest path because it
// runs on the pool.
asio::awaitable<CacheRoots> deletion_roots(const link::ModuleContext& ctx) {
  auto resolve = [manifest = ctx.manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  co_return co_await std::move(load);
}

// Census, the removal on the blocking pool, then the event, the status
// refresh and the reply.
template <class Remove>
asio::awaitable<PrimaryDeletion> run_primary_deletion(std::shared_ptr<const link::ModuleContext> ctx, Remove remove) {
  // The census comes first: if it cannot be taken, the deletion ends before the roots are loaded
  // or a file is touched.
  auto take = engine::take_deletion_census(ctx);
  auto census = co_await std::move(take);
  if (!census) co_return std::unexpected(std::move(census).error());
  auto load = deletion_roots(*ctx);
  const CacheRoots roots = co_await std::move(load);
  const fs::path hub = cache::join_hub_dir(roots.primary.host_path);
  // The job owns its callable, hub path and census, so it refers to nothing in this coroutine's
  // frame.
  auto job = [remove = std::move(remove), hub, census = std::move(*census)]() -> Removal {
    // The root is checked inside the job, directly before the removal, and a refusal travels back
    // as an ordinary removal error.
    if (auto safe = util::check_safe_root(hub); !safe) return std::unexpected(safe.error().display());
    return remove(hub, census);
  };
  // Declared outside the try because it is read after it. It starts as an error since a
  // default-constructed expected would hold a RemovedModel and count as success.
  Removal removed = std::unexpected(std::string());
  try {
    auto run = spawn_blocking(std::move(job));
    removed = co_await std::move(run);
  } catch (const std::exception& e) {
    // An exception out of the job becomes a command failure here; the steps before and after this
    // block let theirs propagate.
    co_return std::unexpected(ModuleError::other(std::string("deletion task failed: ") + e.what()));
  }
  // A failed removal returns here, so neither the event nor the status refresh is sent for it.
  if (!removed) co_return std::unexpected(ModuleError::other(std::move(removed).error()));
  auto event = cache::send_models_event(ctx, std::string(cache::kModelsRemoved));
  co_await std::move(event);
  auto refresh = publish_fresh_cache_status(ctx);
  co_await std::move(refresh);
  co_return std::move(*removed);
}

}  // namespace

asio::awaitable<Json> scan_model_caches(std::shared_ptr<const link::ModuleContext> ctx) {
  auto load = deletion_roots(*ctx);
  CacheRoots roots = co_await std::move(load);
  // The search for candidates under /home is called inside the lambda, so it runs on the pool
  // together with the scan.
  auto scan = [roots = std::move(roots)] { return cache::scan_model_caches(roots, cache::model_cache_candidates("/home")); };
  auto job = spawn_blocking(std::move(scan));
  co_return co_await std::move(job);
}

asio::awaitable<Json> list_unowned_models(std::shared_ptr<const link::ModuleContext> ctx) {
  auto load = deletion_roots(*ctx);
  const CacheRoots roots = co_await std::move(load);
  // The hub path is worked out while the lambda is built; only the listing itself runs on the
  // pool.
  auto list = [hub = cache::join_hub_dir(roots.primary.host_path)] { return cache::list_unowned_models(hub); };
  auto job = spawn_blocking(std::move(list));
  co_return co_await std::move(job);
}

// Works on a path rather than a repository id, so unlike the two deletions below it takes no
// target lock.
asio::awaitable<PrimaryDeletion> delete_unowned_model(std::shared_ptr<const link::ModuleContext> ctx,
                                                      std::string path) {
  // Must be built before ctx is moved into the runner: after that move ctx is empty and ctx->state
  // could not be read.
  auto remove = [state = ctx->state, path = std::move(path)](const fs::path& hub,
                                                             const engine::WorkloadCensus& census) {
    return cache::delete_unowned_model(*state, hub, path, census);
  };
  auto run = run_primary_deletion(std::move(ctx), std::move(remove));
  co_return co_await std::move(run);
}

asio::awaitable<PrimaryDeletion> delete_cached_model(std::shared_ptr<const link::ModuleContext> ctx,
                                                     std::string repo_id) {
  if (auto refused = refuse_repo_id(repo_id)) co_return std::unexpected(std::move(*refused));
  // The key is the repository plus the primary target, the same one delete_cached_model_files
  // uses, so a whole-model and a partial deletion of one repository exclude each other. repo_id is
  // copied into the key because the callable below still needs it.
  const auto lock = ctx->state->part<ModelTargetLockRegistry>().lock({repo_id, ModelTargetKind::Primary});
  auto acquire = acquire_model_target_lock_async(lock);
  // The guard lives until this coroutine returns, so it covers census, removal, event and refresh.
  // Taking the census only after the wait matters: one taken earlier could be out of date by the
  // time the lock is granted.
  const auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(ModuleError::other("model deletion was cancelled"));
  auto remove = [state = ctx->state, repo_id = std::move(repo_id)](const fs::path& hub,
                                                                    const engine::WorkloadCensus& census) {
    return cache::delete_cached_model(*state, hub, repo_id, census);
  };
  auto run = run_primary_deletion(std::move(ctx), std::move(remove));
  co_return co_await std::move(run);
}

asio::awaitable<PrimaryDeletion> delete_cached_model_files(std::shared_ptr<const link::ModuleContext> ctx,
                                                           std::string repo_id, std::string group_key) {
  if (auto refused = refuse_repo_id(repo_id)) co_return std::unexpected(std::move(*refused));
  const auto lock = ctx->state->part<ModelTargetLockRegistry>().lock({repo_id, ModelTargetKind::Primary});
  auto acquire = acquire_model_target_lock_async(lock);
  const auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(ModuleError::other("model deletion was cancelled"));
  // Differs from the whole-model deletion only in the group key, which is passed on to the cache
  // call as received.
  auto remove = [state = ctx->state, repo_id = std::move(repo_id), group_key = std::move(group_key)](
                    const fs::path& hub, const engine::WorkloadCensus& census) {
    return cache::delete_cached_model_files(*state, hub, repo_id, group_key, census);
  };
  auto run = run_primary_deletion(std::move(ctx), std::move(remove));
  co_return co_await std::move(run);
}

asio::awaitable<std::expected<OriginModelDeletion, ModuleError>> delete_origin_model(
    std::shared_ptr<const link::ModuleContext> ctx, std::string repo_id) {
  if (auto refused = refuse_repo_id(repo_id)) co_return std::unexpected(std::move(*refused));
  // Seeds of the repository and local stagings that read its origin copy
  // wait until it is gone.
  auto holding = acquire_model_target_pair_async(ctx->state->part<ModelTargetLockRegistry>(), repo_id);
  const auto held = co_await std::move(holding);
  if (!held) co_return std::unexpected(ModuleError::other("model deletion was cancelled"));
  auto load = deletion_roots(*ctx);
  CacheRoots roots = co_await std::move(load);
  // Checked after the locks are held; without a configured origin the command fails and the locks
  // are released on return.
  if (!roots.shared_origin)
    co_return std::unexpected(ModuleError::other("No shared origin is configured on this node."));
  const cache::ModelOriginPtr origin = cache::open_model_origin(*roots.shared_origin);
  auto removing = origin->remove_repo(repo_id, ctx->clock);
  const std::expected<bool, nfs::OriginTransferError> existed = co_await std::move(removing);
  // This tests for a transfer error, not for the bool inside. If the origin did not hold the
  // repository, *existed is false, yet the command succeeds and replies with deleted = false.
  if (!existed) co_return std::unexpected(origin_failure(existed.error()));
  // Status cached before the removal is dropped before the inventory is polled again. This happens
  // even when the origin held nothing.
  cache::invalidate_status_caches(*ctx->state);
  const std::string label = origin->label();
  // roots is given away here, so every read of shared_origin has to stay above this line.
  auto poll = cache::poll_cache_inventory(std::move(roots), ctx);
  co_await std::move(poll);
  co_return OriginModelDeletion{*existed, label};
}

}  // namespace tlvn::staging
