/*
 * Turns loose clock and power numbers into whole MHz and watts, and carries a set of caps out on
 * one GPU. The number helpers are pure and touch no driver. apply_gpu_caps makes the backend
 * writes in a fixed order and returns at the first refusal, leaving the earlier writes in place.
 * The text of a refusal is extended with the privilege check's reason when that check finds one.
 */
#include "gpu/gpu_caps.hpp"

#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "gpu/hwctl_privileges.hpp"
#include "util/text.hpp"

namespace tlvn::gpu {

namespace {

constexpr double kU32Max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Every family runs its benchmarks at the same clock today; the table keeps
// the families that have been validated at it.
constexpr std::uint32_t kBenchClockMhz = 1200;
constexpr std::array<std::string_view, 19> kBenchFamilies = {
    "a100",  "rtx 30", "rtx30", "a40",  "a5000", "a6000",  "a4000", "rtx 40", "rtx40", "l40",
    "h100",  "h200",   "rtx 20", "rtx20", "t4",   "rtx 50", "rtx50", "b200",  "b100"};

std::uint32_t clamp_to_u32(double rounded) {
  // The negated comparison also catches NaN; casting NaN or an out-of-range double to an integer
  // would be undefined behaviour.
  if (!(rounded > 0)) return 0;
  if (rounded >= kU32Max) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::string write_failure(const GpuBackend& backend, std::string_view step, const std::string& error,
                          const std::filesystem::path& status_file) {
  std::string text = fmt::format("could not {}: {}", step, error);
  if (auto blocker = check_hwctl_privileges(backend, status_file)) text += " \u2014 " + *blocker;
  return text;
}

}  // namespace

std::uint32_t mhz_from_number(double value) { return clamp_to_u32(std::round(value)); }

bool mhz_in_range(double value) {
  // The rounded value is tested, so -0.4 passes as zero while -0.5 rounds to -1 and fails.
  const double rounded = std::round(value);
  return std::isfinite(rounded) && rounded >= 0 && rounded <= kU32Max;
}

std::optional<std::uint32_t> bench_clock_mhz(std::string_view gpu_name) {
  const std::string name = util::to_lower_ascii(gpu_name);
  // A substring search: "a40" also matches "a4000", which does no harm while the families share
  // one clock.
  for (const auto family : kBenchFamilies) {
    if (name.find(family) != std::string::npos) return kBenchClockMhz;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> clamp_power_watts(const GpuDetails* record, double watts) {
  if (!std::isfinite(watts) || !(watts > 0)) return std::nullopt;
  double value = std::round(watts);
  // A limit of 0 counts as unknown and is skipped. With limits of 100 and 300, a request for 450.4
  // becomes 450 and then 300.
  if (record) {
    if (record->power_max_limit > 0) value = std::min(value, std::round(record->power_max_limit));
    if (record->power_min_limit > 0) value = std::max(value, std::round(record->power_min_limit));
  }
  return clamp_to_u32(value);
}

std::expected<void, std::string> apply_gpu_caps(GpuBackend& backend, std::uint32_t index, const GpuCaps& caps,
                                                const std::filesystem::path& status_file) {
  if (caps.reset) {
    if (auto r = backend.reset_clocks(index); !r) {
      return std::unexpected(write_failure(backend, "reset locked clocks", r.error(), status_file));
    }
  }
  if (caps.lock) {
    const auto [min, max] = *caps.lock;
    // Persistence mode goes first: it keeps the driver loaded when no client holds the GPU, and
    // unloading could drop the lock.
    if (auto r = backend.set_persistence_mode(index, true); !r) {
      return std::unexpected(write_failure(backend, "enable persistence mode", r.error(), status_file));
    }
    if (auto r = backend.lock_clocks(index, min, max); !r) {
      return std::unexpected(
          write_failure(backend, fmt::format("lock clocks to {}\u2013{} MHz", min, max), r.error(), status_file));
    }
  }
  if (caps.power) {
    if (auto r = backend.set_power_limit(index, *caps.power); !r) {
      return std::unexpected(
          write_failure(backend, fmt::format("set power limit to {} W", *caps.power), r.error(), status_file));
    }
  }
  return {};
}

}  // namespace tlvn::gpu
