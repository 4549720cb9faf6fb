#pragma once
// Keeping the node's view of its own containers in step with Docker: the
// managed-container listing, the reconciliation of GPU reservations with the
// running workload containers, and the per-connection watchdog that does both
// every minute, or, while Docker is unreachable, probes it and asks for a
// reconnect as soon as it answers.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker_client.hpp"
#include "docker/running_containers.hpp"

namespace tlvn::docker {

// What the reconciliation needs of the process-wide GPU reservation registry,
// which the GPU telemetry area owns and implements.
class GpuReservations {
 public:
  virtual ~GpuReservations() = default;
  // In one hold of the registry's lock: sets the release time to now on every
  // container entry (not host-process ones) whose holder is not in `running`
  // and is not released yet, and returns the members of `running` that hold
  // no entry. An unusable registry returns all of `running`.
  virtual std::vector<std::string> release_stopped_containers(const std::vector<std::string>& running) = 0;
  // Reserves the GPUs for a container workload (no release time), replacing
  // an entry of the same holder; an empty list changes nothing.
  virtual void reserve_container(const std::string& container_id, std::vector<std::uint32_t> gpu_indices) = 0;
};

// All containers (stopped ones too) whose first name passes
// is_managed_container_name and that have an id. Never fails: a failed
// listing yields an empty list.
boost::asio::awaitable<std::vector<ManagedContainer>> list_managed_containers(DockerClient client);
// The same, but nothing when the listing fails.
boost::asio::awaitable<std::optional<std::vector<ManagedContainer>>> try_list_managed_containers(DockerClient client);

// GPU indices of device request ids that read as unsigned 32-bit decimal
// numbers (optional leading "+"); GPU UUIDs and the like are skipped.
[[nodiscard]] std::optional<std::uint32_t> parse_gpu_index(std::string_view text);

// Brings the registry in line with the running managed containers; only
// containers new to it are inspected. Never fails; failures leave it unchanged.
boost::asio::awaitable<void> reconcile_gpu_reservations(DockerClient client,
                                                        std::shared_ptr<GpuReservations> reservations);

struct DockerWatchdogOptions {
  std::chrono::milliseconds period{60'000};
  // Limit of one recovery probe (making the client and GET /_ping).
  std::chrono::milliseconds probe_limit{2'000};
  // Settings of the probe client; from DOCKER_HOST when absent.
  std::optional<DockerClientSettings> probe_settings;
};

// The task body started for every controller connection. With a client it
// reconciles at once, then every period publishes the managed containers into
// `running` and reconciles again. Without one it probes the daemon every period (not at the
// first tick); the first answer logs "docker recovered — reconnecting to
// refresh worker capabilities", calls `reconnect` once and ends the task.
// `reservations` may be null while no registry exists; reconciliation is then skipped.
boost::asio::awaitable<void> docker_watchdog(std::optional<DockerClient> client, std::function<void()> reconnect,
                                             std::shared_ptr<GpuReservations> reservations,
                                             std::shared_ptr<RunningContainers> running,
                                             DockerWatchdogOptions options = {});

}  // namespace tlvn::docker
