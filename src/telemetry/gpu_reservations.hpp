#pragma once
// The record of which GPUs the node's own workloads and tests
// hold. A holder puts a reservation under its label while it uses GPUs and
// stamps it released when it lets them go; a released reservation keeps
// holding its GPUs for 60 seconds (60 s exactly included), so a GPU whose
// workload just stopped is not taken for free at once. One per process, a
// part of its command state (the Docker watchdog takes it shared).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "docker/docker_watchdog.hpp"

namespace tlvn::telemetry {

inline constexpr std::chrono::seconds kReservationHold{60};
inline constexpr std::string_view kReintegrationLabelPrefix = "tlvn-reintegration-";

struct GpuReservation {
  std::vector<std::uint32_t> gpu_indices;
  std::optional<std::chrono::steady_clock::time_point> released_at;
  bool outside_docker = false;
};

class GpuReservationRegistry final : public docker::GpuReservations {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit GpuReservationRegistry(Clock clock = [] { return std::chrono::steady_clock::now(); });

  // An active reservation under `label`, replacing any of the same label.
  void put(const std::string& label, std::vector<std::uint32_t> gpu_indices, bool outside_docker);
  // Marks the label released now; an unknown label or an already released one is left as it is.
  void stamp(const std::string& label);
  // The GPUs held now; erases reservations released more than 60 s ago.
  [[nodiscard]] std::set<std::uint32_t> reserved_gpu_indices();
  // True when a holder other than a reintegration run holds the GPU now. Erases nothing.
  [[nodiscard]] bool workload_holds_gpu(std::uint32_t index) const;
  [[nodiscard]] std::map<std::string, GpuReservation> entries_for_tests() const;

  // docker::GpuReservations
  std::vector<std::string> release_stopped_containers(const std::vector<std::string>& running) override;
  void reserve_container(const std::string& container_id, std::vector<std::uint32_t> gpu_indices) override;

 private:
  [[nodiscard]] bool holds(const GpuReservation& r, std::chrono::steady_clock::time_point now) const;

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, GpuReservation> entries_;
};

}  // namespace tlvn::telemetry
