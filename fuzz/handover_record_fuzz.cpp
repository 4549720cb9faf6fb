// The handover record and the update marker, which the other build of the
// node reads, and the /proc stat line and state names it reads beside them,
// on arbitrary bytes: each must accept or refuse without a fault, and an
// accepted record or marker written back must read as the same one.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "handover/handover_record.hpp"
#include "handover/handover_state.hpp"
#include "handover/handover_store.hpp"
#include "handover/update_marker.hpp"

namespace hv = tlvn::handover;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto record = hv::decode_handover_record(text)) {
    auto again = hv::decode_handover_record(hv::encode_handover_record(*record));
    if (!again || !(*again == *record)) __builtin_trap();
    (void)hv::handover_record_is_live(*record, 0);
  }
  if (auto marker = hv::decode_update_marker(text)) {
    auto again = hv::decode_update_marker(hv::encode_update_marker(*marker));
    if (!again || !(*again == *marker)) __builtin_trap();
  }
  (void)hv::parse_start_ticks(text);
  if (auto state = hv::parse_handover_state(text)) {
    if (hv::handover_state_name(*state) != text) __builtin_trap();
  }
  return 0;
}
