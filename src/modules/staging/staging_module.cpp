#include "modules/staging/staging_module.hpp"

#include <algorithm>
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
  if (is_process_runtime()) {
    auto reclaim = engine::reclaim_previous_workloads(ctx->runtime_dir, ctx->clock,
                                                      ctx->state->shared_part<telemetry::GpuReservationRegistry>());
    if (auto reclaimed = co_await std::move(reclaim); !reclaimed)
      kStagingModuleLog.warn("could not reap process-runtime workloads from a previous worker",
                             {{"error", reclaimed.error().display()}});
  }
  auto watch = cache::cache_watch_task(std::move(ctx));
  co_await std::move(watch);
}

ModuleResult update_inference_pressure(const link::CommandPayload& payload, engine::InferenceTrafficGate& gate) {
  const auto pressure = link::read_payload<staging::InferencePressure>(payload);
  if (!pressure) return std::unexpected(pressure.error());
  const auto normalised = staging::normalise_inference_pressure(*pressure);
  // The gate writes floor, wake, active, the controller mark and, when
  // inactive, a second wake, in that order.
  gate.apply_inference_pressure(normalised.active, normalised.throttled ? "throttled" : "strict",
                                normalised.floor_bytes_per_second);
  return staging::inference_pressure_reply(normalised);
}

}  // namespace

boost::asio::awaitable<ModuleResult> StagingModule::handle(std::string kind, link::Json payload,
                                                           std::shared_ptr<const link::ModuleContext> ctx) {
  return handle_payload(std::move(kind), link::CommandPayload(std::move(payload)), std::move(ctx));
}

boost::asio::awaitable<ModuleResult> StagingModule::handle_payload(std::string kind, link::CommandPayload payload,
                                                                   std::shared_ptr<const link::ModuleContext> ctx) {
  if (std::find(kCommands.begin(), kCommands.end(), kind) == kCommands.end())
    co_return std::unexpected(ModuleError::capability_unavailable("staging owns no command " + kind));
  if (kind == "cmd:update_inference_pressure") co_return update_inference_pressure(payload, ctx->state->part<engine::InferenceTrafficGate>());
  if (kind == "cmd:launch_recipe") {
    auto launch = launch_recipe_command(std::move(payload), std::move(ctx));
    co_return co_await std::move(launch);
  }
  if (kind == "cmd:stage_resources") {
    auto request = link::read_payload<staging::StageResourcesPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto run = stage_resources_command(std::move(ctx), std::move(*request));
    co_return co_await std::move(run);
  }
  if (kind == "cmd:cancel_stage_resources") {
    auto command = link::read_payload<staging::StageControlCommand>(payload);
    if (!command) co_return std::unexpected(std::move(command).error());
    auto cancel = cancel_stage_resources_command(std::move(ctx), std::move(*command));
    co_return co_await std::move(cancel);
  }
  if (kind == "cmd:list_stage_operations") co_return list_stage_operations_reply(*ctx->state);
  if (kind == "cmd:update_stage_limits") {
    auto limits = link::read_payload<staging::StageOperationLimits>(payload);
    if (!limits) co_return std::unexpected(std::move(limits).error());
    if (auto checked = staging::check_stage_limits(*limits); !checked)
      co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
    auto update = update_stage_limits_command(ctx->state, std::move(*limits));
    co_return co_await std::move(update);
  }
  if (kind == "cmd:extend_stage_sources") {
    auto sources = link::read_payload<staging::ExtendStageSourcesPayload>(payload);
    if (!sources) co_return std::unexpected(std::move(sources).error());
    co_return extend_stage_sources_reply(*ctx->state, *sources);
  }
  if (kind == "cmd:refresh_cache_status") {
    auto refresh = staging::refresh_cache_status(std::move(ctx));
    co_return co_await std::move(refresh);
  }
  if (kind == "cmd:describe_model_files") {
    auto request = link::read_payload<staging::DescribeModelFilesPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    if (auto checked = staging::check_describe_model_files(*request); !checked)
      co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
    auto describe = describe_model_files_command(std::move(ctx), std::move(*request));
    co_return co_await std::move(describe);
  }
  if (kind == "cmd:probe_origin") {
    auto probe = probe_origin_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(probe);
  }
  if (kind == "cmd:pull_inventory") co_return pull_inventory_command(payload.value, *ctx);
  if (kind == "cmd:scan_model_caches") {
    auto scan = staging::scan_model_caches(std::move(ctx));
    co_return co_await std::move(scan);
  }
  if (kind == "cmd:list_unowned_models") {
    auto list = staging::list_unowned_models(std::move(ctx));
    co_return co_await std::move(list);
  }
  if (kind == "cmd:delete_unowned_model") {
    auto remove = delete_unowned_model_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(remove);
  }
  if (kind == "cmd:delete_cached_model") {
    auto remove = delete_cached_model_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(remove);
  }
  if (kind == "cmd:delete_cached_model_files") {
    auto remove = delete_cached_model_files_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(remove);
  }
  if (kind == "cmd:evict_stale") {
    auto sweep = evict_stale_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(sweep);
  }
  if (kind == "cmd:delete_origin_model") {
    auto remove = delete_origin_model_command(std::move(ctx), std::move(payload.value));
    co_return co_await std::move(remove);
  }
  if (kind == "cmd:seed_model_to_origin") {
    auto request = link::read_payload<staging::SeedModelPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto seed = seed_model_to_origin_command(std::move(ctx), std::move(*request));
    co_return co_await std::move(seed);
  }
  // Every listed kind has its branch above.
  co_return std::unexpected(ModuleError::capability_unavailable("staging owns no command " + kind));
}

std::vector<link::TaskHandle> StagingModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  // After the connection start rebuilt the endpoint table and the metrics
  // registry from Docker alone; before any command of this connection runs.
  engine::adopt_connection(*engine::process_workloads(*ctx), ctx);
  std::vector<link::TaskHandle> tasks;
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, reap_then_watch_task(ctx), "staging cache watch"));
  tasks.push_back(link::TaskHandle::spawn(ctx->executor, cache::cache_status_task(ctx), "staging cache status"));
  return tasks;
}

link::ModuleStatus StagingModule::status(const link::ModuleContext& ctx) const {
  const std::string primary = load_cache_roots(ctx.manifest_path).primary.host_path;
  std::error_code ec;
  if (!std::filesystem::exists(primary, ec)) return {kName, true, "primary cache dir missing: " + primary};
  std::filesystem::directory_iterator listing(primary, ec);
  if (ec) return {kName, true, "primary cache dir not readable: " + primary};
  return {kName, true, "cache ready: " + primary};
}

}  // namespace tlvn::modules
