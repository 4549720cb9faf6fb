#include "staging/stage_commands.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <exception>
#include <variant>

#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/models_cache_folder.hpp"
#include "cache/purge.hpp"
#include "core/cache_roots.hpp"
#include "core/model_target_lock.hpp"
#include "core/race.hpp"
#include "stage_operation/activity.hpp"
#include "staging/image_staging.hpp"
#include "staging/model_staging.hpp"
#include "stage_operation/stage_operation.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using link::ModuleError;
using StageResult = std::expected<void, ModuleError>;
using CancelResult = std::expected<StageCancelOutcome, ModuleError>;

namespace {

ModelTargetKey stage_target_key(const ModelTarget& target) {
  return {target.repo_id,
          target.target_storage == TargetStorage::Shared ? ModelTargetKind::Shared : ModelTargetKind::Primary};
}

// The target lock, held by the operation from then on; false when the wait
// was given up.
asio::awaitable<bool> acquire_target_into(ModelTargetLock lock, std::shared_ptr<StageOperation> op) {
  auto acquire = acquire_model_target_lock_async(std::move(lock));
  auto guard = co_await std::move(acquire);
  if (!guard) co_return false;
  op->hold_target_lock(std::move(*guard));
  co_return true;
}

// The model, the inventory, then the engine image, each only after the one
// before succeeded.
asio::awaitable<StageResult> staging_work(std::shared_ptr<const link::ModuleContext> ctx,
                                           StageResourcesPayload payload, std::shared_ptr<StageOperation> op) {
  if (payload.target_storage == TargetStorage::Primary) {
    if (auto unusable =
            cache::check_models_cache_folder(ctx->state->part<DiskReservationRegistry>(), ctx->manifest_path))
      co_return std::unexpected(ModuleError::other(std::move(*unusable)));
  }
  StageModelRequest request;
  request.model = std::move(payload.model);
  request.hf_token = std::move(payload.hf_token);
  request.operation_id = payload.operation_id;
  request.source_plan = std::move(payload.source_plan);
  request.operation = op;
  request.direct_download = payload.direct_download;
  request.shared = payload.target_storage == TargetStorage::Shared;
  auto stage = stage_model(ctx, std::move(request));
  auto staged = co_await std::move(stage);
  if (!staged) co_return std::unexpected(stage_failure_error(staged.error()));

  auto refresh = cache::poll_cache_inventory(load_cache_roots(ctx->manifest_path), ctx);
  co_await std::move(refresh);

  if (payload.engine) {
    auto image = stage_engine_image(ctx, payload.engine->docker_image, payload.engine->source, payload.operation_id);
    auto pulled = co_await std::move(image);
    if (!pulled) co_return std::unexpected(std::move(pulled).error());
  }
  co_return StageResult{};
}

StageResult cancelled_failure() { return std::unexpected(ModuleError::other(std::string(kTransferCancelledText))); }

// What the purge of a free target found: "purged" or "absent", or its failure.
asio::awaitable<std::expected<std::string_view, ModuleError>> purge_target(
    std::shared_ptr<const link::ModuleContext> ctx, const StageControlCommand& command) {
  const CacheRoots roots = load_cache_roots(ctx->manifest_path);
  std::filesystem::path root;
  if (command.target_storage == TargetStorage::Shared) {
    const auto mounted = shared_origin_mounted_path(roots.shared_origin);
    if (!mounted)
      co_return std::unexpected(
          ModuleError::other("shared purge requires a writable mounted-path origin on this node"));
    root = *mounted;
  } else {
    root = roots.primary.host_path;
  }
  std::expected<cache::PurgeResult, std::string> purged;
  try {
    auto purge = cache::purge_partial_state_task(ctx->state, root, *command.repo_id);
    purged = co_await std::move(purge);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(fmt::format("purge task panicked: {}", e.what())));
  }
  if (!purged) co_return std::unexpected(ModuleError::other(std::move(purged).error()));
  if (!purged->staging_removed && !purged->repo_removed) co_return kCleanupAbsent;
  auto refresh = cache::poll_cache_inventory(roots, ctx);
  co_await std::move(refresh);
  co_return kCleanupPurged;
}

}  // namespace

