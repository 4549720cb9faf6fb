/*
 * Answers two questions about a container, its present state and its exit code, through the Docker
 * client. Both commands read the payload first and ask for the client second, so a malformed
 * payload is reported as such even where Docker is unavailable. The state is shaped into JSON by a
 * separate function that needs no daemon.
 */
#include "modules/docker/container_inspection.hpp"

#include "docker/container_lifecycle.hpp"
#include "docker/docker_payloads.hpp"
#include "link/commands/command_payload.hpp"

namespace tlvn::modules {

namespace {

using link::Json;
using link::ModuleError;

// Puts the request's name before the daemon's error text, so the reply shows which call failed.
ModuleError inspect_failed(const docker::DockerError& e) {
  return ModuleError::other("inspect_container: " + e.display());
}

}  // namespace

Json container_state_summary(const docker::ContainerInspect& inspected) {
  Json state = Json::object();
  state["running"] = inspected.running;
  state["exitCode"] = inspected.exit_code;
  state["oomKilled"] = inspected.oom_killed;
  state["status"] = inspected.state_status;
  // The key is left out, not set to null, when there is no health status, so readers must test for
  // its presence.
  if (inspected.health_status) state["healthStatus"] = *inspected.health_status;
  return state;
}

// Returns a copy of the client, so a caller may move its own into a longer operation, as the exit
// wait does.
std::expected<docker::DockerClient, ModuleError> docker_client_or_unavailable(
    const std::optional<docker::DockerClient>& client) {
  if (!client) return std::unexpected(ModuleError::capability_unavailable("docker"));
  return *client;
}

boost::asio::awaitable<link::ModuleResult> inspect_container_state(std::optional<docker::DockerClient> client,
                                                                   link::CommandPayload payload) {
  auto request = link::read_payload<docker::payloads::ContainerRefPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  auto inspected = co_await docker->inspect_container(std::move(request->container_id));
  if (!inspected) co_return std::unexpected(inspect_failed(inspected.error()));
  Json out = Json::object();
  out["state"] = container_state_summary(*inspected);
  co_return out;
}

boost::asio::awaitable<link::ModuleResult> wait_container_exit(std::optional<docker::DockerClient> client,
                                                               link::CommandPayload payload, ClockPtr clock) {
  auto request = link::read_payload<docker::payloads::WaitExitPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  // The client, the id and the clock are all moved into the wait; none of them may be used
  // afterwards.
  auto wait = docker::wait_for_container_exit(std::move(*docker), std::move(request->container_id),
                                              request->timeout_ms, std::move(clock));
  auto exited = co_await std::move(wait);
  // This error is already a text and is passed on without a prefix, unlike the inspection error
  // above.
  if (!exited) co_return std::unexpected(ModuleError::other(std::move(exited).error()));
  Json out = Json::object();
  out["exitCode"] = *exited;
  co_return out;
}

}  // namespace tlvn::modules
