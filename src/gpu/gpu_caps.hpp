#pragma once
// Clock and power settings applied to one GPU through the GPU backend, with
// the rules that turn controller numbers into NVML arguments.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/proc_status.hpp"
#include "gpu/gpu_backend.hpp"

namespace tlvn::gpu {

struct GpuCaps {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> lock;  // graphics clock range, MHz
  std::optional<std::uint32_t> power;                            // watts
  bool reset = false;                                            // remove a clock lock first

  bool operator==(const GpuCaps&) const = default;
};

// A MHz value: rounded half away from zero, limited to 0 .. 4294967295.
[[nodiscard]] std::uint32_t mhz_from_number(double value);

// True when the value rounds into 0 .. 4294967295 (what a MHz value can hold
// without being cut).
[[nodiscard]] bool mhz_in_range(double value);

// The fixed benchmark clock for a known GPU family (case-insensitive name
// match), none for an unknown model.
[[nodiscard]] std::optional<std::uint32_t> bench_clock_mhz(std::string_view gpu_name);

// The requested watts rounded and kept within the record's power limits
// (the minimum wins when the limits cross). None for a request that is not a
// finite number above zero.
[[nodiscard]] std::optional<std::uint32_t> clamp_power_watts(const GpuDetails* record, double watts);

// Reset, then persistence mode and clock lock, then power limit, each only
// when asked, stopping at the first failure. The error reads
// "could not <step>: <backend error>" followed by " — <reason>" when the
// privilege preflight fails at that moment.
[[nodiscard]] std::expected<void, std::string> apply_gpu_caps(
    GpuBackend& backend, std::uint32_t index, const GpuCaps& caps,
    const std::filesystem::path& status_file = core::kProcSelfStatus);

}  // namespace tlvn::gpu
