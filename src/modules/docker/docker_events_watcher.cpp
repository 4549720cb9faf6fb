/*
 * Turns each container change reported by the Docker area's watch into updates of the node's state
 * and, where the change asks for it, an event to the controller. The watcher binds the client and
 * context into a handler; the handler sorts containers by name, updates the registries and the
 * running-container snapshot for managed ones, and relays last. The registries are parts of the
 * context's shared command state, so other code on the connection sees the result.
 */
#include "modules/docker/docker_events_watcher.hpp"

#include <optional>
#include <string>

#include "docker/docker_watchdog.hpp"
#include "docker/running_containers.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/container_event.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kCompanionPrefix = "tlvn-app-";

// Releases what the node kept for a workload container that went away, one
// registry after the other (never two locks at once).
void forget_workload(CommandState& state, const std::string& container_id) {
  state.part<engine::InferenceTrafficGate>().forget_workload(container_id);
  state.part<engine::EngineMetricsRegistry>().forget(container_id);
  state.part<telemetry::EngineSampleRegistry>().remove(container_id);
  state.part<telemetry::GpuReservationRegistry>().stamp(container_id);
}

asio::awaitable<void> handle_change(docker::DockerClient client, std::shared_ptr<const link::ModuleContext> ctx,
                                    docker::ContainerChange change) {
  // Companion containers skip the whole managed block: they have no registry entries to release
  // and do not refresh the snapshot, but can still be relayed.
  const bool managed = docker::is_managed_workload_container(change.name);
  if (!managed && !change.name.starts_with(kCompanionPrefix)) co_return;
  if (managed) {
    if (change.cleanup) forget_workload(*ctx->state, change.id);
    if (change.action == "start") {
      // A restarted engine serves again: what its stop or death forgot comes back.
      auto registered = link::register_started_engine_container(client, change.id, ctx->state);
      co_await std::move(registered);
    }
    // The list is read anew on each managed change, whatever the action, so the snapshot does not
    // depend on adding up single events.
    auto list = docker::list_managed_containers(client);
    ctx->state->part<docker::RunningContainers>().publish(co_await std::move(list));
  }
  // Relaying comes last because it moves the id and name out of the change, and the steps above
  // still need them.
  if (change.relayed) {
    link::ContainerEvent event{ctx->node_id, std::string(*change.relayed), std::move(change.id),
                               std::move(change.name)};
    link::relay_container_event(ctx->outbound, event);
  }
}

}  // namespace

asio::awaitable<void> docker_events_watcher(docker::DockerClient client,
                                            std::shared_ptr<const link::ModuleContext> ctx) {
  // Client and context are captured by value and copied into each handler call, so the client can
  // be moved into the watch below.
  docker::ContainerChangeHandler on_change = [client, ctx](docker::ContainerChange change) {
    return handle_change(client, ctx, std::move(change));
  };
  docker::EventsPause pause = [ctx](std::chrono::milliseconds delay) { return ctx->clock->sleep(delay); };
  auto watch = docker::watch_container_events(std::move(client), std::move(on_change), std::move(pause));
  co_await std::move(watch);
}

}  // namespace tlvn::modules
