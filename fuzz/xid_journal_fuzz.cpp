// The Xid journal file, which an earlier run of the node (maybe an older
// build) left, on arbitrary bytes: the strict reader must accept or refuse
// without a fault; what start-up installs from an accepted file must write
// back to a file that installs as the same journal, and a query must run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/xid_journal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gpu = tlvn::gpu;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = gpu::parse_xid_journal(text);
  if (!parsed) return 0;
  const auto state = gpu::restore_xid_journal_state(parsed->boot_id, text);
  const auto written = state.serialize();
  if (!written || !gpu::parse_xid_journal(*written)) __builtin_trap();
  const auto again = gpu::restore_xid_journal_state(parsed->boot_id, *written);
  if (again.serialize() != written) __builtin_trap();
  std::vector<std::string> keys;
  for (const auto& [key, journal] : parsed->gpus) keys.push_back(key);
  (void)state.query(keys, 0, 1);
  return 0;
}
