#pragma once
// The container of a companion application: its network made when missing,
// the container created with its data directory bound, and started; a
// container that never ran is not left behind.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docker/docker_client.hpp"

namespace tlvn::hostapp {

struct AppLaunchSpec {
  std::string name;
  std::string image;
  std::optional<std::uint16_t> host_port;
  std::optional<std::uint16_t> container_port;
  std::optional<std::string> network;
  std::optional<std::string> network_alias;
  std::string container_data_path;
  std::map<std::string, std::string> env;  // iterated in ascending byte order of the keys
  std::vector<std::string> extra_hosts;
  std::string restart_policy;
  std::optional<std::vector<std::string>> command;
};

// The new container's id, or the failure text. `bind_source` is the resolved
// data directory (prepare_app_data_dir).
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> launch_app_container(
    docker::DockerClient client, AppLaunchSpec spec, std::string bind_source);

}  // namespace tlvn::hostapp
