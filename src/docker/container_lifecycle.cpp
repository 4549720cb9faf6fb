/*
 * Builds the engine's create request from a launch spec and drives a container through create,
 * start, stop, removal and the wait for its exit. The functions share no state: each coroutine
 * takes its client and arguments by value, so they live in its frame across every suspension. The
 * container id yielded by the launch is what the others work on. Errors come back as text that
 * begins with the name of the failed request.
 */
#include "docker/container_lifecycle.hpp"

#include <fmt/format.h>

#include "docker/engine_host.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::docker {

namespace {

using LaunchJson = nlohmann::ordered_json;

constexpr std::chrono::milliseconds kExitPollPeriod{2000};

std::string request_failed(std::string_view request, const DockerError& e) {
  return std::string(request) + ": " + e.display();
}

// The words of a command line split at runs of white space; spaces only give none.
std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    while (i < command.size() && util::is_ascii_space(command[i])) ++i;
    const std::size_t start = i;
    while (i < command.size() && !util::is_ascii_space(command[i])) ++i;
    // " run  --port 80 " gives "run", "--port" and "80". The test drops the empty word that
    // trailing space would leave. Quotes have no special meaning, so a quoted phrase with a space
    // in it becomes two words.
    if (i > start) words.emplace_back(command.substr(start, i - start));
  }
  return words;
}

}  // namespace

nlohmann::ordered_json container_create_body(const ContainerLaunchSpec& launch, const std::string& bind_ip,
                                             const std::optional<std::string>& network) {
  LaunchJson body = LaunchJson::object();
  body["Image"] = launch.image;
  // Without a command Cmd is left out, and the image's own default applies. A command of spaces
  // only passes this test and sends an empty array.
  if (launch.command && !launch.command->empty()) body["Cmd"] = command_words(*launch.command);
  if (launch.env) {
    LaunchJson env = LaunchJson::array();
    for (const auto& [name, value] : *launch.env) env.push_back(name + "=" + value);
    body["Env"] = std::move(env);
  }
  // Any network_mode other than "host" is treated like none: the container then joins `network`,
  // or the daemon's default.
  const bool host_network = launch.network_mode && *launch.network_mode == "host";
  LaunchJson host_config = LaunchJson::object();
  if (host_network) {
    host_config["NetworkMode"] = "host";
  } else {
    if (launch.ports) {
      LaunchJson exposed = LaunchJson::object();
      for (const auto& [container_port, host_port] : *launch.ports) exposed[container_port] = LaunchJson::object();
      body["ExposedPorts"] = std::move(exposed);
    }
    if (launch.ports && !launch.ports->empty()) {
      LaunchJson bindings = LaunchJson::object();
      // {"8000/tcp": 18000} becomes {"8000/tcp": [{"HostIp": bind_ip, "HostPort": "18000"}]}. The
      // engine's API wants the host port as a string and a list of bindings for each container
      // port.
      for (const auto& [container_port, host_port] : *launch.ports) {
        LaunchJson binding = LaunchJson::object();
        binding["HostIp"] = bind_ip;
        binding["HostPort"] = std::to_string(host_port);
        bindings[container_port] = LaunchJson::array({std::move(binding)});
      }
      host_config["PortBindings"] = std::move(bindings);
    }
    if (!launch.gpu_ids.empty()) {
      LaunchJson ids = LaunchJson::array();
      for (const auto id : launch.gpu_ids) ids.push_back(std::to_string(id));
      LaunchJson request = LaunchJson::object();
      request["Driver"] = "";
      // The engine takes either a count or a list of device IDs, so the count stays zero beside
      // the list. GPUs 0 and 2 are sent as ["0", "2"].
      request["Count"] = 0;
      request["DeviceIDs"] = std::move(ids);
      // Nested on purpose: the outer list holds alternatives, and each inner list holds
      // capabilities that are needed together.
      request["Capabilities"] = LaunchJson::array({LaunchJson::array({"gpu"})});
      request["Options"] = LaunchJson::object();
      host_config["DeviceRequests"] = LaunchJson::array({std::move(request)});
    }
    if (network) host_config["NetworkMode"] = *network;
  }
  body["HostConfig"] = std::move(host_config);
  return body;
}

