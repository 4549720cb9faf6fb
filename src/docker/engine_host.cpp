/*
 * Finds the address at which the node reaches an engine container, and the host address for
 * published ports. Resolving inspects the container, reads the preferred network's name from the
 * environment and leaves the choice to pick_network_address, which does no I/O. Where no address
 * comes out, loopback is the answer, so callers get a usable text in each case.
 */
#include "docker/engine_host.hpp"

#include "util/env.hpp"

namespace tlvn::docker {

namespace {

bool counts(const std::optional<std::string>& address) { return address && !address->empty(); }

}  // namespace

std::string engine_bind_ip() {
  auto ip = util::env_var("TLVN_ENGINE_BIND_IP");
  if (!ip || ip->empty()) return "127.0.0.1";
  return std::move(*ip);
}

std::optional<std::string> pick_network_address(const std::optional<std::map<std::string, std::string>>& networks,
                                                const std::optional<std::string>& default_address,
                                                const std::optional<std::string>& network_name) {
  if (networks) {
    // A named network that is missing or has an empty address does not end the search: with a
    // holding X, b empty and the name b, the loop below picks X.
    if (network_name && !networks->empty()) {
      const auto named = networks->find(*network_name);
      if (named != networks->end() && !named->second.empty()) return named->second;
    }
    for (const auto& [name, address] : *networks) {
      if (!address.empty()) return address;
    }
  }
  if (counts(default_address)) return default_address;
  return std::nullopt;
}

boost::asio::awaitable<std::string> resolve_engine_host(DockerClient client, std::string container_id) {
  // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
  auto inspect = client.inspect_container(std::move(container_id));
  auto inspected = co_await std::move(inspect);
  if (!inspected || !inspected->has_network_settings) co_return "127.0.0.1";
  std::optional<std::string> name = util::env_var("BACKEND_DOCKER_NETWORK");
  // An empty variable counts as unset, so no network named "" is looked up.
  if (name && name->empty()) name.reset();
  std::optional<std::map<std::string, std::string>> networks;
  // Without a Networks object the map stays absent, and the choice goes straight to the top-level
  // address.
  if (inspected->has_networks) networks = std::move(inspected->network_ips);
  auto picked = pick_network_address(networks, inspected->ip_address, name);
  co_return picked ? std::move(*picked) : std::string("127.0.0.1");
}

}  // namespace tlvn::docker
