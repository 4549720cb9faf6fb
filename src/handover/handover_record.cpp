/*
 * Turns a handover record into its JSON text and back, and lets its state change only along the
 * transition table. Decoding parses the text strictly, then runs one Reader over the object; the
 * Reader stores each valid field in the record and remembers the first failure, which is tested
 * after the last field. A caller therefore gets a complete record or one message, never a
 * half-filled record. Encoding and decoding must agree on the key names, since nothing else ties
 * them together.
 */
#include "handover/handover_record.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "util/strict_json.hpp"

namespace tlvn::handover {
namespace {

using json = nlohmann::json;

// The record format refuses a repeated key, which the node's strict reader
// does too. Its refusal is reported without a position, and a record that is
// no JSON at all keeps nlohmann's own detail: both are the texts the handover
// log lines have always shown.
std::optional<json> parse_without_repeated_keys(std::string_view text, std::string& error) {
  // nlohmann skips a leading byte-order mark, which the strict reader refuses.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Nesting deeper than the reader's limit is refused: no record nests at all.
  auto parsed = util::parse_json_strict_unordered(text);
  if (parsed) return std::move(*parsed);
  if (parsed.error().message.starts_with("duplicate field ")) {
    error = std::move(parsed).error().message;
    return std::nullopt;
  }
  // The text is already refused; this second parse only picks the message. If nlohmann throws, its
  // own detail is reported. If it accepts the text, as it would an object nested past the strict
  // reader's limit, the strict reader's message is used instead.
  try {
    [[maybe_unused]] const json whole = json::parse(text.begin(), text.end());
    error = std::move(parsed).error().message;
  } catch (const json::exception& e) {
    error = e.what();
  }
  return std::nullopt;
}

// Checks the range on the full 64-bit value before narrowing, so 65536 read as a 16-bit port is
// refused and does not wrap to 0. Negative numbers and floats such as 1.0 are refused too, because
// nlohmann does not count them as unsigned.
template <class T>
std::optional<T> as_unsigned(const json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// nlohmann parses non-negative integers as unsigned, so those are tested first against the signed
// maximum: 9223372036854775808 is refused where a plain cast would make it negative.
std::optional<std::int64_t> as_i64(const json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Keeps a reference to the object, which must outlive it. A failed read leaves its output
// untouched and later reads still run, but only the first message is kept.
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}

  const json* find(std::string_view key) {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }
  const json* require(std::string_view key) {
    const json* v = find(key);
    if (v == nullptr) fail(fmt::format("missing field `{}`", key));
    return v;
  }
  void text(std::string_view key, std::string& out) {
    const json* v = require(key);
    if (v == nullptr) return;
    if (!v->is_string()) return fail(fmt::format("field `{}` must be a string", key));
    out = v->get<std::string>();
  }
  template <class T>
  void unsigned_int(std::string_view key, T& out) {
    const json* v = require(key);
    if (v != nullptr) store_unsigned(key, *v, out);
  }
  // Missing and null both leave `out` empty; a value of the wrong type or range is still an error,
  // not an absence.
  template <class T>
  void optional_unsigned(std::string_view key, std::optional<T>& out) {
    const json* v = find(key);
    if (v == nullptr || v->is_null()) return;
    T value{};
    if (store_unsigned(key, *v, value)) out = value;
  }
  void signed_int(std::string_view key, std::int64_t& out) {
    const json* v = require(key);
    if (v == nullptr) return;
    auto n = as_i64(*v);
    if (!n) return fail(fmt::format("field `{}` must be a signed 64-bit integer", key));
    out = *n;
  }
  void fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  template <class T>
  bool store_unsigned(std::string_view key, const json& v, T& out) {
    auto n = as_unsigned<T>(v);
    if (!n) {
      fail(fmt::format("field `{}` must be an unsigned {}-bit integer", key, std::numeric_limits<T>::digits));
      return false;
    }
    out = *n;
    return true;
  }

  const json& obj_;
  std::string error_;
};

}  // namespace

// Changes the object in memory only; a caller that wants the step seen by the other process must
// write the record afterwards.
HandoverResult<void> HandoverRecord::transition(HandoverState to) {
  if (!handover_transition_allowed(state, to)) {
    return std::unexpected(HandoverError::state(
        fmt::format("handover state {} cannot transition to {}", handover_state_name(state), handover_state_name(to))));
  }
  state = to;
  return {};
}

std::string encode_handover_record(const HandoverRecord& r) {
  // ordered_json keeps the order of insertion; the plain json type would sort the keys.
  nlohmann::ordered_json j;
  j["generation"] = r.generation;
  j["token"] = r.token;
  j["expectedArtifactSha256"] = r.expected_artifact_sha256;
  j["oldPid"] = r.old_pid;
  j["oldStartTicks"] = r.old_start_ticks;
  j["replacementPid"] = r.replacement_pid ? nlohmann::ordered_json(*r.replacement_pid) : nullptr;
  j["replacementStartTicks"] = r.replacement_start_ticks ? nlohmann::ordered_json(*r.replacement_start_ticks) : nullptr;
  j["gatewayPort"] = r.gateway_port;
  j["oldGatewayPort"] = r.old_gateway_port;
  j["activeStreams"] = r.active_streams;
  j["systemdBarrierFailures"] = r.systemd_barrier_failures;
  j["createdAtMs"] = r.created_at_ms;
  j["expiresAtMs"] = r.expires_at_ms;
  j["state"] = handover_state_name(r.state);
  return j.dump();
}

std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text) {
  std::string error;
  auto parsed = parse_without_repeated_keys(text, error);
  if (!parsed) return std::unexpected(error);
  if (!parsed->is_object()) return std::unexpected(std::string("handover record must be a JSON object"));

  HandoverRecord r;
  Reader in(*parsed);
  in.text("generation", r.generation);
  in.text("token", r.token);
  in.text("expectedArtifactSha256", r.expected_artifact_sha256);
  in.unsigned_int("oldPid", r.old_pid);
  in.unsigned_int("oldStartTicks", r.old_start_ticks);
  in.optional_unsigned("replacementPid", r.replacement_pid);
  in.optional_unsigned("replacementStartTicks", r.replacement_start_ticks);
  in.unsigned_int("gatewayPort", r.gateway_port);
  in.unsigned_int("oldGatewayPort", r.old_gateway_port);
  in.unsigned_int("activeStreams", r.active_streams);
  // Only a missing key falls back to 0: once present, it must be a valid number, so null is
  // refused here.
  if (in.find("systemdBarrierFailures") != nullptr)
    in.unsigned_int("systemdBarrierFailures", r.systemd_barrier_failures);
  in.signed_int("createdAtMs", r.created_at_ms);
  in.signed_int("expiresAtMs", r.expires_at_ms);
  std::string state;
  in.text("state", state);
  if (in.error().empty()) {
    if (auto s = parse_handover_state(state))
      r.state = *s;
    else
      in.fail(fmt::format("unknown handover state `{}`", state));
  }
  if (!in.error().empty()) return std::unexpected(in.error());
  return r;
}

}  // namespace tlvn::handover
