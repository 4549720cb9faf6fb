// The identity set's record (identity.json), which an older build or a hand
// may have written, on arbitrary bytes: the strict reader must accept or
// refuse without a fault, and an accepted record must write back to text
// that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/identity_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = tlvn::parse_identity_record(text);
  if (!meta) return 0;
  auto written = tlvn::serialize_identity_record(*meta);
  if (!written) return 0;
  auto again = tlvn::parse_identity_record(*written);
  if (!again || !(*again == *meta)) __builtin_trap();
  return 0;
}
