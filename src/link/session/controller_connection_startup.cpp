#include "link/session/controller_connection_startup.hpp"

#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "docker/docker_watchdog.hpp"
#include "docker/engine_host.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "link/session/registration_limits.hpp"

namespace tlvn::link {

namespace {

constexpr log::Logger kControllerConnectionStartupLog{"tolvane_worker::connection"};

// A container's first listed name with every leading "/" removed (a name
// with a "/" further in, such as "/a/recipe-x", is kept whole and so is no
// managed name).
std::optional<std::string> first_name(const docker::ContainerSummary& c) {
  if (c.names.empty()) return std::nullopt;
  return std::string(docker::strip_leading_slashes(c.names.front()));
}

boost::asio::awaitable<void> probe_docker(StartupReconciliation& out) {
  auto& state = out.docker;
  state.http_forward_allowed_hosts = forward_allowed_hosts_from_env();
  state.process_runtime = is_process_runtime();
  auto client = docker::connect_docker();
  if (!client) {
    state.detail = client.error();
  } else if (auto pong = co_await client->ping(); !pong) {
    state.detail = "docker ping failed: " + pong.error().display();
  } else {
    state.detail = std::string(kDockerReachable);
    state.client = std::move(*client);
  }
  if (state.process_runtime) state.detail = std::string(kProcessRuntimeDocker);
  out.has_docker = state.client.has_value();
  state.available = out.has_docker || state.process_runtime;
}

boost::asio::awaitable<void> take_census(StartupReconciliation& out) {
  if (!out.docker.client) co_return;
  // The watchdog's listing: both must agree on what the node manages.
  auto list = docker::list_managed_containers(*out.docker.client);
  out.census = co_await std::move(list);
}

// The endpoints and the metrics target of one running container, when it is
// a managed workload.
struct EngineRegistration {
  std::vector<engine::PortEndpoint> endpoints;
  std::optional<engine::EngineMetricsTarget> target;
};

boost::asio::awaitable<std::optional<EngineRegistration>> engine_registration_of(const docker::DockerClient& client,
                                                                                 docker::ContainerSummary c) {
  const auto name = first_name(c);
  if (!c.id || !name || !docker::is_managed_workload_container(*name)) co_return std::nullopt;
  auto stage = docker::resolve_engine_host(client, *c.id);
  const auto host = co_await std::move(stage);
  EngineRegistration out;
  for (const auto& port : c.ports) {
    if (!port.public_port) continue;
    if (port.ip == "0.0.0.0")
      kControllerConnectionStartupLog.warn("engine still bound to 0.0.0.0 — relaunch to secure (F18)",
                                           {{"container_id", c.id->substr(0, 12)}, {"port", *port.public_port}});
    out.endpoints.push_back({*port.public_port, *c.id, host});
  }
  // An engine on the host network publishes no port; the port label it was
  // launched with is the port it listens on, so its route survives a restart.
  if (out.endpoints.empty() && c.network_mode == "host") {
    if (const auto port = engine::engine_port_from_labels(c.labels)) out.endpoints.push_back({*port, *c.id, host});
  }
  out.target = engine::engine_metrics_target_from_labels(*c.id, host, c.labels);
  co_return out;
}

// The engine endpoint table and the engine-metrics registry, both rebuilt
// whole from the running managed workload containers. When Docker cannot be
// reached or listed, both keep what they hold.
boost::asio::awaitable<void> refresh_engine_state(CommandStatePtr state) {
  auto client = docker::connect_docker();
  if (!client) co_return;
  auto list = client->list_containers({});
  auto running = co_await std::move(list);
  if (!running) co_return;
  std::vector<engine::PortEndpoint> endpoints;
  std::vector<engine::EngineMetricsTarget> targets;
  for (auto& c : *running) {
    auto of = engine_registration_of(*client, std::move(c));
    auto registration = co_await std::move(of);
    if (!registration) continue;
    for (auto& e : registration->endpoints) endpoints.push_back(std::move(e));
    if (registration->target) targets.push_back(std::move(*registration->target));
  }
  state->part<engine::InferenceTrafficGate>().replace_engine_endpoints(std::move(endpoints));
  state->part<engine::EngineMetricsRegistry>().replace(std::move(targets));
}

}  // namespace

boost::asio::awaitable<void> register_started_engine_container(docker::DockerClient client, std::string container_id,
                                                               CommandStatePtr state) {
  docker::ListContainersOptions options;
  options.filters["id"] = {container_id};
  auto list = client.list_containers(std::move(options));
  auto running = co_await std::move(list);
  if (!running) co_return;
  for (auto& c : *running) {
    // The filter matches id prefixes too.
    if (c.id != container_id) continue;
    auto of = engine_registration_of(client, std::move(c));
    auto registration = co_await std::move(of);
    if (!registration) continue;
    for (auto& e : registration->endpoints)
      state->part<engine::InferenceTrafficGate>().register_engine_endpoint(e.port, std::move(e.container_id),
                                                                          std::move(e.engine_host));
    if (registration->target) state->part<engine::EngineMetricsRegistry>().register_target(std::move(*registration->target));
  }
}

boost::asio::awaitable<StartupReconciliation> reconcile_connection_startup(std::shared_ptr<const ModuleContext> ctx,
                                                                           InventoryBaseline inventory_baseline,
                                                                           LanRegistryCheck lan_registry_check) {
  StartupReconciliation out;
  co_await probe_docker(out);
  if (lan_registry_check) {
    auto check = lan_registry_check();
    out.containerd_image_store = co_await std::move(check);
  }
  co_await take_census(out);
  // Without a connection's context the registration goes into a state of its own.
  auto refresh = refresh_engine_state(ctx ? ctx->state : std::make_shared<CommandState>());
  co_await std::move(refresh);
  if (ctx) ctx->state->part<docker::RunningContainers>().publish(out.census);
  if (ctx && inventory_baseline) {
    auto baseline = inventory_baseline(std::move(ctx));
    co_await std::move(baseline);
  }
  co_return out;
}

}  // namespace tlvn::link
