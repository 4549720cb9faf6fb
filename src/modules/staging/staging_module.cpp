#include "modules/staging/staging_module.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"
#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/unbuilt_module.hpp"
#include "staging/launch/process_state.hpp"
#include "staging/launch/process_workloads.hpp"
#include "staging/launch/recipe_launch.hpp"
#include "staging/launch_payload.hpp"
#include "staging/stage_commands.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::modules {

namespace {

using link::ModuleError;
using link::ModuleResult;

constexpr log::Logger kStagingModuleLog{"tolvane_worker::staging"};

// The reap of workloads a previous worker left in the process runtime, then
// the cache watcher, which arrives with the cache watcher's code.
boost::asio::awaitable<void> reap_then_watch_task(std::shared_ptr<const link::ModuleContext> ctx) {
  if (is_process_runtime()) {
    auto reclaim = staging::reclaim_previous_workloads(ctx->runtime_dir, ctx->clock);
    if (auto reclaimed = co_await std::move(reclaim); !reclaimed)
      kStagingModuleLog.warn("could not reap process-runtime workloads from a previous worker",
                             {{"error", reclaimed.error().display()}});
  }
}

// A named check of a payload that was read: its text is a bad payload.
ModuleResult refuse_unless(const std::expected<void, std::string>& check) {
  if (!check) return std::unexpected(ModuleError::bad_payload(check.error()));
  return link::Json(nullptr);
}

ModuleResult update_inference_pressure(const link::CommandPayload& payload) {
  const auto pressure = link::read_payload<staging::InferencePressure>(payload);
  if (!pressure) return std::unexpected(pressure.error());
  const auto normalised = staging::normalise_inference_pressure(*pressure);
  // The gate writes floor, wake, active, the controller mark and, when
  // inactive, a second wake, in that order.
  engine::apply_inference_pressure(normalised.active, normalised.throttled ? "throttled" : "strict",
                                   normalised.floor_bytes_per_second);
  return staging::inference_pressure_reply(normalised);
}

// Reads the payloads of the commands whose bodies are not in this build yet,
// so a bad one is refused now exactly as it will be then; a good one gets the
// not-built text.
ModuleResult read_unbuilt_command(std::string_view kind, const link::CommandPayload& payload) {
  const auto unbuilt = [&]() -> ModuleResult { return std::unexpected(ModuleError::other(not_built_yet_text(kind))); };
  const auto read = [&]<class T>(auto&& check) -> ModuleResult {
    const auto record = link::read_payload<T>(payload);
    if (!record) return std::unexpected(record.error());
    if (auto checked = check(*record); !checked) return checked;
    return unbuilt();
  };
  if (kind == "cmd:describe_model_files")
    return read.operator()<staging::DescribeModelFilesPayload>(
        [](const auto& d) { return refuse_unless(staging::check_describe_model_files(d)); });
  return unbuilt();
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
  if (kind == "cmd:update_inference_pressure") co_return update_inference_pressure(payload);
  if (kind == "cmd:launch_recipe") {
    auto launch = staging::launch_recipe(std::move(payload), std::move(ctx));
    co_return co_await std::move(launch);
  }
  if (kind == "cmd:stage_resources") {
    auto request = link::read_payload<staging::StageResourcesPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto run = staging::run_stage_resources(std::move(ctx), std::move(*request));
    co_return co_await std::move(run);
  }
  if (kind == "cmd:cancel_stage_resources") {
    auto command = link::read_payload<staging::StageControlCommand>(payload);
    if (!command) co_return std::unexpected(std::move(command).error());
    auto cancel = staging::cancel_stage_resources(std::move(ctx), std::move(*command));
    co_return co_await std::move(cancel);
  }
  if (kind == "cmd:list_stage_operations") co_return staging::list_stage_operations();
  if (kind == "cmd:update_stage_limits") {
    auto limits = link::read_payload<staging::StageOperationLimits>(payload);
    if (!limits) co_return std::unexpected(std::move(limits).error());
    if (auto checked = staging::check_stage_limits(*limits); !checked)
      co_return std::unexpected(ModuleError::bad_payload(std::move(checked).error()));
    auto update = staging::update_stage_limits(std::move(*limits));
    co_return co_await std::move(update);
  }
  if (kind == "cmd:extend_stage_sources") {
    auto sources = link::read_payload<staging::ExtendStageSourcesPayload>(payload);
    if (!sources) co_return std::unexpected(std::move(sources).error());
    co_return staging::extend_stage_sources(*sources);
  }
  co_return read_unbuilt_command(kind, payload);
}

std::vector<link::TaskHandle> StagingModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  // After the connection start rebuilt the endpoint table and the metrics
  // registry from Docker alone; before any command of this connection runs.
  staging::adopt_connection(ctx);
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
