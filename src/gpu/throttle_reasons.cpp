/*
 * Translates between a throttle word and a list of names by scanning one eight-row table in either
 * direction, so names may come back in any order.
 */
#include "gpu/throttle_reasons.hpp"

#include <array>
#include <string_view>

namespace tlvn::gpu {

namespace {

struct ThrottleReasonName {
  std::uint64_t bit;
  std::string_view name;
};

// Reporting order, which is not bit order.
constexpr std::array<ThrottleReasonName, 8> kThrottleReasonNames = {{
    {0x2, "applications_clocks_setting"},
    {0x4, "sw_power_cap"},
    {0x10, "sync_boost"},
    {0x100, "display_clock_setting"},
    {0x8, "hw_slowdown"},
    {0x20, "sw_thermal_slowdown"},
    {0x40, "hw_thermal_slowdown"},
    {0x80, "hw_power_brake"},
}};

}  // namespace

std::vector<std::string> throttle_reason_names(std::uint64_t word) {
  // Bit 0x1 passes the mask but has no row, so a word of 0x3 gives just
  // "applications_clocks_setting".
  word &= kThrottleReasonMask;
  std::vector<std::string> names;
  for (const auto& row : kThrottleReasonNames) {
    if ((word & row.bit) != 0) names.emplace_back(row.name);
  }
  return names;
}

std::uint64_t throttle_reason_bits(const std::vector<std::string>& names) {
  std::uint64_t bits = 0;
  for (const auto& name : names) {
    for (const auto& row : kThrottleReasonNames) {
      // OR, not addition, keeps a repeated name from changing the result.
      if (name == row.name) bits |= row.bit;
    }
  }
  return bits;
}

}  // namespace tlvn::gpu
