// Inbound frames: the envelope reader, the payload records it leads to, and
// the writer on whatever was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "link/session/controller_payloads.hpp"
#include "link/session/ws_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tlvn::link;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = parse_ws_message(text);
  if (!message) return 0;
  (void)read_register_ack(message->payload);
  (void)read_register_rejected(message->payload);
  (void)read_eviction_advice_response(message->payload);
  (void)read_transfer_grant_refresh_response(message->payload);
  const auto written = ws_message_text(*message);
  auto again = parse_ws_message(written);
  if (!again || again->type != message->type || again->timestamp != message->timestamp) __builtin_trap();
  return 0;
}
