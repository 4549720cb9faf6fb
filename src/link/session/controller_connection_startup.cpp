#include "link/session/controller_connection_startup.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "docker/docker_watchdog.hpp"
#include "docker/engine_host.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "link/session/registration_limits.hpp"

namespace tlvn::link {

namespace {

using StartupDeadline = std::chrono::steady_clock::time_point;

constexpr log::Logger kControllerConnectionStartupLog{"tolvane_worker::connection"};

// A container's first listed name with every leading "/" removed (a name
// with a "/" further in, such as "/a/recipe-x", is kept whole and so is no
// managed name).
std::optional<std::string> first_name(const docker::ContainerSummary& c) {
  if (c.names.empty()) return std::nullopt;
  return std::string(docker::strip_leading_slashes(c.names.front()));
}

// What the step gives, or nothing when the deadline comes first: the step is
// then cancelled, and with it its Docker request.
template <class T>
boost::asio::awaitable<std::optional<T>> before(StartupDeadline deadline, boost::asio::awaitable<T> step) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto expiry = timer.async_wait(use_tuple);
  auto outcome = co_await tlvn::race(std::move(step), std::move(expiry));
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

boost::asio::awaitable<docker::DockerResult<std::string>> ping_within(docker::DockerClient client,
                                                                      std::chrono::milliseconds limit) {
  auto settings = client.settings();
  settings.request_timeout = std::min(settings.request_timeout, limit);
  auto bounded = docker::DockerClient::create(std::move(settings));
  if (!bounded) co_return std::unexpected(std::move(bounded).error());
  auto pinging = bounded->ping();
  co_return co_await std::move(pinging);
}

// The ping is the first step and has the whole limit: a daemon that accepts
// and never answers, or stalls halfway through its answer, fails it ("Docker
// did not answer within …") like any other failed ping. The deadline bounds
// it as well, so no part of the exchange can outlast the start. The client
// kept for the connection has the usual request limit.
boost::asio::awaitable<void> probe_docker(StartupReconciliation& out, std::chrono::milliseconds limit,
                                          StartupDeadline deadline) {
  auto& state = out.docker;
  state.http_forward_allowed_hosts = forward_allowed_hosts_from_env();
  state.process_runtime = is_process_runtime();
  auto client = docker::connect_docker();
  if (!client) {
    state.detail = client.error();
  } else {
    auto pinging = ping_within(*client, limit);
    auto pong = co_await before(deadline, std::move(pinging));
    if (!pong) {
      state.detail = "docker ping failed: " + docker::timed_out_text(limit);
    } else if (!*pong) {
      state.detail = "docker ping failed: " + pong->error().display();
    } else {
      state.detail = std::string(kDockerReachable);
      state.client = std::move(*client);
    }
  }
  if (state.process_runtime) state.detail = std::string(kProcessRuntimeDocker);
  out.has_docker = state.client.has_value();
  state.available = out.has_docker || state.process_runtime;
}

boost::asio::awaitable<void> take_census(StartupReconciliation& out, StartupDeadline deadline) {
  if (!out.docker.client) co_return;
  // The watchdog's listing: both must agree on what the node manages.
  auto list = docker::list_managed_containers(*out.docker.client);
  auto census = co_await before(deadline, std::move(list));
  if (census) {
    out.census = std::move(*census);
  } else {
    out.cut.census = true;
  }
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
boost::asio::awaitable<bool> refresh_engine_state(docker::DockerClient client, CommandStatePtr state) {
  auto list = client.list_containers({});
  auto running = co_await std::move(list);
  if (!running) co_return false;
  std::vector<engine::PortEndpoint> endpoints;
  std::vector<engine::EngineMetricsTarget> targets;
  for (auto& c : *running) {
    auto of = engine_registration_of(client, std::move(c));
    auto registration = co_await std::move(of);
    if (!registration) continue;
    for (auto& e : registration->endpoints) endpoints.push_back(std::move(e));
    if (registration->target) targets.push_back(std::move(*registration->target));
  }
  state->part<engine::InferenceTrafficGate>().replace_engine_endpoints(std::move(endpoints));
  state->part<engine::EngineMetricsRegistry>().replace(std::move(targets));
  co_return true;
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
                                                                           LanRegistryCheck lan_registry_check,
                                                                           std::chrono::milliseconds docker_limit) {
  const StartupDeadline docker_deadline = std::chrono::steady_clock::now() + docker_limit;
  StartupReconciliation out;
  out.docker_deadline = docker_deadline;
  co_await probe_docker(out, docker_limit, docker_deadline);
  // Without a client that answered, the steps below go on without Docker:
  // whatever they would ask it could hold the connection as long again.
  if (lan_registry_check && out.docker.client) {
    auto check = lan_registry_check();
    auto checked = co_await before(docker_deadline, std::move(check));
    out.containerd_image_store = checked.value_or(false);
  }
  co_await take_census(out, docker_deadline);
  if (out.docker.client) {
    // Without a connection's context the registration goes into a state of its own.
    auto refresh = refresh_engine_state(*out.docker.client, ctx ? ctx->state : std::make_shared<CommandState>());
    // Cut short, both tables keep what they held rather than a part of it,
    // until the refresh is done again beside the link.
    const auto refreshed = co_await before(docker_deadline, std::move(refresh));
    out.cut.engines = !refreshed.has_value();
  }
  if (ctx) ctx->state->part<docker::RunningContainers>().publish(out.census);
  if (ctx && inventory_baseline) {
    auto baseline = inventory_baseline(std::move(ctx));
    co_await std::move(baseline);
  }
  co_return out;
}

boost::asio::awaitable<void> finish_cut_startup_steps(std::optional<docker::DockerClient> client, CutStartupSteps cut,
                                                      CommandStatePtr state) {
  if (!client || !state) co_return;
  if (cut.census) {
    // A failed listing publishes nothing: the watchdog or the events may
    // have published since.
    auto list = docker::try_list_managed_containers(*client);
    if (auto census = co_await std::move(list)) state->part<docker::RunningContainers>().publish(std::move(*census));
  }
  if (cut.engines) {
    auto refresh = refresh_engine_state(*client, std::move(state));
    // A Docker that fails now leaves both tables as they are, to its events.
    (void)co_await std::move(refresh);
  }
}

boost::asio::awaitable<std::optional<std::vector<docker::ImageSummary>>> startup_images(
    std::optional<docker::DockerClient> client, std::chrono::steady_clock::time_point deadline) {
  if (!client) co_return std::nullopt;
  auto list = client->list_images({});
  auto listed = co_await before(deadline, std::move(list));
  if (!listed || !*listed) co_return std::nullopt;
  co_return std::move(**listed);
}

}  // namespace tlvn::link
