#include "docker/engine_host.hpp"

#include "util/env.hpp"

namespace tlvn::docker {

std::string engine_bind_ip() {
  auto ip = util::env_var("TLVN_ENGINE_BIND_IP");
  if (!ip || ip->empty()) return "127.0.0.1";
  return std::move(*ip);
}

boost::asio::awaitable<std::string> stage_engine_container(DockerClient client, std::string container_id) {
  const auto network = util::env_var("BACKEND_DOCKER_NETWORK");
  if (!network) co_return "127.0.0.1";
  // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
  auto inspect = client.inspect_container(std::move(container_id));
  auto inspected = co_await std::move(inspect);
  if (!inspected) co_return "127.0.0.1";
  const auto it = inspected->network_ips.find(*network);
  if (it == inspected->network_ips.end() || it->second.empty()) co_return "127.0.0.1";
  co_return it->second;
}

}  // namespace tlvn::docker
