#pragma once
// cmd:docker_launch, cmd:docker_start, cmd:docker_restart, cmd:docker_stop and
// cmd:docker_remove: their payloads read into the Docker area's plain
// workload calls, and the outcome written back.
#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "docker/container_lifecycle.hpp"
#include "docker/docker_client.hpp"
#include "docker/docker_payloads.hpp"
#include "link/commands/module.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

// Each reads its payload record first, then takes the client. A launch
// reserves the container's GPUs in `reservations`.
boost::asio::awaitable<link::ModuleResult> launch_container(
    std::optional<docker::DockerClient> client, link::CommandPayload payload,
    std::shared_ptr<telemetry::GpuReservationRegistry> reservations);
boost::asio::awaitable<link::ModuleResult> start_container(std::optional<docker::DockerClient> client,
                                                           link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> restart_container(std::optional<docker::DockerClient> client,
                                                             link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> stop_container(std::optional<docker::DockerClient> client,
                                                          link::CommandPayload payload);
boost::asio::awaitable<link::ModuleResult> remove_container(std::optional<docker::DockerClient> client,
                                                            link::CommandPayload payload);

}  // namespace tlvn::modules
