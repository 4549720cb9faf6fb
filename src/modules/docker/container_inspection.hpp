#pragma once
// cmd:docker_inspect and cmd:docker_wait_exit: a container's state read with
// one inspection, and the wait for its exit by polling the inspection every
// two seconds on the connection's clock.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "docker/docker_client.hpp"
#include "link/commands/module.hpp"
#include "core/clock.hpp"

namespace tlvn::modules {

// The `state` object of cmd:docker_inspect: running, exitCode, oomKilled,
// status and, only when the daemon reports a health status (even an empty
// one), healthStatus; absent fields read as false, 0 and "".
[[nodiscard]] link::Json container_state_summary(const docker::ContainerInspect& inspected);

// The module's client, or "capability unavailable: docker".
[[nodiscard]] std::expected<docker::DockerClient, link::ModuleError> docker_client_or_unavailable(
    const std::optional<docker::DockerClient>& client);

boost::asio::awaitable<link::ModuleResult> inspect_container_state(std::optional<docker::DockerClient> client,
                                                                   link::CommandPayload payload);

// Only State.Running decides: the deadline is tested after an inspection that
// found the container running, so one that stops while the poll sleeps past
// the deadline is still reported with its exit code.
boost::asio::awaitable<link::ModuleResult> wait_container_exit(std::optional<docker::DockerClient> client,
                                                               link::CommandPayload payload, ClockPtr clock);

}  // namespace tlvn::modules
