#pragma once
// The envelope of every controller message: one JSON object in one WebSocket
// text frame.
//
//   {"type":"worker:heartbeat","payload":{...},"timestamp":1700000000000}
//   {"type":"cmd:docker_inspect","requestId":"r-1","payload":{...},"timestamp":...}
//
// Written compact, members in this order; `requestId` only when there is one
// (outbound envelopes never have one: a reply carries it inside its payload).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/json_dom.hpp"

namespace tlvn {
class WakeSignal;
}

namespace tlvn::link {

struct WsMessage {
  std::string type;
  std::optional<std::string> request_id;
  Json payload;
  std::int64_t timestamp = 0;  // milliseconds since 1970
  // Inbound only: the frame's text when a name was given twice in one of its
  // objects (see CommandPayload); null otherwise.
  std::shared_ptr<const std::string> frame;
  // Outbound only: notified once the frame has been written to the socket
  // (never when it is dropped or the write fails).
  std::shared_ptr<WakeSignal> written;
  // Outbound only: the payload's `data` member, already written as compact
  // JSON, shared by every reply that carries the same value (a host status
  // answers many commands at once); written after the payload's own members.
  std::shared_ptr<const std::string> payload_data;
};

// Nothing when the text is not an envelope: not JSON, not an object with a
// string `type`, no `payload` or `timestamp`, a `requestId` that is neither a
// string nor null, or a `timestamp` that is not a signed 64-bit integer.
// Other members are ignored; a name given twice counts with its last value.
[[nodiscard]] std::optional<WsMessage> parse_ws_message(std::string_view text);

[[nodiscard]] std::string ws_message_text(const WsMessage& message);

// An outbound envelope stamped with the current time and no request id.
[[nodiscard]] WsMessage outbound_message(std::string type, Json payload);

// Wall-clock milliseconds since 1970, 0 when the clock reads earlier.
[[nodiscard]] std::int64_t now_millis();

}  // namespace tlvn::link
