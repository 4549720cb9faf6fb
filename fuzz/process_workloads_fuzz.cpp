// The process runtime's state file (process-workloads.json), which another
// worker process or an older build may have left, on arbitrary bytes: it
// must accept or refuse without a fault, and an accepted state written back
// must read as the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine_launch/process_state.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto state = tlvn::engine::parse_process_state(text)) {
    auto again = tlvn::engine::parse_process_state(tlvn::engine::encode_process_state(*state));
    if (!again || !(*again == *state)) __builtin_trap();
  }
  return 0;
}
