#pragma once
// Where the node's engine containers are reached, as far as every controller
// connection re-reads it from Docker: the process-wide table from a published
// host port to the container and engine address behind it (the traffic gate
// treats a non-empty table as "local inference traffic possible"), and the
// lookup of one container's engine address.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>

#include "docker/docker_client.hpp"

namespace tlvn::docker {

struct EngineRoute {
  std::string container_id;
  std::string engine_address;
  bool operator==(const EngineRoute&) const = default;
};

using EngineRoutes = std::map<std::uint16_t, EngineRoute>;

// Replaces the whole table at once; readers see the old or the new content.
void replace_engine_routes(EngineRoutes routes);
[[nodiscard]] EngineRoutes engine_routes_snapshot();
[[nodiscard]] bool has_engine_routes();

// The container's address on the Docker network named by
// BACKEND_DOCKER_NETWORK when that is set and the container has an address
// there; "127.0.0.1" otherwise, inspection failures included.
boost::asio::awaitable<std::string> stage_engine_container(DockerClient client, std::string container_id);

}  // namespace tlvn::docker
