/*
 * Keeps scripted replies and a log of writes behind one mutex, so a test can set answers and read
 * results while another thread uses the backend. The setters replace what later reads return, and
 * the reads hand back copies made under the lock. The four hardware writes only build a text and
 * pass it to write(), which records it and then looks up a scripted failure for its kind.
 */
#include "recording_gpu_backend.hpp"

#include <algorithm>

namespace tlvn::testing {

void RecordingGpuBackend::set_device_count(gpu::GpuResult<std::uint32_t> count) {
  std::lock_guard lock(mutex_);
  count_ = std::move(count);
}

void RecordingGpuBackend::set_inventory(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory) {
  std::lock_guard lock(mutex_);
  inventory_ = std::move(inventory);
}

void RecordingGpuBackend::set_details(gpu::GpuResult<std::vector<gpu::GpuDetails>> details) {
  std::lock_guard lock(mutex_);
  details_ = std::move(details);
}

// The query counter is left alone: a list set after two queries is read from its third sample on,
// or from its last if it is shorter.
void RecordingGpuBackend::set_links(std::uint32_t index, std::vector<std::optional<gpu::PcieLink>> samples) {
  std::lock_guard lock(mutex_);
  links_[index] = std::move(samples);
}

void RecordingGpuBackend::fail_writes(const std::string& kind, std::string error) {
  std::lock_guard lock(mutex_);
  write_errors_[kind] = std::move(error);
}

std::vector<std::string> RecordingGpuBackend::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

std::size_t RecordingGpuBackend::link_queries(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  const auto it = link_queries_.find(index);
  return it == link_queries_.end() ? 0 : it->second;
}

// An explicit count wins over the detail records. Without one, failed details turn into a failed
// count, and three detail records give 3.
gpu::GpuResult<std::uint32_t> RecordingGpuBackend::device_count() const {
  std::lock_guard lock(mutex_);
  if (count_) return *count_;
  if (!details_) return std::unexpected(details_.error());
  return static_cast<std::uint32_t>(details_->size());
}

gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> RecordingGpuBackend::inventory() const {
  std::lock_guard lock(mutex_);
  return inventory_;
}

gpu::GpuResult<std::vector<gpu::GpuDetails>> RecordingGpuBackend::details() const {
  std::lock_guard lock(mutex_);
  return details_;
}

std::optional<gpu::PcieLink> RecordingGpuBackend::pcie_link(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  // Counted even when no samples are set, so link_queries() reports these calls too; n is the
  // number of earlier queries.
  const std::size_t n = link_queries_[index]++;
  const auto it = links_.find(index);
  if (it == links_.end() || it->second.empty()) return std::nullopt;
  // With samples {a, b} the queries n = 0, 1, 2 give a, b, b, since 2 is clamped to index 1.
  return it->second[std::min(n, it->second.size() - 1)];
}

// Takes the mutex itself, and the mutex is not recursive, so callers must not hold it.
gpu::GpuResult<void> RecordingGpuBackend::write(const std::string& kind, std::string record) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure lookup, so a write that is made to fail still appears in writes().
  writes_.push_back(std::move(record));
  if (const auto it = write_errors_.find(kind); it != write_errors_.end()) return std::unexpected(it->second);
  return {};
}

gpu::GpuResult<void> RecordingGpuBackend::set_persistence_mode(std::uint32_t index, bool enabled) {
  return write("persist", "persist:" + std::to_string(index) + ":" + (enabled ? "1" : "0"));
}

gpu::GpuResult<void> RecordingGpuBackend::lock_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                      std::uint32_t max_mhz) {
  return write("lock", "lock:" + std::to_string(index) + ":" + std::to_string(min_mhz) + ":" + std::to_string(max_mhz));
}

gpu::GpuResult<void> RecordingGpuBackend::reset_clocks(std::uint32_t index) {
  return write("reset", "reset:" + std::to_string(index));
}

gpu::GpuResult<void> RecordingGpuBackend::set_power_limit(std::uint32_t index, std::uint32_t watts) {
  return write("power", "power:" + std::to_string(index) + ":" + std::to_string(watts));
}

}  // namespace tlvn::testing
