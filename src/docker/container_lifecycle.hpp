#pragma once
// Plain workloads chosen by the controller, on the Docker engine: made with
// no naming rule, labels or restart policy of ours, started, stopped,
// restarted and removed.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "docker/docker_client.hpp"

namespace tlvn::docker {

// The daemon's grace period before it kills a container that ignores the stop signal.
inline constexpr int kStopGraceSeconds = 30;

struct ContainerLaunchSpec {
  std::string image;
  std::string name;
  std::vector<std::uint32_t> gpu_ids;  // as DeviceIDs name them; none: no device request
  // Container port with its protocol ("8000/tcp") -> host port.
  std::optional<std::map<std::string, std::uint64_t>> ports;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> command;  // split at runs of white space
  std::optional<std::string> network_mode;
};

// The create body of a launch. `bind_ip` is where published ports bind on the
// host, `network` the Docker network every non-host container joins (none:
// the daemon's default). With networkMode "host" only the network mode is set.
[[nodiscard]] nlohmann::ordered_json container_create_body(const ContainerLaunchSpec& launch,
                                                           const std::string& bind_ip,
                                                           const std::optional<std::string>& network);

// Creates the container (published ports on engine_bind_ip(), joined to
// BACKEND_DOCKER_NETWORK when set) and starts it; a container that does not
// start is removed. `on_created` hears of the id between the two. Yields the
// id, or the failing request's text ("create_container: ...").
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, std::string>> launch_plain_container(
    DockerClient client, ContainerLaunchSpec spec, std::function<void(const std::string& id)> on_created);

// A stop (the grace period, then a kill), or at once a kill when `force`;
// the failure text names the request ("stop_container: ...").
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> stop_plain_container(DockerClient client,
                                                                                           std::string id,
                                                                                           bool force);

// A removal; a container gone already, or whose removal already runs, is
// the outcome asked for. The failure text is "remove_container: ...".
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> remove_plain_container(DockerClient client,
                                                                                             std::string id,
                                                                                             bool force);

// The container's exit code once an inspection finds it not running,
// inspecting every two seconds. Only State.Running decides: the deadline is
// tested after an inspection that found the container running, so one that
// stops while the poll sleeps past the deadline is still reported with its
// exit code. The failure text: "inspect_container: ..." or the time-out.
[[nodiscard]] boost::asio::awaitable<std::expected<std::int64_t, std::string>> wait_for_container_exit(
    DockerClient client, std::string id, std::uint64_t timeout_ms, ClockPtr clock);

}  // namespace tlvn::docker
