#pragma once
// A GpuBackend whose reads are set by the test and whose writes are recorded
// as texts ("reset:0", "persist:0:1", "lock:0:1200:1200", "power:0:300").
// Safe to share with a blocking-pool job.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"

namespace tlvn::testing {

class RecordingGpuBackend final : public gpu::GpuBackend {
 public:
  // Reads. device_count defaults to the number of detail records.
  void set_device_count(gpu::GpuResult<std::uint32_t> count);
  void set_inventory(gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory);
  void set_details(gpu::GpuResult<std::vector<gpu::GpuDetails>> details);
  // Successive link queries of one GPU; the last one repeats. Unset: none.
  void set_links(std::uint32_t index, std::vector<std::optional<gpu::PcieLink>> samples);
  // Makes every write of one kind ("reset", "persist", "lock", "power") fail.
  void fail_writes(const std::string& kind, std::string error);

  [[nodiscard]] std::vector<std::string> writes() const;
  [[nodiscard]] std::size_t link_queries(std::uint32_t index) const;

  std::string name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> device_count() const override;
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  gpu::GpuResult<std::vector<gpu::GpuStats>> stats() const override { return {}; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override;
  gpu::GpuResult<std::vector<gpu::ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return {};
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>&) const override {
    return {};
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string&) const override { return {}; }
  gpu::GpuResult<gpu::ThermalSample> thermal_sample(const std::string&) const override { return {}; }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override;
  std::optional<gpu::BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t index) const override;
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) override;
  gpu::GpuResult<void> lock_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) override;
  gpu::GpuResult<void> reset_clocks(std::uint32_t index) override;
  gpu::GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) override;

 private:
  gpu::GpuResult<void> write(const std::string& kind, std::string record);

  mutable std::mutex mutex_;
  std::optional<gpu::GpuResult<std::uint32_t>> count_;
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory_;
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details_;
  std::map<std::uint32_t, std::vector<std::optional<gpu::PcieLink>>> links_;
  mutable std::map<std::uint32_t, std::size_t> link_queries_;
  std::map<std::string, std::string> write_errors_;
  std::vector<std::string> writes_;
};

}  // namespace tlvn::testing