asio::awaitable<StageResult> run_stage_resources(std::shared_ptr<const link::ModuleContext> ctx,
                                                  StageResourcesPayload payload) {
  const std::string id = payload.operation_id;
  const ModelTarget target{payload.model.hf_repo, payload.target_storage};
  ModelTargetLock lock = ctx->state->part<ModelTargetLockRegistry>().lock(stage_target_key(target));
  auto op = StageOperation::create(
      target,
      transfer::new_gated_bandwidth_limiter(payload.max_bytes_per_second,
                                            ctx->state->shared_part<engine::InferenceTrafficGate>()),
      payload.max_connections.value_or(0));
  const auto inserted = ctx->state->part<StageOperationRegistry>().insert(id, op);
  if (!inserted) co_return std::unexpected(ModuleError::other(inserted.error()));
  if (!*inserted)
    co_return std::unexpected(ModuleError::other(fmt::format("stage operation {} is already running", id)));
  StageOperationGuard guard(ctx->state, id, op, ctx->executor);

  // A cancel may come while the target is still staged by someone else.
  auto locked_or_cancelled = tlvn::race(acquire_target_into(std::move(lock), op), wait_stage_operation_cancelled(op));
  const auto first = co_await std::move(locked_or_cancelled);
  if (first.index() != 0 || !std::get<0>(first)) {
    guard.finish();
    send_named_worker_event(*ctx, id);
    co_return cancelled_failure();
  }

  // A cancel drops the work at its current wait; blocking jobs it started
  // still hold permits and end on the cancelled flag. The fetches that the
  // work spawns share the race's strand, which runs within this command
  // task's own strand in any case.
  auto work_or_cancelled = tlvn::race(staging_work(ctx, std::move(payload), op), wait_stage_operation_cancelled(op));
  auto outcome = co_await std::move(work_or_cancelled);
  StageResult result = outcome.index() == 0 ? std::move(std::get<0>(outcome)) : cancelled_failure();
  if (op->cancelled()) {
    auto idle = wait_stage_operation_idle(op);
    co_await std::move(idle);
  }
  guard.finish();
  send_named_worker_event(*ctx, id);
  co_return result;
}

asio::awaitable<CancelResult> cancel_stage_resources(std::shared_ptr<const link::ModuleContext> ctx,
                                                     StageControlCommand command) {
  bool found = false;
  if (auto op = ctx->state->part<StageOperationRegistry>().find(command.operation_id)) {
    mark_stage_operation_cancelled(*op);
    auto ended = wait_stage_operation_ended(op);
    co_await std::move(ended);
    if (op->state() == StageOperationState::Abandoned) {
      co_return std::unexpected(ModuleError::other(
          fmt::format("Staging stop not confirmed for {}; the target remains retained", command.operation_id)));
    }
    found = true;
  }
  if (!command.purge) co_return StageCancelOutcome{found, kCleanupNotRequested};
  if (auto checked = check_purge_target(command); !checked)
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
  if (auto checked = cache::check_repo_id(*command.repo_id, "repoId"); !checked)
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));

  const ModelTarget target{*command.repo_id, command.target_storage};
  auto held = try_acquire_model_target_lock(ctx->state->part<ModelTargetLockRegistry>().lock(stage_target_key(target)));
  if (!held) co_return StageCancelOutcome{found, kCleanupBlocked};
  // A run registers before it takes the lock: it may hold neither yet.
  for (const auto& [id, op] : ctx->state->part<StageOperationRegistry>().list()) {
    if (op->target == target) co_return StageCancelOutcome{found, kCleanupBlocked};
  }
  auto purge = purge_target(ctx, command);
  auto cleanup = co_await std::move(purge);
  if (!cleanup) co_return std::unexpected(std::move(cleanup).error());
  co_return StageCancelOutcome{found, *cleanup};
}

std::vector<StageOperationView> list_stage_operations(const StageOperationRegistry& registry) {
  std::vector<StageOperationView> operations;
  // The registry is ordered by id as bytes.
  for (const auto& [id, op] : registry.list()) {
    operations.push_back({.operation_id = id,
                          .max_bytes_per_second = op->limiter ? op->limiter->rate() : 0,
                          .max_connections = op->connections->limit(),
                          .abandoned = op->state() == StageOperationState::Abandoned});
  }
  return operations;
}

asio::awaitable<bool> update_stage_limits(CommandStatePtr state, StageOperationLimits limits) {
  bool updated = false;
  if (auto op = state->part<StageOperationRegistry>().find(limits.operation_id)) {
    auto rate = transfer::set_rate(op->limiter, limits.max_bytes_per_second);
    co_await std::move(rate);
    op->connections->set_limit(limits.max_connections);
    updated = true;
  }
  co_return updated;
}

std::uint64_t extend_stage_sources(const StageOperationRegistry& registry, const ExtendStageSourcesPayload& payload) {
  if (auto op = registry.find(payload.operation_id)) return op->add_extra_sources(payload.sources);
  return 0;
}

}  // namespace tlvn::staging
