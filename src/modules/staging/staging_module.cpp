/*
 * Answers the staging commands by unpacking a payload and calling the function that does the work.
 * Some handlers read the payload into a typed record first, so a malformed one is answered before
 * work begins; others hand the raw value on or ignore it. Context and payload arrive by value, so
 * they belong to the handler's coroutine frame and outlast a suspension unless moved on. When a
 * connection starts, workloads are adopted first, and then two background tasks are spawned: one
 * reaps old workloads and goes on to watch the cache, the other runs the status pass.
 */
#include "modules/staging/staging_module.hpp"

#include <filesystem>
#include <system_error>

#include "cache/cache_watcher.hpp"
#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"
#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/process_state.hpp"
#include "engine_launch/process_workloads.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/staging/launch_command.hpp"
#include "modules/staging/staging_commands.hpp"
#include "staging/cache_deletions.hpp"
#include "staging/cache_commands.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::modules {

namespace {

using link::ModuleError;
using link::ModuleResult;

constexpr log::Logger kStagingModuleLog{"tolvane_worker::staging"};

// The reap of workloads a previous worker left in the process runtime comes
// before the first inventory, so no engine of that worker is still writing
// into the cache when the watcher takes its baseline.
boost::asio::awaitable<void> reap_then_watch_task(std::shared_ptr<const link::ModuleContext> ctx) {
  // Outside the process runtime the reap is skipped and the watch starts at once.
  if (is_process_runtime()) {
    // Takes members of ctx and not ctx itself, because the watch below still needs the whole
    // pointer.
    auto reclaim = engine::reclaim_previous_workloads(ctx->runtime_dir, ctx->clock,
                                                      ctx->state->shared_part<telemetry::GpuReservationRegistry>());
    // A failed reap ends in a warning and not in an early return, which would leave the cache
    // unwatched by this task.
    if (auto reclaimed = co_await std::move(reclaim); !reclaimed)
      kStagingModuleLog.warn("could not reap process-runtime workloads from a previous worker",
                             {{"error", reclaimed.error().display()}});
  }
  // Last use of ctx in this coroutine: the pointer is moved away here, so code added below must
  // not read it.
  auto watch = cache::cache_watch_task(std::move(ctx));
  co_await std::move(watch);
}

// Runs without suspending, from decoding through the gate update to the reply, so the coroutine
// that calls it cannot be interleaved with another one on the same thread halfway through.
ModuleResult apply_inference_pressure(const link::CommandPayload& payload, engine::InferenceTrafficGate& gate) {
  const auto pressure = link::read_payload<staging::InferencePressure>(payload);
  // Returns before the gate is touched, so after an unreadable payload the previous pressure stays
  // in force.
  if (!pressure) return std::unexpected(pressure.error());
  // From here on the normalised record is used and the request is not read again, so gate and
  // reply are fed the same values.
  const auto normalised = staging::normalise_inference_pressure(*pressure);
  // The gate writes floor, wake, active, the controller mark and, when
  // inactive, a second wake, in that order.
  gate.apply_inference_pressure(normalised.active, normalised.throttled ? "throttled" : "strict",
                                normalised.floor_bytes_per_second);
  // The sender gets back the values as applied, which may differ from the ones it asked for.
  return staging::inference_pressure_reply(normalised);
}

}  // namespace

// The gate is borrowed by reference from the shared state; ctx, held in this frame, keeps that
// state reachable until the reply is made.
boost::asio::awaitable<ModuleResult> StagingModule::update_inference_pressure(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  co_return apply_inference_pressure(payload, ctx->state->part<engine::InferenceTrafficGate>());
}

// The payload travels on whole and undecoded, so reading it and refusing a bad one is up to
// launch_recipe_command.
boost::asio::awaitable<ModuleResult> StagingModule::launch_recipe(link::CommandPayload payload,
                                                                  std::shared_ptr<const link::ModuleContext> ctx) {
  auto launch = launch_recipe_command(std::move(payload), std::move(ctx));
  co_return co_await std::move(launch);
}

