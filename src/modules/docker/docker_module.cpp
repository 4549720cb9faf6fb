/*
 * Connects the command table's Docker, log stream, health check and forwarding kinds to the
 * functions that carry them out, and starts the connection's background tasks. A command enters
 * through run, which sends it either to the host-process workloads or through the table to its
 * handler; most handlers just add the module's state, such as the client, the allow list or the
 * stream registry, to the payload. Launch does more: it first waits for engines left by an earlier
 * worker.
 */
#include "modules/docker/docker_module.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "docker/docker_payloads.hpp"
#include "engine_launch/earlier_engines.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/docker/container_inspection.hpp"
#include "modules/docker/container_lifecycle.hpp"
#include "modules/docker/docker_events_watcher.hpp"
#include "modules/docker/process_commands.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::ModuleResult;

// Reports what state_ holds without asking Docker, which is why status_is_immediate can answer
// true.
link::ModuleStatus DockerModule::status(const link::ModuleContext&) const {
  return {kName, state_.available, state_.detail};
}

// The handles go back to the caller and the module keeps none, so stopping these tasks is up to
// whoever holds the returned vector.
std::vector<link::TaskHandle> DockerModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  std::vector<link::TaskHandle> tasks;
  // Copies the signal instead of capturing ctx. A context without a signal turns the reconnect
  // request into a no-op.
  auto reconnect = [signal = ctx->reconnect] {
    if (signal) signal->notify();
  };
  tasks.push_back(
      link::TaskHandle::spawn(ctx->executor,
                              docker::docker_watchdog(state_.client, std::move(reconnect),
                                                      ctx->state->shared_part<telemetry::GpuReservationRegistry>(),
                                                      ctx->state->shared_part<docker::RunningContainers>(),
                                                      options_.watchdog),
                              "docker watchdog"));
  // Without Docker at connection start there is nothing to watch; the
  // watchdog asks for a new connection once Docker answers.
  if (state_.client) {
    // Client and context are copied into the watcher, so it does not refer back to the module
    // while it runs.
    tasks.push_back(
        link::TaskHandle::spawn(ctx->executor, docker_events_watcher(*state_.client, ctx), "docker events watcher"));
  }
  return tasks;
}

// Not a coroutine itself: it picks one of two awaitables and returns it for the caller to await.
asio::awaitable<ModuleResult> DockerModule::run(const Row& row, link::CommandPayload payload,
                                                std::shared_ptr<const link::ModuleContext> ctx) {
  // The prefix decides, so in the process runtime "cmd:docker_stop" goes to the process workloads,
  // while "cmd:log_stream_start", "cmd:log_stream_stop", "cmd:health_check" and "cmd:http_forward"
  // still go through the table.
  if (state_.process_runtime && row.kind.starts_with("cmd:docker_"))
    return process_runtime_docker_command(std::string(row.kind), std::move(payload.value), std::move(ctx));
  return TableModule::run(row, std::move(payload), std::move(ctx));
}

asio::awaitable<ModuleResult> DockerModule::docker_launch(link::CommandPayload payload,
                                                          std::shared_ptr<const link::ModuleContext> ctx) {
  // The engines an earlier worker left may still hold the GPUs or the name
  // asked for. A payload that cannot be read is refused by the launch itself.
  engine::LaunchNeeds needs;
  // The payload is read here just to learn the name and GPUs, and is not moved, because
  // launch_container reads it again. When reading fails, needs stays empty and the wait below
  // still takes place.
  if (auto request = link::read_payload<docker::payloads::LaunchPayload>(payload)) {
    needs.name = request->name;
    // Ids arrive unsigned but are compared as signed numbers later, so they are capped before the
    // cast. Without the cap 18446744073709551615 would turn into -1; with it the id becomes
    // 9223372036854775807, and small ids such as 3 pass unchanged.
    constexpr std::uint64_t kMost = std::numeric_limits<std::int64_t>::max();
    for (const auto id : request->gpu_ids.value_or(std::vector<std::uint64_t>{}))
      needs.gpu_ids.push_back(static_cast<std::int64_t>(std::min(id, kMost)));
  }
  // The launch must come after this wait. If the wait fails, its text becomes the command's error
  // and no container is launched.
  auto reclaimed = ctx->state->part<engine::EarlierEngines>().wait_reclaimed(std::move(needs));
  if (auto waited = co_await std::move(reclaimed); !waited)
    co_return std::unexpected(link::ModuleError::other(std::move(waited).error()));
  co_return co_await launch_container(state_.client, std::move(payload),
                                      ctx->state->shared_part<telemetry::GpuReservationRegistry>());
}

// As in the handlers below, the client is copied into the call, so the module's own stays in place
// for the next command. It may be empty; the called function deals with that.
asio::awaitable<ModuleResult> DockerModule::docker_start(link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext>) {
  co_return co_await start_container(state_.client, std::move(payload));
}

asio::awaitable<ModuleResult> DockerModule::docker_restart(link::CommandPayload payload,
                                                           std::shared_ptr<const link::ModuleContext>) {
  co_return co_await restart_container(state_.client, std::move(payload));
}

asio::awaitable<ModuleResult> DockerModule::docker_stop(link::CommandPayload payload,
                                                        std::shared_ptr<const link::ModuleContext>) {
  co_return co_await stop_container(state_.client, std::move(payload));
}

asio::awaitable<ModuleResult> DockerModule::docker_remove(link::CommandPayload payload,
                                                          std::shared_ptr<const link::ModuleContext>) {
  co_return co_await remove_container(state_.client, std::move(payload));
}

asio::awaitable<ModuleResult> DockerModule::docker_inspect(link::CommandPayload payload,
                                                           std::shared_ptr<const link::ModuleContext>) {
  co_return co_await inspect_container_state(state_.client, std::move(payload));
}

asio::awaitable<ModuleResult> DockerModule::docker_logs(link::CommandPayload payload,
                                                        std::shared_ptr<const link::ModuleContext>) {
  co_return co_await read_container_logs(state_.client, std::move(payload));
}

// Passes the context's clock along, so the wait runs on the same clock as the connection's other
// timed work.
asio::awaitable<ModuleResult> DockerModule::docker_wait_exit(link::CommandPayload payload,
                                                             std::shared_ptr<const link::ModuleContext> ctx) {
  co_return co_await wait_container_exit(state_.client, std::move(payload), ctx->clock);
}

// Nothing is awaited here: the command is answered once the stream's task is spawned, and the
// stream runs on after the reply. The registry is passed as a shared pointer because that task
// keeps using it.
asio::awaitable<ModuleResult> DockerModule::log_stream_start(link::CommandPayload payload,
                                                             std::shared_ptr<const link::ModuleContext> ctx) {
  co_return start_log_stream(state_.client, log_streams_, ctx, payload);
}

// Takes the registry by reference, since the stop is finished before this returns and spawns
// nothing.
asio::awaitable<ModuleResult> DockerModule::log_stream_stop(link::CommandPayload payload,
                                                            std::shared_ptr<const link::ModuleContext>) {
  co_return stop_log_stream(*log_streams_, payload);
}

// Gets the same allow list and resolver as http_forward, so both commands work from one set of
// permitted hosts.
asio::awaitable<ModuleResult> DockerModule::health_check(link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext> ctx) {
  co_return co_await run_health_check(std::move(payload), ctx->clock, forward_allowed_hosts_, options_.resolve);
}

asio::awaitable<ModuleResult> DockerModule::http_forward(link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext>) {
  co_return co_await forward_http_request(forward_allowed_hosts_, std::move(payload), options_.resolve);
}

}  // namespace tlvn::modules
