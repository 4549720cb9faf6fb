#pragma once
// cmd:docker_launch, cmd:docker_start, cmd:docker_restart, cmd:docker_stop and
// cmd:docker_remove on the Docker engine: plain workloads chosen by the
// controller, made with no naming rule, labels or restart policy of ours.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "modules/docker/docker_payloads.hpp"

namespace tlvn::modules {

// The create body of a launch. `bind_ip` is where published ports bind on the
// host, `network` the Docker network every non-host container joins (none:
// the daemon's default). With networkMode "host" only the network mode is set.
[[nodiscard]] link::Json container_create_body(const docker_payloads::LaunchPayload& launch, const std::string& bind_ip,
                                               const std::optional<std::string>& network);

// Each reads its payload record first, then takes the client.
boost::asio::awaitable<link::ModuleResult> launch_container(std::optional<docker::DockerClient> client,
                                                            link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> start_container(std::optional<docker::DockerClient> client,
                                                           link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> restart_container(std::optional<docker::DockerClient> client,
                                                             link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> stop_container(std::optional<docker::DockerClient> client,
                                                          link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> remove_container(std::optional<docker::DockerClient> client,
                                                            link::CommandPayload payload);

}  // namespace tlvn::modules
