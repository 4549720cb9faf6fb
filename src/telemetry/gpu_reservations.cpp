/*
 * Keeps a map from label to GPU list and release time under one mutex and answers which GPUs are
 * held at a given moment. An entry starts active through put or reserve_container, gets its
 * release time from stamp or release_stopped_containers, and is erased in reserved_gpu_indices
 * once its hold has run out. Container reservations use the container id as label, which is how a
 * list of running containers is matched against them.
 */
#include "telemetry/gpu_reservations.hpp"

#include <algorithm>

namespace tlvn::telemetry {

GpuReservationRegistry::GpuReservationRegistry(Clock clock) : clock_(std::move(clock)) {}

// Without a release time the hold has no end. Released at 100 s, an entry still holds at 160 s
// exactly and no longer just after.
bool GpuReservationRegistry::holds(const GpuReservation& r, std::chrono::steady_clock::time_point now) const {
  return !r.released_at || now - *r.released_at <= kReservationHold;
}

void GpuReservationRegistry::put(const std::string& label, std::vector<std::uint32_t> gpu_indices,
                                 bool outside_docker) {
  std::lock_guard lock(mutex_);
  entries_[label] = GpuReservation{std::move(gpu_indices), std::nullopt, outside_docker};
}

void GpuReservationRegistry::stamp(const std::string& label) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  auto it = entries_.find(label);
  // The first release time stays, so a second stamp does not lengthen the hold.
  if (it != entries_.end() && !it->second.released_at) it->second.released_at = now;
}

std::set<std::uint32_t> GpuReservationRegistry::reserved_gpu_indices() {
  auto now = clock_();
  std::set<std::uint32_t> out;
  std::lock_guard lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (!holds(it->second, now)) {
      it = entries_.erase(it);
      continue;
    }
    out.insert(it->second.gpu_indices.begin(), it->second.gpu_indices.end());
    ++it;
  }
  return out;
}

bool GpuReservationRegistry::workload_holds_gpu(std::uint32_t index) const {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  for (const auto& [label, r] : entries_) {
    if (label.starts_with(kReintegrationLabelPrefix)) continue;
    if (std::ranges::find(r.gpu_indices, index) != r.gpu_indices.end() && holds(r, now)) return true;
  }
  return false;
}

std::map<std::string, GpuReservation> GpuReservationRegistry::entries_for_tests() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::vector<std::string> GpuReservationRegistry::release_stopped_containers(const std::vector<std::string>& running) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  for (auto& [label, r] : entries_) {
    // A holder outside Docker never shows up in the container list; without this test its
    // reservation would be stamped while still in use.
    if (r.outside_docker || r.released_at) continue;
    if (std::ranges::find(running, label) == running.end()) r.released_at = now;
  }
  std::vector<std::string> unknown;
  for (const auto& id : running) {
    if (!entries_.contains(id)) unknown.push_back(id);
  }
  return unknown;
}

void GpuReservationRegistry::reserve_container(const std::string& container_id,
                                               std::vector<std::uint32_t> gpu_indices) {
  if (gpu_indices.empty()) return;
  put(container_id, std::move(gpu_indices), false);
}

}  // namespace tlvn::telemetry
