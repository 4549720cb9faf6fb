#pragma once
// The NVML-backed GPU backend, named "nvidia". NVML is opened once, when the
// object is built; if that fails the object still works and every operation
// reports the recorded failure (or an absent result) for the life of the process.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "gpu/gpu_backend.hpp"
#include "gpu/nvml_library.hpp"

namespace tlvn::gpu {

class NvidiaBackend final : public GpuBackend {
 public:
  // Never fails. Meant to be called once per process, at start-up.
  [[nodiscard]] static std::shared_ptr<NvidiaBackend> create();
  ~NvidiaBackend() override;

  [[nodiscard]] std::string name() const override;
  [[nodiscard]] bool unavailable() const override { return !nvml_; }
  [[nodiscard]] GpuResult<std::uint32_t> device_count() const override;
  [[nodiscard]] std::optional<std::string> driver_version() const override;
  [[nodiscard]] GpuResult<std::vector<GpuStats>> stats() const override;
  [[nodiscard]] GpuResult<std::vector<GpuInventoryEntry>> inventory() const override;
  [[nodiscard]] GpuResult<std::vector<ThrottleSample>> throttle_samples(
      const std::vector<std::uint32_t>& indices) const override;
  [[nodiscard]] GpuResult<std::vector<GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>& indices) const override;
  [[nodiscard]] GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string& gpu_uuid) const override;
  [[nodiscard]] GpuResult<ThermalSample> thermal_sample(const std::string& gpu_uuid) const override;
  [[nodiscard]] GpuResult<std::vector<GpuDetails>> details() const override;
  [[nodiscard]] std::optional<BenchGpuTelemetry> bench_telemetry(std::uint32_t index) const override;
  [[nodiscard]] std::optional<PcieLink> pcie_link(std::uint32_t index) const override;
  [[nodiscard]] GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) override;
  [[nodiscard]] GpuResult<void> lock_clocks(std::uint32_t index, std::uint32_t min_mhz, std::uint32_t max_mhz) override;
  [[nodiscard]] GpuResult<void> reset_clocks(std::uint32_t index) override;
  [[nodiscard]] GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) override;

  // The entry points of the loaded library (null when NVML did not come up),
  // for the other users of the same library instance (the Xid listener).
  [[nodiscard]] const NvmlEntryPoints* entry_points() const { return nvml_ ? &nvml_->api() : nullptr; }

 private:
  NvidiaBackend() = default;
  [[nodiscard]] GpuResult<const NvmlEntryPoints*> nvml_or_error() const;

  std::optional<std::string> init_error_;
  std::unique_ptr<NvmlInstance> nvml_;
  // Clock locks applied through this object: GPU index -> (min MHz, max MHz).
  mutable std::mutex locked_clocks_mutex_;
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> locked_clocks_;
};

}  // namespace tlvn::gpu
