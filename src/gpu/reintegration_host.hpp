#pragma once
// Everything the torture and burn-in runs need of the system, behind one
// interface so the runs can be driven with scripted readings and virtual time.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "gpu/test_session.hpp"

namespace tlvn::gpu {

struct EccCounts {
  std::optional<std::uint64_t> corrected;
  std::optional<std::uint64_t> uncorrected;
  std::optional<bool> retired_pending;
};

inline constexpr std::uint64_t kHwThermalSlowdown = 0x40;

class ReintegrationHost {
 public:
  virtual ~ReintegrationHost() = default;
  [[nodiscard]] virtual std::expected<std::vector<std::uint32_t>, std::string> compute_process_pids(
      const std::string& gpu_uuid) = 0;
  [[nodiscard]] virtual std::expected<ThermalSample, std::string> thermal_sample(const std::string& gpu_uuid) = 0;
  [[nodiscard]] virtual EccCounts ecc_counts(const std::string& gpu_uuid) = 0;
  [[nodiscard]] virtual std::optional<std::string> driver_version() = 0;
  [[nodiscard]] virtual std::optional<std::string> boot_id() = 0;
  // Xid codes of the GPU with from <= time <= to (ms since 1970), journal order.
  [[nodiscard]] virtual std::vector<std::uint64_t> xid_codes_between(const std::string& gpu_uuid, std::int64_t from_ms,
                                                                     std::int64_t to_ms) = 0;
  // A holder other than a reintegration run holds the GPU.
  [[nodiscard]] virtual bool workload_holds_gpu(const std::string& gpu_uuid) = 0;
  virtual void reserve_gpu(const std::string& gpu_uuid, const std::string& label, bool held) = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<TestSession>, std::string> open_test_session(
      const std::string& gpu_uuid, bool burn_in) = 0;
  [[nodiscard]] virtual std::uint32_t process_id() = 0;
  [[nodiscard]] virtual std::int64_t now_ms() = 0;
  [[nodiscard]] virtual std::chrono::nanoseconds monotonic_now() = 0;
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
};

}  // namespace tlvn::gpu
