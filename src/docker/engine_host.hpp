#pragma once
// The address at which an engine container listens, as the node reaches it,
// and the host address its published ports bind to.
#include <boost/asio/awaitable.hpp>
#include <map>
#include <optional>
#include <string>

#include "docker/docker_client.hpp"

namespace tlvn::docker {

// The host address that published engine ports bind to: TLVN_ENGINE_BIND_IP
// when set and not empty, taken as written (no trimming), else "127.0.0.1".
// Read at every call, so a changed variable applies to the next launch.
[[nodiscard]] std::string engine_bind_ip();

// The address of a container as its inspect document gives it: the named
// network's address when it has one, else the first address of any attached
// network (in map order), else the top-level address. An empty address counts
// as none.
[[nodiscard]] std::optional<std::string> pick_network_address(
    const std::optional<std::map<std::string, std::string>>& networks,
    const std::optional<std::string>& default_address, const std::optional<std::string>& network_name);

// Where the node reaches the engine in container `container_id`: its address
// on the network BACKEND_DOCKER_NETWORK names (read at each call), else on any
// network it is attached to, else its default address; "127.0.0.1" when it
// has none (host network) or cannot be inspected. Never fails, logs nothing.
boost::asio::awaitable<std::string> resolve_engine_host(DockerClient client, std::string container_id);

}  // namespace tlvn::docker
