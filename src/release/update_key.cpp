/*
 * Wraps the built-in key text in an optional, with empty text becoming nullopt.
 */
#include "release/update_key.hpp"

#include "core/build_constants.hpp"

namespace tlvn::release {

std::optional<std::string> parse_embedded_update_pubkey() {
  std::string key = build::kUpdatePubkey;
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace tlvn::release
