#pragma once
// Reading one member of a command's payload.
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

// The member `key` of `payload`, or null when the payload is not an object or
// has no such member.
[[nodiscard]] inline const link::Json* payload_member(const link::Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace tlvn::modules
