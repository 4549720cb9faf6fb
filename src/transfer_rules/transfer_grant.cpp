/*
 * Turns a signed token into a TransferGrant or into nothing, and reads the wall clock in the unit
 * the grant's expiry uses. The token is split at its dot and the signature checked over the still
 * encoded payload; only then is the payload decoded and handed to the JSON reader, which fills the
 * grant through read_json. The node id, destination and expiry are compared last. Nothing is
 * remembered between calls, so one token passes repeatedly until it expires.
 */
#include "transfer_rules/transfer_grant.hpp"

#include <chrono>
#include <limits>

#include "util/digest.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {

namespace {

// The position of an entry here is the index read_json switches on, so both must change together;
// expiresAt, index 5, takes the default case.
constexpr util::JsonField kTransferGrantFields[] = {
    {"sourceNodeId", true}, {"destNodeId", true}, {"kind", true}, {"hfRepo"}, {"revision"}, {"expiresAt", true}};
constexpr util::JsonRecord kTransferGrantRecord{
    "struct TransferGrant", kTransferGrantFields, util::UnknownKeys::Skip, {}, false};

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, TransferGrant& g) {
  return r.record(kTransferGrantRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0:
        return r.read(g.source_node_id);
      case 1:
        return r.read(g.dest_node_id);
      case 2:
        return r.read(g.kind);
      case 3:
        return r.read(g.hf_repo);
      case 4:
        return r.read(g.revision);
      default:
        return r.read(g.expires_at);
    }
  });
}

std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view node_id, std::uint64_t now_millis) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view payload_part = token.substr(0, dot);
  const std::string_view signature_part = token.substr(dot + 1);
  if (signature_part.find('.') != std::string_view::npos) return std::nullopt;

  const auto signature = util::base64url_decode(signature_part);
  // An HMAC-SHA256 is 32 bytes long; any other length cannot match.
  if (!signature || signature->size() != 32) return std::nullopt;
  const auto expected = util::hmac_sha256(key, payload_part);
  const std::string_view expected_bytes(reinterpret_cast<const char*>(expected.data()), expected.size());
  if (!util::constant_time_equal(*signature, expected_bytes)) return std::nullopt;

  const auto payload = util::base64url_decode(payload_part);
  if (!payload) return std::nullopt;
  auto grant = util::read_json_text<TransferGrant>(*payload);
  if (!grant) return std::nullopt;
  if (grant->source_node_id != node_id) return std::nullopt;
  if (util::trim(grant->dest_node_id).empty()) return std::nullopt;
  // The expiry instant itself is too late: with expires_at 5000, a call at 4999 passes and one at
  // 5000 does not.
  if (now_millis >= grant->expires_at) return std::nullopt;
  return std::move(*grant);
}

std::uint64_t unix_time_millis() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const auto s = static_cast<std::uint64_t>(secs.count());
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The largest s for which s * 1000 + 999 still fits, so the sum below cannot wrap.
  if (s > (kMax - 999) / 1000) return kMax;
  return s * 1000 + static_cast<std::uint64_t>(nanos) / 1'000'000;
}

}  // namespace tlvn::transfer
