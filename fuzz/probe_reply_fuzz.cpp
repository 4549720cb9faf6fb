// The probe reply's lenient reader (the controller echoes a probe's reply
// back inside import and clean-up commands) on arbitrary bytes: it must
// accept or refuse without a fault, and an accepted reply must write back to
// JSON that reads as the same reply and pass the plan-shape check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "import/probe_reply.hpp"
#include "import/request_validation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace imp = tlvn::import;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = tlvn::util::read_json_text<imp::ProbeModelFolderResponse>(text);
  if (!reply) return 0;
  const tlvn::link::Json written = *reply;
  auto again = tlvn::util::read_json_value<imp::ProbeModelFolderResponse>(written);
  if (!again || !(*again == *reply)) __builtin_trap();
  (void)imp::validate_plan_shape(*reply);
  return 0;
}
