#pragma once
// NVML's clock-throttle reason bits and the names the node reports them by.
// The backend turns a reading's word into names and telemetry turns names
// back into the word; both read this one table so the two never drift.
#include <cstdint>
#include <string>
#include <vector>

namespace tlvn::gpu {

// The reason bits that the node knows; other bits of a reading are ignored.
inline constexpr std::uint64_t kThrottleReasonMask = 0x1FF;

// The names of the bits set in `word`, in reporting order.
[[nodiscard]] std::vector<std::string> throttle_reason_names(std::uint64_t word);

// The bits of the names that the table knows; unknown names add nothing.
[[nodiscard]] std::uint64_t throttle_reason_bits(const std::vector<std::string>& names);

}  // namespace tlvn::gpu
