/*
 * Turns the JSON payloads of controller messages into typed records for the link. The `read_*`
 * functions first line a payload up with its member names through `members`, then copy the values
 * out with the string helpers, which check each JSON type. Reading is all or nothing: one unusable
 * member gives no record instead of a half-filled one. No state is kept, so the calls need no
 * order.
 */
#include "link/session/controller_payloads.hpp"

#include <array>
#include <string_view>

namespace tlvn::link {
namespace {

// The member values of a record in the order of its names: from an object by
// name (absent members stay null pointers), or from an array by position.
template <std::size_t N>
std::optional<std::array<const Json*, N>> members(const Json& v, const std::array<std::string_view, N>& names) {
  // These pointers refer into `v`, so `v` must outlive the result; the readers copy strings out
  // before they return. Null stands for a name missing from an object.
  std::array<const Json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      const auto it = v.find(names[i]);
      out[i] = it == v.end() ? nullptr : &*it;
    }
    return out;
  }
  // The positional form must have the exact length: ["r1", null, "denied"] fits a three-member
  // record, while ["r1", null] is refused, since a short array cannot say which member it lacks.
  if (v.is_array() && v.size() == N) {
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return std::nullopt;
}

// A "string or null" member: absent and null are none; false when the type is wrong.
bool optional_string(const Json* v, std::optional<std::string>& out) {
  // `out` is left as it was, so callers pass a freshly built record whose optionals are still
  // empty.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool required_string(const Json* v, std::string& out) {
  if (v == nullptr || !v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

std::optional<EvictionAllowedModel> read_allowed_model(const Json& v) {
  const auto m = members<2>(v, {"hfRepo", "revision"});
  EvictionAllowedModel out;
  if (!m || !required_string((*m)[0], out.hf_repo) || !optional_string((*m)[1], out.revision)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<ControllerRegisterAckPayload> read_register_ack(const Json& payload) {
  const auto m =
      members<5>(payload, {"dataGatewayCert", "dataToken", "modelTransferToken", "metricsScrapeToken", "releaseBase"});
  ControllerRegisterAckPayload out;
  // The indexes follow the name list above, so the two must be changed together. An empty object
  // passes here and gives a record with no member set.
  if (!m || !optional_string((*m)[0], out.data_gateway_cert) || !optional_string((*m)[1], out.data_token) ||
      !optional_string((*m)[2], out.model_transfer_token) || !optional_string((*m)[3], out.metrics_scrape_token) ||
      !optional_string((*m)[4], out.release_base))
    return std::nullopt;
  return out;
}

std::optional<ControllerRegisterRejectedPayload> read_register_rejected(const Json& payload) {
  const auto m = members<5>(payload, {"type", "reason", "leader_addr", "expectedRevision", "receivedRevision"});
  ControllerRegisterRejectedPayload out;
  if (!m || !optional_string((*m)[0], out.type) || !optional_string((*m)[1], out.reason) ||
      !optional_string((*m)[2], out.leader_addr) || !optional_string((*m)[3], out.expected_revision) ||
      !optional_string((*m)[4], out.received_revision))
    return std::nullopt;
  return out;
}

std::optional<CmdEvictionAdviceResponsePayload> read_eviction_advice_response(const Json& payload) {
  const auto m = members<2>(payload, {"requestId", "allowed"});
  CmdEvictionAdviceResponsePayload out;
  if (!m || !required_string((*m)[0], out.request_id)) return std::nullopt;
  const Json* allowed = (*m)[1];
  // A missing or null list makes the reply unreadable, while [] is a valid answer that allows
  // nothing.
  if (allowed == nullptr || !allowed->is_array()) return std::nullopt;
  out.allowed.reserve(allowed->size());
  for (const auto& entry : *allowed) {
    auto model = read_allowed_model(entry);
    // One bad entry rejects the whole reply, so the caller never acts on a shortened list.
    if (!model) return std::nullopt;
    out.allowed.push_back(std::move(*model));
  }
  return out;
}

std::optional<CmdTransferGrantRefreshResponsePayload> read_transfer_grant_refresh_response(const Json& payload) {
  const auto m = members<3>(payload, {"requestId", "grant", "error"});
  CmdTransferGrantRefreshResponsePayload out;
  // Both `grant` and `error` may be absent or present here; `on_grant_refresh` is what insists on
  // exactly one.
  if (!m || !required_string((*m)[0], out.request_id) || !optional_string((*m)[1], out.grant) ||
      !optional_string((*m)[2], out.error))
    return std::nullopt;
  return out;
}

}  // namespace tlvn::link
