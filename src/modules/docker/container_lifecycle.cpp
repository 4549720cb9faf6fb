#include "modules/docker/container_lifecycle.hpp"

#include <cstdint>
#include <limits>

#include "docker/engine_host.hpp"
#include "link/commands/command_payload.hpp"
#include "modules/docker/container_inspection.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

namespace p = docker_payloads;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

// The daemon's grace period before it kills a container that ignores the stop signal.
constexpr int kStopGraceSeconds = 30;

ModuleError docker_failed(std::string_view request, const docker::DockerError& e) {
  return ModuleError::other(std::string(request) + ": " + e.display());
}

// The words of a command line split at runs of white space; spaces only give none.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && util::is_ascii_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !util::is_ascii_space(command[i])) ++i;
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

// GPU indices as the registry and DeviceIDs name them; a value that does not
// fit 32 bits would reserve another GPU than the one the container gets.
std::expected<std::vector<std::uint32_t>, ModuleError> gpu_indices(const std::vector<std::uint64_t>& ids) {
  std::vector<std::uint32_t> out;
  out.reserve(ids.size());
  for (const auto id : ids) {
    if (id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(ModuleError::bad_payload("gpuIds must be at most 4294967295"));
    }
    out.push_back(static_cast<std::uint32_t>(id));
  }
  return out;
}

}  // namespace

Json container_create_body(const p::LaunchPayload& launch, const std::string& bind_ip,
                           const std::optional<std::string>& network) {
  Json body = Json::object();
  body["Image"] = launch.image;
  if (launch.command && !launch.command->empty()) body["Cmd"] = command_words(*launch.command);
  if (launch.env) {
    Json env = Json::array();
    for (const auto& [name, value] : *launch.env) env.push_back(name + "=" + value);
    body["Env"] = std::move(env);
  }
  const bool host_network = launch.network_mode && *launch.network_mode == "host";
  Json host_config = Json::object();
  if (host_network) {
    host_config["NetworkMode"] = "host";
  } else {
    if (launch.ports) {
      Json exposed = Json::object();
      for (const auto& [container_port, host_port] : *launch.ports) exposed[container_port] = Json::object();
      body["ExposedPorts"] = std::move(exposed);
    }
    if (launch.ports && !launch.ports->empty()) {
      Json bindings = Json::object();
      for (const auto& [container_port, host_port] : *launch.ports) {
        Json binding = Json::object();
        binding["HostIp"] = bind_ip;
        binding["HostPort"] = std::to_string(host_port);
        bindings[container_port] = Json::array({std::move(binding)});
      }
      host_config["PortBindings"] = std::move(bindings);
    }
    if (launch.gpu_ids && !launch.gpu_ids->empty()) {
      Json ids = Json::array();
      for (const auto id : *launch.gpu_ids) ids.push_back(std::to_string(id));
      Json request = Json::object();
      request["Driver"] = "";
      request["Count"] = 0;
      request["DeviceIDs"] = std::move(ids);
      request["Capabilities"] = Json::array({Json::array({"gpu"})});
      request["Options"] = Json::object();
      host_config["DeviceRequests"] = Json::array({std::move(request)});
    }
    if (network) host_config["NetworkMode"] = *network;
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

boost::asio::awaitable<ModuleResult> launch_container(std::optional<docker::DockerClient> client,
                                                      link::CommandPayload payload) {
  auto request = link::read_payload<p::LaunchPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  std::vector<std::uint32_t> gpus;
  if (request->gpu_ids) {
    auto indices = gpu_indices(*request->gpu_ids);
    if (!indices) co_return std::unexpected(std::move(indices).error());
    gpus = std::move(*indices);
  }
  const Json body = container_create_body(*request, docker::engine_bind_ip(), util::env_var("BACKEND_DOCKER_NETWORK"));
  auto create = docker->create_container(request->name, body.dump());
  auto created = co_await std::move(create);
  if (!created) co_return std::unexpected(docker_failed("create_container", created.error()));
  const std::string id = std::move(*created);
  // Kept even when the start fails: the watchdog and the events watcher
  // release reservations as containers come and go.
  if (!gpus.empty()) telemetry::global_gpu_reservations()->put(id, std::move(gpus), false);
  auto start = docker->start_container(id);
  auto started = co_await std::move(start);
  if (!started) {
    docker::RemoveContainerOptions options;
    options.force = true;
    auto remove = docker->remove_container(id, options);
    (void)co_await std::move(remove);
    co_return std::unexpected(docker_failed("start_container", started.error()));
  }
  co_return Json(id);
}

boost::asio::awaitable<ModuleResult> start_container(std::optional<docker::DockerClient> client,
                                                     link::CommandPayload payload) {
  auto request = link::read_payload<p::ContainerRefPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  auto done = co_await docker->start_container(std::move(request->container_id));
  if (!done) co_return std::unexpected(docker_failed("start_container", done.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> restart_container(std::optional<docker::DockerClient> client,
                                                       link::CommandPayload payload) {
  auto request = link::read_payload<p::ContainerRefPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  auto done = co_await docker->restart_container(std::move(request->container_id), kStopGraceSeconds);
  if (!done) co_return std::unexpected(docker_failed("restart_container", done.error()));
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> stop_container(std::optional<docker::DockerClient> client,
                                                    link::CommandPayload payload) {
  auto request = link::read_payload<p::StopPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  if (request->force.value_or(false)) {
    auto done = co_await docker->kill_container(std::move(request->container_id));
    if (!done) co_return std::unexpected(docker_failed("kill_container", done.error()));
  } else {
    auto done = co_await docker->stop_container(std::move(request->container_id), kStopGraceSeconds);
    if (!done) co_return std::unexpected(docker_failed("stop_container", done.error()));
  }
  co_return Json(nullptr);
}

boost::asio::awaitable<ModuleResult> remove_container(std::optional<docker::DockerClient> client,
                                                      link::CommandPayload payload) {
  auto request = link::read_payload<p::RemovePayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto docker = docker_client_or_unavailable(client);
  if (!docker) co_return std::unexpected(std::move(docker).error());
  docker::RemoveContainerOptions options;
  options.force = request->force;
  auto remove = docker->remove_container(std::move(request->container_id), options);
  auto done = co_await std::move(remove);
  if (!done) {
    const auto& e = done.error();
    // Gone already, or a removal of it already running: the outcome the controller asked for.
    const bool gone = e.kind() == docker::DockerError::Kind::Status &&
                      (e.status_code() == 404 ||
                       (e.status_code() == 409 && e.message().find("already in progress") != std::string::npos));
    if (!gone) co_return std::unexpected(docker_failed("remove_container", e));
  }
  co_return Json(nullptr);
}

}  // namespace tlvn::modules
