#include "modules/docker/docker_module.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/docker/container_inspection.hpp"
#include "modules/docker/container_lifecycle.hpp"
#include "modules/docker/docker_events_watcher.hpp"
#include "modules/docker/process_commands.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using link::ModuleError;
using link::ModuleResult;

namespace {

enum Kind : std::size_t {
  kLaunch,
  kStart,
  kRestart,
  kStop,
  kRemove,
  kInspect,
  kLogs,
  kWaitExit,
  kLogStreamStart,
  kLogStreamStop,
  kHealthCheck,
  kHttpForward,
};

}  // namespace

link::ModuleStatus DockerModule::status(const link::ModuleContext&) const {
  return {kName, state_.available, state_.detail};
}

std::vector<link::TaskHandle> DockerModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  std::vector<link::TaskHandle> tasks;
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
    tasks.push_back(
        link::TaskHandle::spawn(ctx->executor, docker_events_watcher(*state_.client, ctx), "docker events watcher"));
  }
  return tasks;
}

asio::awaitable<ModuleResult> DockerModule::handle(std::string kind, link::Json payload,
                                                   std::shared_ptr<const link::ModuleContext> ctx) {
  return handle_payload(std::move(kind), link::CommandPayload(std::move(payload)), std::move(ctx));
}

asio::awaitable<ModuleResult> DockerModule::handle_payload(std::string kind, link::CommandPayload payload,
                                                           std::shared_ptr<const link::ModuleContext> ctx) {
  std::size_t index = 0;
  while (index < kCommands.size() && kCommands[index] != kind) ++index;
  if (index == kCommands.size()) {
    co_return std::unexpected(ModuleError::capability_unavailable("docker owns no command " + kind));
  }
  const auto limit = kTimeLimits[index];
  const auto real_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit * options_.time_limit_scale);

  asio::steady_timer timer(co_await asio::this_coro::executor, real_limit);
  auto work = state_.process_runtime && kind.starts_with("cmd:docker_")
                  ? process_runtime_docker_command(kind, std::move(payload.value), std::move(ctx))
                  : dispatch(index, std::move(payload), std::move(ctx));
  auto expiry = timer.async_wait(use_tuple);
  auto outcome = co_await tlvn::race(std::move(work), std::move(expiry));
  if (outcome.index() == 1) {
    // The handler is dropped where it stands; what it started stays.
    co_return std::unexpected(
        ModuleError::other(fmt::format("{} exceeded worker timeout of {}ms", kind, limit.count())));
  }
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<ModuleResult> DockerModule::dispatch(std::size_t index, link::CommandPayload payload,
                                                     std::shared_ptr<const link::ModuleContext> ctx) const {
  const std::string_view kind = kCommands[index];
  switch (static_cast<Kind>(index)) {
    case kLaunch:
      co_return co_await launch_container(state_.client, std::move(payload),
                                          ctx->state->shared_part<telemetry::GpuReservationRegistry>());
    case kStart:
      co_return co_await start_container(state_.client, std::move(payload));
    case kRestart:
      co_return co_await restart_container(state_.client, std::move(payload));
    case kStop:
      co_return co_await stop_container(state_.client, std::move(payload));
    case kRemove:
      co_return co_await remove_container(state_.client, std::move(payload));
    case kInspect:
      co_return co_await inspect_container_state(state_.client, std::move(payload));
    case kLogs:
      co_return co_await read_container_logs(state_.client, std::move(payload));
    case kWaitExit:
      co_return co_await wait_container_exit(state_.client, std::move(payload), ctx->clock);
    case kLogStreamStart:
      co_return start_log_stream(state_.client, log_streams_, ctx, payload);
    case kLogStreamStop:
      co_return stop_log_stream(*log_streams_, payload);
    case kHealthCheck:
      co_return co_await run_health_check(std::move(payload), ctx->clock, forward_allowed_hosts_, options_.resolve);
    case kHttpForward:
      co_return co_await forward_http_request(forward_allowed_hosts_, std::move(payload), options_.resolve);
  }
  co_return std::unexpected(ModuleError::capability_unavailable("docker owns no command " + std::string(kind)));
}

}  // namespace tlvn::modules
