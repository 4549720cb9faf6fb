/*
 * Finds the payload at a frame's top level by marking its position, then rewinding the reader to
 * it.
 */
#include "link/commands/command_payload.hpp"

#include <optional>

namespace tlvn::link {

bool seek_payload_member(util::JsonReader& reader) {
  if (reader.peek() != util::JsonKind::Object) return false;
  std::optional<std::size_t> at;
  auto walked = reader.map([&](std::string key, util::JsonReader& r) -> util::JsonResult<void> {
    if (key == "payload") at = r.mark();
    // Skipped whole, so a nested payload key never matches.
    r.skip();
    return {};
  });
  if (!walked || !at) return false;
  reader.reset(*at);
  return true;
}

}  // namespace tlvn::link