// Decodes first and moves the finished record into the command, which therefore does not depend on
// this frame's payload.
boost::asio::awaitable<ModuleResult> StagingModule::stage_resources(link::CommandPayload payload,
                                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<staging::StageResourcesPayload>(payload);
  // Moving the expected before calling error() moves the error text out instead of copying it;
  // request is not used afterwards.
  if (!request) co_return std::unexpected(std::move(request).error());
  auto run = stage_resources_command(std::move(ctx), std::move(*request));
  co_return co_await std::move(run);
}

// A payload that cannot be read is answered here, before the cancel command is even created.
boost::asio::awaitable<ModuleResult> StagingModule::cancel_stage_resources(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto command = link::read_payload<staging::StageControlCommand>(payload);
  if (!command) co_return std::unexpected(std::move(command).error());
  auto cancel = cancel_stage_resources_command(std::move(ctx), std::move(*command));
  co_return co_await std::move(cancel);
}

// Builds the reply directly from the shared state with no await, and leaves the payload unread.
boost::asio::awaitable<ModuleResult> StagingModule::list_stage_operations(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  co_return list_stage_operations_reply(*ctx->state);
}

// Two checks stand before the update: the payload must decode, and the decoded limits must pass
// check_stage_limits. Failing either one returns an error with the limits in force unchanged.
boost::asio::awaitable<ModuleResult> StagingModule::update_stage_limits(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto limits = link::read_payload<staging::StageOperationLimits>(payload);
  if (!limits) co_return std::unexpected(std::move(limits).error());
  // The check reports a plain error of its own, which is wrapped as bad_payload so that the sender
  // sees a fault in its request and not a failed update.
  if (auto checked = staging::check_stage_limits(*limits); !checked)
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
  // Passes on the state alone; ctx stays in this frame until the update has finished.
  auto update = update_stage_limits_command(ctx->state, std::move(*limits));
  co_return co_await std::move(update);
}

// Completes without an await, so lending the state and the decoded sources by reference is enough;
// a change that makes the callee suspend would have to revisit who owns them.
boost::asio::awaitable<ModuleResult> StagingModule::extend_stage_sources(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto sources = link::read_payload<staging::ExtendStageSourcesPayload>(payload);
  if (!sources) co_return std::unexpected(std::move(sources).error());
  co_return extend_stage_sources_reply(*ctx->state, *sources);
}

// The payload parameter is unnamed because its content plays no part: whatever is sent, the same
// refresh runs.
boost::asio::awaitable<ModuleResult> StagingModule::refresh_cache_status(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto refresh = staging::refresh_cache_status(std::move(ctx));
  co_return co_await std::move(refresh);
}

// Follows the same two steps as update_stage_limits: decode, then check the content, and answer
// bad_payload before a file is described.
boost::asio::awaitable<ModuleResult> StagingModule::describe_model_files(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<staging::DescribeModelFilesPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  if (auto checked = staging::check_describe_model_files(*request); !checked)
    co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
  auto describe = describe_model_files_command(std::move(ctx), std::move(*request));
  co_return co_await std::move(describe);
}

// Moves the raw value out of the payload, which this handler owns and does not read again;
// decoding is left to probe_origin_command.
boost::asio::awaitable<ModuleResult> StagingModule::probe_origin(link::CommandPayload payload,
                                                                 std::shared_ptr<const link::ModuleContext> ctx) {
  auto probe = probe_origin_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(probe);
}

// Lends value and context by reference, unlike the awaited commands, because the result is
// complete when the call returns.
boost::asio::awaitable<ModuleResult> StagingModule::pull_inventory(link::CommandPayload payload,
                                                                   std::shared_ptr<const link::ModuleContext> ctx) {
  co_return pull_inventory_command(payload.value, *ctx);
}

