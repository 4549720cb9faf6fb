/*
 * Turns an AppLaunchSpec and an already resolved data directory into a running container through
 * the Docker client. The JSON request bodies are built by plain helpers, and launch_app_container
 * sends them in a fixed order: network first, then create, then start. The order matters because
 * the create body names the network. A failed start triggers the container's removal, while a
 * network made on the way stays.
 */
#include "hostapp/app_launch.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tlvn::hostapp {

// Docker reads the members in the order written.
using Json = nlohmann::ordered_json;

namespace {

// The container create body: these members only, in this order.
Json app_container_create_body(const AppLaunchSpec& p, const std::string& bind_source) {
  Json body = Json::object();
  // The same "8080/tcp" style key is used in ExposedPorts and PortBindings, since Docker matches
  // the two by that text.
  const std::string exposed = p.container_port ? fmt::format("{}/tcp", *p.container_port) : std::string();
  Json exposed_ports = Json::object();
  if (p.container_port) exposed_ports[exposed] = Json::object();
  body["ExposedPorts"] = std::move(exposed_ports);
  Json env = Json::array();
  for (const auto& [key, value] : p.env) env.push_back(key + "=" + value);  // std::map: ascending byte order
  body["Env"] = std::move(env);
  // Without a command the member is left out, so the image's own default runs.
  if (p.command) body["Cmd"] = *p.command;
  body["Image"] = p.image;

  Json host = Json::object();
  // Docker splits this text at ':', so the source must hold none; prepare_app_data_dir refuses
  // such a directory.
  host["Binds"] = Json::array({bind_source + ":" + p.container_data_path});
  Json log_config = Json::object();
  log_config["Type"] = "json-file";
  Json log_options = Json::object();
  // Rotation caps the logs at three files of 10 MB, about 30 MB per container.
  log_options["max-size"] = "10m";
  log_options["max-file"] = "3";
  log_config["Config"] = std::move(log_options);
  host["LogConfig"] = std::move(log_config);
  if (p.network) host["NetworkMode"] = *p.network;
  Json bindings = Json::object();
  // Publishing needs both ports: a container port alone is exposed but bound to nothing on the
  // host.
  if (p.container_port && p.host_port) {
    Json binding = Json::object();
    binding["HostIp"] = "0.0.0.0";
    binding["HostPort"] = std::to_string(*p.host_port);
    bindings[exposed] = Json::array({std::move(binding)});
  }
  host["PortBindings"] = std::move(bindings);
  Json restart = Json::object();
  restart["Name"] = p.restart_policy;
  host["RestartPolicy"] = std::move(restart);
  if (!p.extra_hosts.empty()) host["ExtraHosts"] = p.extra_hosts;
  body["HostConfig"] = std::move(host);

  if (p.network) {
    Json endpoint = Json::object();
    if (p.network_alias) endpoint["Aliases"] = Json::array({*p.network_alias});
    Json endpoints = Json::object();
    // The key must be the network given in NetworkMode, or the alias would belong to another
    // endpoint.
    endpoints[*p.network] = std::move(endpoint);
    Json networking = Json::object();
    networking["EndpointsConfig"] = std::move(endpoints);
    body["NetworkingConfig"] = std::move(networking);
  }
  return body;
}

// The body of a user-defined network on the daemon's default driver.
Json app_network_create_body(const std::string& name) {
  Json body = Json::object();
  body["Name"] = name;
  body["CheckDuplicate"] = false;
  body["Driver"] = "";
  body["Internal"] = false;
  body["Attachable"] = false;
  body["Ingress"] = false;
  body["IPAM"] = Json::object();
  body["EnableIPv6"] = false;
  body["Options"] = Json::object();
  body["Labels"] = Json::object();
  return body;
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> launch_app_container(docker::DockerClient client,
                                                                                      AppLaunchSpec spec,
                                                                                      std::string bind_source) {
  const Json body = app_container_create_body(spec, bind_source);
  if (spec.network) {
    const std::string& network = *spec.network;
    auto inspect = client.inspect_network(network);
    // Any failed inspection leads to a create attempt, not just a missing network; if that fails
    // too, its error is the one reported.
    if (!(co_await std::move(inspect))) {
      auto create = client.create_network(app_network_create_body(network).dump());
      auto created = co_await std::move(create);
      if (!created) {
        co_return std::unexpected(
            fmt::format("cannot create the network {}: {}", network, created.error().display()));
      }
    }
  }

  auto create = client.create_container(spec.name, body.dump());
  auto id = co_await std::move(create);
  if (!id) co_return std::unexpected("create_container: " + id.error().display());
  auto start = client.start_container(*id);
  auto started = co_await std::move(start);
  if (started) co_return std::move(*id);
  // A container that never ran is not left behind.
  docker::RemoveContainerOptions forced;
  forced.force = true;
  // The removal's own result is dropped so that the caller gets the reason the start failed.
  auto remove = client.remove_container(*id, forced);
  (void)co_await std::move(remove);
  const std::string text = started.error().display();
  const std::string lowered = util::to_lower_ascii(text);
  // Matching on lowercased text catches either wording of a port conflict whatever its capitals;
  // with host port 8080 the caller reads "host port 8080 is already in use".
  if (lowered.find("address already in use") != std::string::npos ||
      lowered.find("port is already allocated") != std::string::npos) {
    co_return std::unexpected(fmt::format("host port {} is already in use", spec.host_port.value_or(0)));
  }
  co_return std::unexpected("start_container: " + text);
}

}  // namespace tlvn::hostapp
