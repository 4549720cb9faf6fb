#pragma once
// Transfer grants as the controller makes them: a payload text signed with a
// key, each part in base64url without padding,
//   base64url(payload) "." base64url(HMAC-SHA256(key, base64url(payload)))
// Written with OpenSSL alone, apart from the node's own helpers, so a test
// checks the node against an independent signer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tlvn::testing {

[[nodiscard]] std::string base64url_nopad(std::string_view bytes);
// The signature part of `payload_part` under `key`.
[[nodiscard]] std::string grant_signature(std::string_view payload_part, std::string_view key);
// Signs `payload_text` exactly as given.
[[nodiscard]] std::string make_grant(std::string_view payload_text, std::string_view key);

struct GrantFields {
  std::string source_node_id;
  std::string dest_node_id = "dest-1";
  std::string kind = "models";
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 4'102'444'800'000;  // 2100-01-01
};
// The payload JSON of `fields` (absent optionals left out).
[[nodiscard]] std::string grant_payload(const GrantFields& fields);

}  // namespace tlvn::testing
