#pragma once
// Transfer grants: the controller's permission for one worker (the
// destination) to take data from another (the source). The wire form is
//   base64url(JSON payload) "." base64url(HMAC-SHA256(key, payload part))
// without padding; the signed message is the payload part exactly as sent.
// The payload object:
//   {"sourceNodeId": str, "destNodeId": str, "kind": str,
//    "hfRepo": str|null, "revision": str|null, "expiresAt": u64 (ms since 1970)}
// Other members are ignored; a repeated, mistyped or missing member is invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::transfer {

struct TransferGrant {
  std::string source_node_id;
  std::string dest_node_id;
  std::string kind;  // "models" or "registry"
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 0;
  bool operator==(const TransferGrant&) const = default;
};

// The grant when the token is well formed, signed with `key`, names this
// node as its source, has a non-blank destination and has not expired at
// `now_millis`; nothing otherwise (no reason, no log). The payload of a token
// whose signature does not match is never parsed.
[[nodiscard]] std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                                 std::string_view node_id, std::uint64_t now_millis);

// The wall clock in milliseconds since 1970: 0 before it, the largest value
// when the product overflows.
[[nodiscard]] std::uint64_t unix_time_millis();

}  // namespace tlvn::transfer
