#pragma once
// The "docker" engine runtime: one labelled engine container per launch,
// created, started and watched until its engine answers its health path, or
// stopped and removed with its log tail in the failure.
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "docker/docker_client.hpp"
#include "engine_launch/engine_runtime.hpp"
#include "engine_launch/workload_records.hpp"
#include "core/clock.hpp"

namespace tlvn::engine {

inline constexpr std::chrono::seconds kEngineHealthPollInterval{5};
inline constexpr std::chrono::seconds kEngineProbeLimit{5};
inline constexpr std::string_view kEngineLogsSection = "\n--- engine logs (tail) ---\n";

class DockerRuntime final : public EngineRuntime {
 public:
  explicit DockerRuntime(docker::DockerClient client) : client_(std::move(client)) {}
  [[nodiscard]] std::string_view name() const override { return "docker"; }
  // Uses the context's clock (for the health wait) and the records of its
  // command state.
  [[nodiscard]] boost::asio::awaitable<LaunchOutcome> launch(LaunchRequest request,
                                                             std::shared_ptr<const link::ModuleContext> ctx) override;
  // Removes the container by force and releases its GPUs.
  [[nodiscard]] std::function<boost::asio::awaitable<void>()> discard(const std::string& workload_id) const override;

 private:
  docker::DockerClient client_;
  // The records of the command state the last launch ran under: where its
  // container is entered.
  WorkloadRecords records_;
  // The clock of that launch: the pauses between attempts at a removal.
  ClockPtr clock_;
};

// The create body of an engine container:
//   {"Image","Env":[..],"Cmd"?:[..],"Entrypoint"?:[..],"ExposedPorts":{"P/tcp":{}},
//    "Labels":{the four com.tolvane.engine-metrics.* labels},"Healthcheck":{"Test":["NONE"]},
//    "HostConfig":{"NetworkMode"?,"IpcMode":"host","PortBindings":{"P/tcp":[{"HostIp","HostPort"}]},
//                  "Binds":[cache_bind],"DeviceRequests"?:[{"Driver":"","Count":0,"DeviceIDs",
//                  "Capabilities":[["gpu"]],"Options":{}}],"LogConfig":{"Type":"json-file",
//                  "Config":{"max-size":"10m","max-file":"3"}}}}
[[nodiscard]] nlohmann::ordered_json engine_container_body(const LaunchRequest& request, std::string_view bind_ip,
                                                           const std::optional<std::string>& network);

// The whole launch of one container; the health wait sleeps on `clock`, its
// GPUs are reserved in `records`.
boost::asio::awaitable<LaunchOutcome> launch_engine_container(docker::DockerClient client, LaunchRequest request,
                                                              ClockPtr clock, WorkloadRecords records);

}  // namespace tlvn::engine
