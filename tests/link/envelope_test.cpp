#include <gtest/gtest.h>

#include "link/session/controller_payloads.hpp"
#include "link/session/ws_message.hpp"

namespace tlvn::link {
namespace {

struct EnvelopeCase {
  const char* name;
  std::string text;
  bool envelope;
  std::string type = {};
  std::optional<std::string> request_id = {};
  std::int64_t timestamp = 0;
};

const EnvelopeCase kEnvelopeTableCases[] = {
    EnvelopeCase{"null_payload", R"({"type":"cmd:host_status","payload":null,"timestamp":1})", true, "cmd:host_status",
                 std::nullopt, 1},
    EnvelopeCase{"fraction", R"({"type":"cmd:host_status","payload":null,"timestamp":1.5})", false},
    EnvelopeCase{"exponent", R"({"type":"cmd:host_status","payload":null,"timestamp":1e3})", false},
    EnvelopeCase{"no_timestamp", R"({"type":"cmd:host_status","payload":null})", false},
    EnvelopeCase{"no_payload", R"({"type":"cmd:host_status","timestamp":1})", false},
    EnvelopeCase{"top_level_array", R"([{"type":"cmd:x","payload":1,"timestamp":1}])", false},
    EnvelopeCase{"top_level_string", R"("cmd:x")", false},
    EnvelopeCase{"numeric_type", R"({"type":5,"payload":1,"timestamp":1})", false},
    EnvelopeCase{"not_json", "hello", false},
    EnvelopeCase{"trailing_value", R"({"type":"a","payload":1,"timestamp":1} {})", false},
    EnvelopeCase{"null_request_id", R"({"type":"cmd:x","requestId":null,"payload":{},"timestamp":7})", true, "cmd:x",
                 std::nullopt, 7},
    EnvelopeCase{"request_id", R"({"type":"cmd:x","requestId":"r-1","payload":{},"timestamp":7})", true, "cmd:x", "r-1",
                 7},
    EnvelopeCase{"numeric_request_id", R"({"type":"cmd:x","requestId":5,"payload":{},"timestamp":7})", false},
    EnvelopeCase{"extra_member", R"({"type":"cmd:x","payload":{},"timestamp":7,"extra":[1,2]})", true, "cmd:x",
                 std::nullopt, 7},
    EnvelopeCase{"type_twice", R"({"type":"cmd:a","payload":{},"timestamp":7,"type":"cmd:b"})", true, "cmd:b",
                 std::nullopt, 7},
    EnvelopeCase{"negative_timestamp", R"({"type":"t","payload":0,"timestamp":-42})", true, "t", std::nullopt, -42},
    EnvelopeCase{"max_timestamp", R"({"type":"t","payload":0,"timestamp":9223372036854775807})", true, "t",
                 std::nullopt, 9223372036854775807},
    EnvelopeCase{"timestamp_above_i64", R"({"type":"t","payload":0,"timestamp":9223372036854775808})", false},
    EnvelopeCase{"string_timestamp", R"({"type":"t","payload":0,"timestamp":"1"})", false}};

TEST(EnvelopeTable, ReadsOrDrops) {
  for (const auto& c : kEnvelopeTableCases) {
    SCOPED_TRACE(c.name);
    auto m = parse_ws_message(c.text);
    ASSERT_EQ(m.has_value(), c.envelope) << c.text;
    if (!m) continue;
    EXPECT_EQ(m->type, c.type);
    EXPECT_EQ(m->request_id, c.request_id);
    EXPECT_EQ(m->timestamp, c.timestamp);
  }
}

TEST(Envelope, RefusesNestingDeeperThanTheLimit) {
  auto nested = [](int depth) {
    return R"({"type":"t","timestamp":1,"payload":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(parse_ws_message(nested(100)));
  EXPECT_FALSE(parse_ws_message(nested(10000)));
}

TEST(Envelope, KeepsPayloadMembersInOrderAndLastDuplicate) {
  auto m = parse_ws_message(R"({"type":"t","timestamp":1,"payload":{"z":1,"a":2,"z":3}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(compact_json(m->payload), R"({"z":3,"a":2})");
}

TEST(Envelope, OutboundEventIsCompactWithoutRequestId) {
  Json payload = Json::object();
  payload["nodeId"] = "n1";
  payload["gpus"] = Json::array({1, 2});
  WsMessage m{"worker:heartbeat", std::nullopt, payload, 1700000000123};
  EXPECT_EQ(ws_message_text(m),
            R"({"type":"worker:heartbeat","payload":{"nodeId":"n1","gpus":[1,2]},"timestamp":1700000000123})");
  m.request_id = "r9";
  EXPECT_EQ(
      ws_message_text(m),
      R"({"type":"worker:heartbeat","requestId":"r9","payload":{"nodeId":"n1","gpus":[1,2]},"timestamp":1700000000123})");
}

TEST(Envelope, OutboundMessageIsStampedNow) {
  const auto before = now_millis();
  const auto m = outbound_message("worker:x", Json::object());
  EXPECT_GE(m.timestamp, before);
  EXPECT_LE(m.timestamp, now_millis());
  EXPECT_FALSE(m.request_id);
  EXPECT_GT(before, 1'600'000'000'000);
}

TEST(Envelope, WriterNeverThrowsOnInvalidUtf8) {
  WsMessage m{"worker:x", std::nullopt, Json(std::string("a\xff")), 1};
  EXPECT_EQ(ws_message_text(m), "{\"type\":\"worker:x\",\"payload\":\"a\xEF\xBF\xBD\",\"timestamp\":1}");
}

Json doc(std::string_view text) { return *parse_json_document(text); }

TEST(ControllerPayloads, EvictionAdviceReadsObjectOrExactArray) {
  auto obj = read_eviction_advice_response(
      doc(R"({"requestId":"r1","allowed":[{"hfRepo":"a/b"},{"hfRepo":"c/d","revision":"main"}],"x":1})"));
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->request_id, "r1");
  ASSERT_EQ(obj->allowed.size(), 2u);
  EXPECT_FALSE(obj->allowed[0].revision);
  EXPECT_EQ(obj->allowed[1].revision, "main");

  auto arr = read_eviction_advice_response(doc(R"(["r1",[]])"));
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->request_id, "r1");
  EXPECT_TRUE(arr->allowed.empty());
  EXPECT_FALSE(read_eviction_advice_response(doc(R"(["r1"])")));
  EXPECT_FALSE(read_eviction_advice_response(doc(R"(["r1",[],null])")));
  EXPECT_FALSE(read_eviction_advice_response(doc(R"({"requestId":"r1","allowed":[{"revision":"x"}]})")));
  EXPECT_FALSE(read_eviction_advice_response(doc(R"({"requestId":"r1"})")));
  EXPECT_FALSE(read_eviction_advice_response(doc(R"({"requestId":"r1","allowed":null})")));
}

TEST(ControllerPayloads, RegisterAckRefusesAWrongTypeAsAWhole) {
  auto ok = read_register_ack(doc(R"({"dataGatewayCert":"PEM","dataToken":null,"releaseBase":"https://r"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data_gateway_cert, "PEM");
  EXPECT_FALSE(ok->data_token);
  EXPECT_EQ(ok->release_base, "https://r");
  EXPECT_FALSE(read_register_ack(doc(R"({"dataGatewayCert":"PEM","dataToken":5})")));
  EXPECT_FALSE(read_register_ack(doc(R"("text")")));
  EXPECT_TRUE(read_register_ack(doc(R"({})")));
}

TEST(ControllerPayloads, RegisterRejectedAndGrantRefresh) {
  auto rej = read_register_rejected(doc(
      R"({"type":"protocol_mismatch","reason":"old","expectedRevision":"e","receivedRevision":"r","leader_addr":null})"));
  ASSERT_TRUE(rej);
  EXPECT_EQ(rej->type, "protocol_mismatch");
  EXPECT_EQ(rej->expected_revision, "e");
  EXPECT_FALSE(rej->leader_addr);
  EXPECT_FALSE(read_register_rejected(doc(R"({"leader_addr":["x"]})")));

  auto grant = read_transfer_grant_refresh_response(doc(R"({"requestId":"q","grant":"g.h"})"));
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->grant, "g.h");
  EXPECT_FALSE(grant->error);
  EXPECT_FALSE(read_transfer_grant_refresh_response(doc(R"({"grant":"g"})")));
  EXPECT_TRUE(read_transfer_grant_refresh_response(doc(R"(["q",null,"denied"])")));
}

}  // namespace
}  // namespace tlvn::link
