// Transfer grants and registry grants (the same signed token; a registry
// grant names kind "registry" and arrives as the password of Basic
// credentials) on arbitrary bytes: the token as sent, and the bytes as the
// payload of a token signed with the right key, so that the payload reader
// behind the signature check is reached. Each must be refused or accepted
// without a fault, and an accepted grant must name this node as its source,
// a destination and a time not yet past.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "transfer_rules/transfer_grant.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace {

constexpr std::string_view kKey = "data-token-of-this-node";
constexpr std::string_view kNode = "node-a";
constexpr std::uint64_t kNow = 1'700'000'000'000;

void check(std::string_view token) {
  auto grant = tlvn::transfer::verify_transfer_grant(token, kKey, kNode, kNow);
  if (!grant) return;
  if (grant->source_node_id != kNode || grant->expires_at <= kNow || grant->dest_node_id.empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text);
  const std::string payload = tlvn::util::base64url_encode(text);
  const auto mac = tlvn::util::hmac_sha256(kKey, payload);
  check(payload + "." + tlvn::util::base64url_encode(std::span<const std::uint8_t>(mac.data(), mac.size())));
  return 0;
}
