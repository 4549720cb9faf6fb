#pragma once
// Reading a command's payload as a fixed record (util::JsonReader): the
// object or array form, required, optional and nullable fields, wrong types
// and a field given twice all give the reader's message after "bad payload: ".
//
//   auto request = link::read_payload<StopPayload>(payload);
//   if (!request) co_return std::unexpected(request.error());
//
// A repeated name only shows in the frame's text (the payload value keeps the
// last one), so when the frame came along the record is read from it.
#include <expected>

#include "link/commands/module.hpp"
#include "util/strict_json.hpp"

namespace tlvn::link {

// Moves `reader` (over a whole frame) to the envelope's `payload` member, the
// last one when it is given twice; false when there is none.
[[nodiscard]] bool seek_payload_member(util::JsonReader& reader);

template <class T>
[[nodiscard]] std::expected<T, ModuleError> read_payload(const CommandPayload& payload) {
  auto refuse = [](const util::JsonError& e) { return std::unexpected(ModuleError::bad_payload(e.message)); };
  if (payload.frame) {
    auto doc = util::JsonDocument::parse(*payload.frame);
    if (doc) {
      util::JsonReader reader = doc->reader();
      if (seek_payload_member(reader)) {
        T out{};
        if (auto read = reader.read(out); !read) return refuse(read.error());
        return out;
      }
    }
  }
  auto read = util::read_json_value<T>(payload.value);
  if (!read) return refuse(read.error());
  return std::move(*read);
}

}  // namespace tlvn::link
