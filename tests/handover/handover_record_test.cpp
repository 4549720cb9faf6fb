/*
 * Pins down the JSON text of a handover record, the state changes it permits and the wording of
 * handover errors. The record tests start from the fixed value that sample() returns and change
 * their own copy, so no state passes from one test to the next and no file is involved. The
 * decoding cases edit encoded JSON instead of the struct, which lets them present input the struct
 * cannot hold, such as an unknown state name or a repeated key.
 */
#include "handover/handover_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tlvn::handover {
namespace {

// Fields not set here keep their defaults, and the encoding test relies on them: state prepared,
// both counters 0 and no replacement process.
HandoverRecord sample() {
  HandoverRecord r;
  r.generation = std::string(32, 'a');
  r.token = std::string(64, 'b');
  r.expected_artifact_sha256 = std::string(64, 'c');
  r.old_pid = 4242;
  r.old_start_ticks = 987654;
  r.gateway_port = 9102;
  r.old_gateway_port = 9101;
  r.created_at_ms = 1'700'000'000'000;
  r.expires_at_ms = 1'700'000'600'000;
  return r;
}

TEST(HandoverRecord, EncodesCompactJsonInKeyOrderWithNullReplacement) {
  // Compared as one string, because a comparison of parsed JSON would hide a changed key order or
  // added whitespace.
  EXPECT_EQ(encode_handover_record(sample()),
            R"({"generation":")" + std::string(32, 'a') + R"(","token":")" + std::string(64, 'b') +
                R"(","expectedArtifactSha256":")" + std::string(64, 'c') +
                R"(","oldPid":4242,"oldStartTicks":987654,"replacementPid":null,"replacementStartTicks":null,)"
                R"("gatewayPort":9102,"oldGatewayPort":9101,"activeStreams":0,"systemdBarrierFailures":0,)"
                R"("createdAtMs":1700000000000,"expiresAtMs":1700000600000,"state":"prepared"})");
}

TEST(HandoverRecord, RoundTrips) {
  auto r = sample();
  // The two replacement fields are null in sample(), so only here do they pass through the codec
  // as numbers.
  r.replacement_pid = 77;
  r.replacement_start_ticks = 5;
  r.state = HandoverState::ReplacementReady;
  r.systemd_barrier_failures = 2;
  auto back = decode_handover_record(encode_handover_record(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(HandoverRecord, DecodeRules) {
  // The ordered variant keeps the keys in their encoded order, so an edited text differs from a
  // valid one only in the key under test.
  const auto base = nlohmann::ordered_json::parse(encode_handover_record(sample()));
  struct Case {
    const char* name;
    std::function<std::string()> text;
    bool ok;
    // Null where acceptance or refusal is all that matters; otherwise it runs only on a record
    // that decoded.
    std::function<void(const HandoverRecord&)> check;
  };
  auto without = [&](const char* key) {
    auto j = base;
    j.erase(key);
    return j.dump();
  };
  auto with = [&](const char* key, nlohmann::ordered_json v) {
    auto j = base;
    j[key] = std::move(v);
    return j.dump();
  };
  // Limits worth knowing: 4294967296 is 2^32, one more than an unsigned 32-bit pid can hold, so it
  // must be refused rather than wrapped to 0. A negative port is refused, while a negative
  // creation time is accepted and kept as it is.
  const std::vector<Case> cases = {
      {"no systemdBarrierFailures reads 0", [&] { return without("systemdBarrierFailures"); }, true,
       [](const auto& r) { EXPECT_EQ(r.systemd_barrier_failures, 0u); }},
      {"no replacementPid reads absent", [&] { return without("replacementPid"); }, true,
       [](const auto& r) { EXPECT_FALSE(r.replacement_pid); }},
      {"unknown key ignored", [&] { return with("futureKey", 1); }, true, nullptr},
      {"no oldStartTicks", [&] { return without("oldStartTicks"); }, false, nullptr},
      {"unknown state", [&] { return with("state", "resting"); }, false, nullptr},
      {"repeated key",
       [&] {
         // Built as text because a JSON object value cannot hold one key twice. The closing brace
         // is cut off and a second token appended, so the text ends in "prepared","token":"x"}.
         auto t = base.dump();
         return t.substr(0, t.size() - 1) + R"(,"token":"x"})";
       },
       false, nullptr},
      {"oldPid beyond 32 bits", [&] { return with("oldPid", 4294967296ULL); }, false, nullptr},
      {"negative gatewayPort", [&] { return with("gatewayPort", -1); }, false, nullptr},
      {"negative createdAtMs is fine", [&] { return with("createdAtMs", -5); }, true,
       [](const auto& r) { EXPECT_EQ(r.created_at_ms, -5); }},
      {"not an object", [] { return std::string("[]"); }, false, nullptr},
      {"not JSON", [] { return std::string("{"); }, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_handover_record(c.text());
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (r && c.check) c.check(*r);
  }
}

TEST(HandoverRecord, TransitionsFollowTheTable) {
  using enum HandoverState;
  struct Case {
    HandoverState from, to;
    bool ok;
  };
  // Staying in the same state is not allowed in general: Draining may repeat, which lets the
  // stream count be updated, but Complete may not.
  const std::vector<Case> cases = {
      {Prepared, Claimed, true},       {Prepared, Complete, false},        {Claimed, Complete, true},
      {Draining, Draining, true},      {Draining, Committing, true},       {Complete, Claimed, false},
      {Complete, Complete, false},     {AbortRequested, OldResumed, true}, {OldResumed, Aborted, false},
      {AbortFinalized, Aborted, true}, {Aborted, Prepared, false},
  };
  for (const auto& c : cases) {
    HandoverRecord r = sample();
    r.state = c.from;
    auto moved = r.transition(c.to);
    EXPECT_EQ(moved.has_value(), c.ok) << handover_state_name(c.from) << " -> " << handover_state_name(c.to);
    // A refused transition must leave the record in the state it had.
    EXPECT_EQ(r.state, c.ok ? c.to : c.from);
  }
  HandoverRecord r = sample();
  r.state = Complete;
  EXPECT_EQ(r.transition(Claimed).error().display(), "handover state complete cannot transition to claimed");
}

TEST(HandoverError, DisplayTexts) {
  EXPECT_EQ(HandoverError::timeout("g1", std::chrono::seconds(300), "the old generation to finalize the abort", "retry",
                                   HandoverState::AbortRequested)
                .display(),
            "timed out after 300s waiting for the old generation to finalize the abort in handover generation g1 "
            "(last state: abort_requested); retry");
  // Below one second the text is in milliseconds; from there on it is in seconds, with a fraction
  // only where needed: 1500 ms gives 1.5s, while the 300 s above has none.
  EXPECT_EQ(format_handover_duration(std::chrono::milliseconds(250)), "250ms");
  EXPECT_EQ(format_handover_duration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(HandoverError::record_io("open handover state lock", util::IoError::from_errno(ELOOP)).display(),
            "open handover state lock: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(HandoverError::operator_aborted().display(), "worker handover was aborted by the operator");
}

}  // namespace
}  // namespace tlvn::handover