// Takes no arguments from the payload; the context moves into the scan, which is awaited to its
// end before the reply goes out.
boost::asio::awaitable<ModuleResult> StagingModule::scan_model_caches(link::CommandPayload,
                                                                      std::shared_ptr<const link::ModuleContext> ctx) {
  auto scan = staging::scan_model_caches(std::move(ctx));
  co_return co_await std::move(scan);
}

// Also ignores the payload and passes the callee's result through as it is.
boost::asio::awaitable<ModuleResult> StagingModule::list_unowned_models(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto list = staging::list_unowned_models(std::move(ctx));
  co_return co_await std::move(list);
}

// The value is not inspected here, so a refusal to delete has to come from
// delete_unowned_model_command. The same holds for the other deletion handlers and the sweep.
boost::asio::awaitable<ModuleResult> StagingModule::delete_unowned_model(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto remove = delete_unowned_model_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(remove);
}

// Awaits the deletion, so the sender's reply carries its outcome and not just an acknowledgement.
boost::asio::awaitable<ModuleResult> StagingModule::delete_cached_model(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto remove = delete_cached_model_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(remove);
}

// Has its own command next to delete_cached_model; the two share no code in this layer, so a
// change to one handler does not reach the other.
boost::asio::awaitable<ModuleResult> StagingModule::delete_cached_model_files(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto remove = delete_cached_model_files_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(remove);
}

// Hands the sweep its raw settings; a missing or odd one is not noticed at this level.
boost::asio::awaitable<ModuleResult> StagingModule::evict_stale(link::CommandPayload payload,
                                                                std::shared_ptr<const link::ModuleContext> ctx) {
  auto sweep = evict_stale_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(sweep);
}

// Concerns the origin and not the local cache, so it goes to a separate command even though the
// handler looks the same.
boost::asio::awaitable<ModuleResult> StagingModule::delete_origin_model(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto remove = delete_origin_model_command(std::move(ctx), std::move(payload.value));
  co_return co_await std::move(remove);
}

// Decodes before seeding, so an unreadable request fails without the seed command being created.
boost::asio::awaitable<ModuleResult> StagingModule::seed_model_to_origin(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<staging::SeedModelPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto seed = seed_model_to_origin_command(std::move(ctx), std::move(*request));
  co_return co_await std::move(seed);
}

// Adoption runs to its end before either task is spawned, so the reap already finds the workloads
// tied to this connection. Both tasks receive their own copy of the shared pointer, which keeps
// the context alive for as long as they hold it.
std::vector<link::TaskHandle> StagingModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  // After the connection start rebuilt the endpoint table and the metrics
  // registry from Docker alone; before any command of this connection runs.
  engine::adopt_connection(*engine::process_workloads(*ctx), ctx);
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, reap_then_watch_task(ctx), "staging cache watch"));
  // Spawned separately, so status passes do not wait for the reap and may run before the watcher
  // has its baseline.
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, cache::cache_status_task(ctx), "staging cache status"));
  // The caller takes over the handles; the module keeps none.
  return tasks;
}

// Looks the folder up afresh on each call and stores nothing. The flag is true in all three
// results, so a reader who wants to know about trouble has to look at the text.
link::ModuleStatus StagingModule::status(const link::ModuleContext& ctx) const {
  const std::string primary = load_cache_roots(ctx.manifest_path).primary.host_path;
  std::error_code ec;
  // With an error code passed in, exists() does not throw and gives false on failure, so a path
  // that cannot be examined is also reported as missing.
  if (!std::filesystem::exists(primary, ec)) return {kName, true, "primary cache dir missing: " + primary};
  // Opening the listing is the readability test. A plain file at this path exists but cannot be
  // opened as a directory, so it ends up as "not readable".
  std::filesystem::directory_iterator listing(primary, ec);
  if (ec) return {kName, true, "primary cache dir not readable: " + primary};
  return {kName, true, "cache ready: " + primary};
}

}  // namespace tlvn::modules
