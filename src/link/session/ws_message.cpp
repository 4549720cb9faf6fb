/*
 * Converts controller messages between JSON text and WsMessage, in both directions. Inbound text
 * is parsed once and checked member by member, and the first member that does not fit refuses the
 * whole message. Outbound messages are stamped with the current time and later written as compact
 * text. The functions share no state.
 */
#include "link/session/ws_message.hpp"

#include <chrono>
#include <limits>

namespace tlvn::link {

std::optional<WsMessage> parse_ws_message(std::string_view text) {
  bool repeated_name = false;
  auto doc = parse_json_document(text, &repeated_name);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto& obj = *doc;
  const auto type = obj.find("type");
  if (type == obj.end() || !type->is_string()) return std::nullopt;

  WsMessage message;
  // A null id leaves request_id empty, just as a missing member does.
  if (const auto id = obj.find("requestId"); id != obj.end()) {
    if (id->is_string())
      message.request_id = id->get<std::string>();
    else if (!id->is_null())
      return std::nullopt;
  }
  const auto payload = obj.find("payload");
  if (payload == obj.end()) return std::nullopt;
  const auto ts = obj.find("timestamp");
  if (ts == obj.end()) return std::nullopt;
  // is_number_integer also holds for unsigned values, so the unsigned case must be tested first
  // for its range check to run: 9223372036854775807 passes, 9223372036854775808 is refused.
  // Fractions and exponent forms are floats and end in the last branch.
  if (ts->is_number_unsigned()) {
    const auto v = ts->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    message.timestamp = static_cast<std::int64_t>(v);
  } else if (ts->is_number_integer()) {
    message.timestamp = ts->get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  message.type = type->get<std::string>();
  message.payload = std::move(*payload);
  if (repeated_name) message.frame = std::make_shared<const std::string>(text);
  return message;
}

std::string ws_message_text(const WsMessage& message) {
  // Assembled by hand so the payload is written in place, not copied.
  std::string out = "{\"type\":" + compact_json(Json(message.type));
  if (message.request_id) out += ",\"requestId\":" + compact_json(Json(*message.request_id));
  out += ",\"payload\":";
  // Splices the ready-made JSON in before the closing brace: {"a":1} with data [2] becomes
  // {"a":1,"data":[2]}. An empty payload leaves just "{", of size 1, so no comma is added. A
  // payload that is not an object is written without payload_data.
  if (message.payload_data && message.payload.is_object()) {
    std::string members = compact_json(message.payload);
    members.pop_back();  // the object's closing brace
    out += members;
    if (members.size() > 1) out += ',';
    out += "\"data\":";
    out += *message.payload_data;
    out += '}';
  } else {
    out += compact_json(message.payload);
  }
  out += ",\"timestamp\":" + std::to_string(message.timestamp) + "}";
  return out;
}

WsMessage outbound_message(std::string type, Json payload) {
  return WsMessage{std::move(type), std::nullopt, std::move(payload), now_millis(), nullptr};
}

std::int64_t now_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace tlvn::link