boost::asio::awaitable<std::expected<std::string, std::string>> launch_plain_container(
    DockerClient client, ContainerLaunchSpec spec, std::function<void(const std::string& id)> on_created) {
  const LaunchJson body = container_create_body(spec, engine_bind_ip(), util::env_var("BACKEND_DOCKER_NETWORK"));
  auto create = client.create_container(spec.name, body.dump());
  auto created = co_await std::move(create);
  if (!created) co_return std::unexpected(request_failed("create_container", created.error()));
  std::string id = std::move(*created);
  // Called before the start, so the caller knows the id while the start is still under way. It may
  // therefore hear of a container that fails to start and is removed again. An empty function is
  // allowed.
  if (on_created) on_created(id);
  auto start = client.start_container(id);
  auto started = co_await std::move(start);
  if (!started) {
    // Without this removal the created container would stay behind and keep its name taken. Its
    // own result is ignored, so the caller gets the start error, which is the cause.
    RemoveContainerOptions options;
    options.force = true;
    auto remove = client.remove_container(id, options);
    (void)co_await std::move(remove);
    co_return std::unexpected(request_failed("start_container", started.error()));
  }
  co_return id;
}

boost::asio::awaitable<std::expected<void, std::string>> stop_plain_container(DockerClient client, std::string id,
                                                                              bool force) {
  // The id is moved in both branches, which is fine as only one of them runs.
  if (force) {
    auto done = co_await client.kill_container(std::move(id));
    if (!done) co_return std::unexpected(request_failed("kill_container", done.error()));
  } else {
    auto done = co_await client.stop_container(std::move(id), kStopGraceSeconds);
    if (!done) co_return std::unexpected(request_failed("stop_container", done.error()));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> remove_plain_container(DockerClient client, std::string id,
                                                                                bool force) {
  RemoveContainerOptions options;
  options.force = force;
  auto remove = client.remove_container(std::move(id), options);
  auto done = co_await std::move(remove);
  if (!done) {
    // A 409 alone is not enough, since the engine uses it for other conflicts as well; the message
    // text tells a running removal apart. Any other 409 is returned as a failure.
    const auto& e = done.error();
    // Gone already, or a removal of it already running: the outcome the controller asked for.
    const bool gone = e.kind() == DockerError::Kind::Status &&
                      (e.status_code() == 404 ||
                       (e.status_code() == 409 && e.message().find("already in progress") != std::string::npos));
    if (!gone) co_return std::unexpected(request_failed("remove_container", e));
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::int64_t, std::string>> wait_for_container_exit(DockerClient client,
                                                                                       std::string id,
                                                                                       std::uint64_t timeout_ms,
                                                                                       ClockPtr clock) {
  // Elapsed time is compared with the limit (not a deadline computed by
  // addition), so a limit near the 64-bit maximum cannot overflow.
  const auto started = clock->steady_now();
  for (;;) {
    // The id is copied here, not moved, because later rounds and the time-out text need it. A
    // failed inspection ends the wait at once without another try, so a container removed
    // meanwhile yields an error, not an exit code.
    auto inspected = co_await client.inspect_container(id);
    if (!inspected) co_return std::unexpected(request_failed("inspect_container", inspected.error()));
    if (!inspected->running) co_return inspected->exit_code;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock->steady_now() - started).count();
    // The sign is tested before the cast, as a negative value would turn into a huge unsigned one
    // and end the wait. With a limit of 3000 ms, inspections fall at about 0, 2000 and 4000 ms,
    // and a container still running at the third is reported as timed out. A limit of 0 allows
    // exactly one inspection.
    if (elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= timeout_ms) {
      co_return std::unexpected(fmt::format("container {} did not exit within {}ms", id, timeout_ms));
    }
    auto pause = clock->sleep(kExitPollPeriod);
    co_await std::move(pause);
  }
}

}  // namespace tlvn::docker
