#pragma once
// Host-to-device and device-to-host copy bandwidth of GPUs, measured through
// the CUDA driver with a library handle of its own per run, plus the PCIe link
// state the GPU backend reports while the copies run.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gpu/gpu_backend.hpp"

namespace tlvn::gpu {

struct BandwidthRequest {
  std::uint32_t gpu_index = 0;
  std::string pci_bus_id;  // as the GPU backend reports it
};

struct CudaBandwidthResult {
  std::uint32_t gpu = 0;
  std::optional<double> h2d_gbps;  // GB/s (10^9 bytes), one decimal
  std::optional<double> d2h_gbps;
  std::optional<std::string> error;  // with an error both rates are absent
  // Highest generation and highest width over all link samples of the run.
  std::optional<PcieLink> link_under_load;

  bool operator==(const CudaBandwidthResult&) const = default;
};

inline constexpr std::size_t kBandwidthCopyBytes = 256ull << 20;
inline constexpr int kBandwidthWarmupCopies = 3;
inline constexpr int kBandwidthTimedCopies = 20;

// Where the timed copies read the time; tests pass a scripted clock.
using BandwidthClock = std::function<std::chrono::steady_clock::time_point()>;

// Blocks for the whole run (GPUs one after another): call it on the blocking
// pool. The error is a whole-run failure (library, entry point, cuInit, device
// count); per-GPU failures are in their results.
[[nodiscard]] std::expected<std::vector<CudaBandwidthResult>, std::string> measure_cuda_bandwidth(
    const std::vector<BandwidthRequest>& requests, const GpuBackend& backend, const BandwidthClock& clock = {});

// measure_cuda_bandwidth as one job of the blocking pool. A job that throws
// ends with "bandwidth measurement task failed: " + what it threw.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<CudaBandwidthResult>, std::string>>
measure_pcie_bandwidth_task(std::vector<BandwidthRequest> requests, std::shared_ptr<GpuBackend> backend);

// Lets the backend's eight-digit PCI domain and the driver's four-digit one
// meet: trimmed, lower case, domain cut or padded to four digits. A text of
// fewer than three ':'-separated parts comes back unchanged.
[[nodiscard]] std::string normalize_pci_bus_id(std::string_view bus_id);

}  // namespace tlvn::gpu
