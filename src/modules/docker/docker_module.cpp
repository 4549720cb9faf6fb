#include "modules/docker/docker_module.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/unbuilt_module.hpp"
#include "modules/docker/container_inspection.hpp"
#include "modules/docker/docker_payloads.hpp"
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

ModuleResult not_built_yet(std::string_view kind) {
  return std::unexpected(ModuleError::other(not_built_yet_text(kind)));
}

// A handler whose work is not in this build yet still reads its payload and
// takes the client in the order every Docker handler does, so the controller
// sees the same refusals it will see once the handler is built.
template <class Record>
ModuleResult read_then_not_built(std::string_view kind, const link::CommandPayload& payload,
                                 const std::optional<docker::DockerClient>* client) {
  auto request = link::read_payload<Record>(payload);
  if (!request) return std::unexpected(std::move(request).error());
  if (client != nullptr) {
    if (auto docker = docker_client_or_unavailable(*client); !docker) return std::unexpected(std::move(docker).error());
  }
  return not_built_yet(kind);
}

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
                                                      telemetry::global_gpu_reservations(), options_.watchdog),
                              "docker watchdog"));
  // The events watcher joins the watchdog here, with a client only, when it is built.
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
                  ? process_runtime_command(kind, std::move(payload))
                  : dispatch(index, std::move(payload), std::move(ctx));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(work) || std::move(expiry));
  if (outcome.index() == 1) {
    // The handler is dropped where it stands; what it started stays.
    co_return std::unexpected(
        ModuleError::other(fmt::format("{} exceeded worker timeout of {}ms", kind, limit.count())));
  }
  co_return std::move(std::get<0>(outcome));
}

asio::awaitable<ModuleResult> DockerModule::process_runtime_command(std::string kind, link::CommandPayload) const {
  // The process workloads answer these once their runtime is built.
  co_return not_built_yet(kind);
}

asio::awaitable<ModuleResult> DockerModule::dispatch(std::size_t index, link::CommandPayload payload,
                                                     std::shared_ptr<const link::ModuleContext> ctx) const {
  namespace p = docker_payloads;
  const std::string_view kind = kCommands[index];
  const auto* client = &state_.client;
  switch (static_cast<Kind>(index)) {
    case kInspect:
      co_return co_await inspect_container_state(state_.client, std::move(payload));
    case kWaitExit:
      co_return co_await wait_container_exit(state_.client, std::move(payload), ctx->clock);
    case kLaunch:
      co_return read_then_not_built<p::LaunchPayload>(kind, payload, client);
    case kStart:
    case kRestart:
      co_return read_then_not_built<p::ContainerRefPayload>(kind, payload, client);
    case kStop:
      co_return read_then_not_built<p::StopPayload>(kind, payload, client);
    case kRemove:
      co_return read_then_not_built<p::RemovePayload>(kind, payload, client);
    case kLogs:
      co_return read_then_not_built<p::LogsPayload>(kind, payload, client);
    case kLogStreamStart:
      // The stream asks for the client before it looks at the payload.
      if (auto docker = docker_client_or_unavailable(state_.client); !docker) {
        co_return std::unexpected(std::move(docker).error());
      }
      co_return read_then_not_built<p::LogStreamStartPayload>(kind, payload, nullptr);
    case kLogStreamStop:
      co_return read_then_not_built<p::LogStreamStopPayload>(kind, payload, nullptr);
    case kHealthCheck:
      co_return read_then_not_built<p::HealthCheckPayload>(kind, payload, nullptr);
    case kHttpForward:
      co_return read_then_not_built<p::HttpForwardPayload>(kind, payload, nullptr);
  }
  co_return std::unexpected(ModuleError::capability_unavailable("docker owns no command " + std::string(kind)));
}

}  // namespace tlvn::modules
