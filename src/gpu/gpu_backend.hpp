#pragma once
// The one seam through which the worker reads and changes its GPUs. There is
// one object for the whole process (shared by start-up and every controller
// connection). Every operation blocks while the driver works: call it from the
// blocking pool (spawn_blocking), never from an I/O thread.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tlvn::gpu {

// Errors of the backend are the driver's fixed texts (or the loader's).
template <class T>
using GpuResult = std::expected<T, std::string>;

// One GPU's live statistics. MiB figures are whole MiB; watts are exact
// milliwatts / 1000.
struct GpuStats {
  std::uint32_t index = 0;
  std::string name;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  bool ours = false;  // set by the report's builder
  double utilization = 0;
  double utilization_memory = 0;
  double temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::optional<std::vector<std::string>> throttle_reasons;  // filled by the report's builder
  std::optional<std::int64_t> throttle_at;
};

// One GPU as the controller's inventory sees it.
struct GpuInventoryEntry {
  std::uint32_t index = 0;
  std::string name;
  std::optional<std::string> pci_bus_id;
  std::optional<std::string> gpu_uuid;
  std::string gpu_uuid_kind;  // "mig" or "physical"
  std::optional<std::string> parent_gpu_uuid;
  double vram_gb = 0;  // GiB in steps of 0.1
  std::vector<std::uint32_t> nvlink_peers;
  std::string vendor;
  std::optional<std::string> compute_capability;
  std::optional<std::uint32_t> clock_max_mhz;
  std::optional<double> power_max_limit_w;

  bool operator==(const GpuInventoryEntry&) const = default;
};

// The entry as one element of `gpus` in worker:gpu_inventory, keys in record order.
void to_json(nlohmann::ordered_json& j, const GpuInventoryEntry& e);

struct ThrottleSample {
  std::uint32_t index = 0;
  std::optional<std::uint32_t> clock_sm_mhz;
  std::vector<std::string> reasons;
  std::uint64_t sampled_at_ms = 0;
};

struct GpuHealthSample {
  std::uint32_t gpu_index = 0;
  std::uint64_t sampled_at = 0;
  std::optional<std::uint64_t> ecc_corrected_aggregate;
  std::optional<std::uint64_t> ecc_uncorrected_aggregate;
  std::optional<std::uint64_t> retired_pages_single_bit;
  std::optional<std::uint64_t> retired_pages_double_bit;
  std::optional<bool> retired_pages_pending;
  std::optional<std::uint32_t> pcie_replay_counter;
};

struct ThermalSample {
  std::optional<double> memory_temperature;
  double temperature = 0;
  double power_draw = 0;
  std::uint64_t throttle_bits = 0;
};

// The full detail record of one GPU; unreadable texts are empty, unreadable
// numbers 0.
struct GpuDetails {
  std::uint32_t index = 0;
  std::string name;
  std::string pci_bus_id;
  std::string serial;
  std::uint64_t vram_total = 0;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_free = 0;
  double vram_physical_gb = 0;
  std::int64_t utilization = 0;
  std::int64_t temperature = 0;
  double power_draw = 0;
  double power_limit = 0;
  double power_max_limit = 0;
  double power_min_limit = 0;
  std::uint32_t clock_graphics_mhz = 0;
  std::uint32_t clock_graphics_max_mhz = 0;
  std::uint32_t clock_memory_mhz = 0;
  std::uint32_t clock_memory_max_mhz = 0;
  std::string compute_capability;
  std::string pcie_gen;
  std::string pcie_gen_max;
  std::string pcie_width;
  std::string pcie_width_max;
  std::optional<std::uint32_t> fan_speed;
  std::vector<std::uint32_t> interconnect_peers;
};

struct BenchGpuTelemetry {
  std::string driver_version;
  std::optional<std::uint32_t> sm_clock_locked_mhz;
  std::optional<std::uint32_t> mem_clock_locked_mhz;
  double power_limit_w = 0;
  double power_max_limit_w = 0;
  std::uint32_t sm_clock_max_mhz = 0;
  bool nvlink_present = false;
};

// (current link generation, current link width)
using PcieLink = std::pair<std::uint32_t, std::uint32_t>;

class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  [[nodiscard]] virtual std::string name() const = 0;
  // True when no driver stands behind the backend (its library never
  // loaded): every operation then answers at once with the recorded failure,
  // so a caller may run it in place instead of sending it to the blocking
  // pool. A backend that cannot tell says false.
  [[nodiscard]] virtual bool unavailable() const { return false; }
  [[nodiscard]] virtual GpuResult<std::uint32_t> device_count() const = 0;
  [[nodiscard]] virtual std::optional<std::string> driver_version() const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<GpuStats>> stats() const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<GpuInventoryEntry>> inventory() const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<ThrottleSample>> throttle_samples(
      const std::vector<std::uint32_t>& indices) const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>& indices) const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string& gpu_uuid) const = 0;
  [[nodiscard]] virtual GpuResult<ThermalSample> thermal_sample(const std::string& gpu_uuid) const = 0;
  [[nodiscard]] virtual GpuResult<std::vector<GpuDetails>> details() const = 0;
  [[nodiscard]] virtual std::optional<BenchGpuTelemetry> bench_telemetry(std::uint32_t index) const = 0;
  [[nodiscard]] virtual std::optional<PcieLink> pcie_link(std::uint32_t index) const = 0;
  [[nodiscard]] virtual GpuResult<void> set_persistence_mode(std::uint32_t index, bool enabled) = 0;
  [[nodiscard]] virtual GpuResult<void> lock_clocks(std::uint32_t index, std::uint32_t min_mhz,
                                                    std::uint32_t max_mhz) = 0;
  [[nodiscard]] virtual GpuResult<void> reset_clocks(std::uint32_t index) = 0;
  [[nodiscard]] virtual GpuResult<void> set_power_limit(std::uint32_t index, std::uint32_t watts) = 0;
};

// Whether an operation on `backend` can run in place on an I/O thread: there is
// no backend, or it reaches no driver.
[[nodiscard]] inline bool answers_at_once(const GpuBackend* backend) { return !backend || backend->unavailable(); }

}  // namespace tlvn::gpu
