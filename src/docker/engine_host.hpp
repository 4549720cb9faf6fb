#pragma once
// The address at which an engine container listens, as the node reaches it,
// and the host address its published ports bind to.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "docker/docker_client.hpp"

namespace tlvn::docker {

// The host address that published engine ports bind to: TLVN_ENGINE_BIND_IP
// when set and not empty, taken as written (no trimming), else "127.0.0.1".
// Read at every call, so a changed variable applies to the next launch.
[[nodiscard]] std::string engine_bind_ip();

// The container's address on the Docker network named by
// BACKEND_DOCKER_NETWORK when that is set and the container has an address
// there; "127.0.0.1" otherwise, inspection failures included.
boost::asio::awaitable<std::string> stage_engine_container(DockerClient client, std::string container_id);

}  // namespace tlvn::docker
