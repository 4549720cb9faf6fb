// The eviction advice exchange: the request as it leaves, the answer through
// the connection's reader, and the wait that ends on the manual clock.
#include "cache/eviction_advice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache_link_support.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/session/inbound_handler.hpp"
#include "support/log_capture.hpp"

namespace tlvn::cache {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Allowed = std::vector<link::EvictionAllowedModel>;

// Drives one exchange on the link's own loop and manual clock: ask starts the request,
// next_request takes the message it sent, and answer hands a controller frame straight to the
// reader's handler. pending shows whether a request is still registered, so a test can tell that
// both an answer and a timeout clear it.
struct AdviceLink : testing::CacheLink {
  using CacheLink::CacheLink;
  link::CommandTaskList tasks{io.get_executor()};

  std::future<Allowed> ask(std::vector<EvictionCandidate> candidates = {}) {
    return spawn(request_eviction_advice(ctx, "/var/cache/models", std::move(candidates), kEvictionAdviceWait, 1.5));
  }
  // The next request as it left, once it has.
  Json next_request() {
    // The message is kept as the condition tests it, because receiving takes it out of the channel
    // and a second read would miss it.
    std::optional<link::WsMessage> m;
    run_until([&] { return (m = receiver.try_receive()).has_value(); });
    EXPECT_TRUE(m);
    if (!m) return nullptr;
    EXPECT_EQ(m->type, "worker:eviction_advice_request");
    // The id that pairs the answer with its request travels inside the payload; the message's own
    // request_id stays unset.
    EXPECT_FALSE(m->request_id);
    return m->payload;
  }
  // The requests waiting for their answer.
  auto& pending() { return ctx->state->part<link::LinkState>().eviction_advice; }
  // The controller's answer, read by the connection's reader.
  void answer(const std::string& request_id, const Json& allowed) {
    Json frame{{"type", "cmd:eviction_advice_response"},
               {"payload", {{"requestId", request_id}, {"allowed", allowed}}},
               {"timestamp", 1}};
    EXPECT_FALSE(link::handle_controller_message(frame.dump(), ctx, nullptr, tasks));
  }
};

TEST(EvictionAdvice, TheRequestCarriesTheCandidatesAndTheAnswerComesBackInTheControllersOrder) {
  AdviceLink link;
  auto reply = link.ask({{"Org/Model", "0123456789abcdef0123456789abcdef01234567", 0.25, 1700000000, true},
                         {"org/other", std::nullopt, 1.0, 1600000000, false}});
  const Json request = link.next_request();
  const std::string id = request["requestId"];
  // The sequence number is read back from the id, so this checks the shape node, milliseconds,
  // sequence without assuming where the count starts.
  EXPECT_EQ(id, fmt::format("node-1-{}-{}", link.clock->unix_millis(), id.substr(id.rfind('-') + 1)));
  // Comparing the dumped text fixes the key order too. The second candidate has no revision, and
  // its key is left out rather than sent as null.
  EXPECT_EQ(request.dump(), R"({"requestId":")" + id +
                                R"(","diskId":"/var/cache/models","neededGb":1.5,"candidates":[)"
                                R"({"hfRepo":"Org/Model","revision":"0123456789abcdef0123456789abcdef01234567",)"
                                R"("sizeGb":0.25,"lastUsedAt":1700000000,"owned":true},)"
                                R"({"hfRepo":"org/other","sizeGb":1.0,"lastUsedAt":1600000000,"owned":false}]})");
  EXPECT_EQ(link.pending().size(), 1u);
  // The answer reverses the order of the candidates. A revision sent as null must read as no
  // revision at all.
  link.answer(id, Json::parse(R"([{"hfRepo":"org/other"},{"hfRepo":"Org/Model","revision":null}])"));
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(reply); }));
  const Allowed allowed = reply.get();
  ASSERT_EQ(allowed.size(), 2u);
  EXPECT_EQ(allowed[0].hf_repo, "org/other");
  EXPECT_EQ(allowed[1].hf_repo, "Org/Model");
  EXPECT_FALSE(allowed[1].revision);
  EXPECT_EQ(link.pending().size(), 0u);

  auto second = link.ask();
  const std::string second_id = link.next_request()["requestId"];
  EXPECT_EQ(std::stoull(second_id.substr(second_id.rfind('-') + 1)), std::stoull(id.substr(id.rfind('-') + 1)) + 1)
      << "sequence numbers follow one another";
  // Nobody answers the second request, so the clock is taken to its limit and the call ends before
  // the test does.
  link.clock->advance(kEvictionAdviceWait);
  link.run_until([&] { return testing::is_ready(second); });
}

TEST(EvictionAdvice, NoAnswerWithinTheLimitGivesNothingAndALateAnswerIsLogged) {
  testing::LogCapture logs;
  AdviceLink link;
  auto reply = link.ask();
  const std::string id = link.next_request()["requestId"];
  link.clock->advance(kEvictionAdviceWait - 1ms);
  // The condition never holds, so the loop runs on for 50 ms, in which a wait that ended 1 ms
  // early would show.
  link.run_until([] { return false; }, 50ms);
  EXPECT_FALSE(testing::is_ready(reply)) << "the wait lasts its whole limit";
  link.clock->advance(1ms);
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(reply); }));
  EXPECT_TRUE(reply.get().empty());
  EXPECT_EQ(link.pending().size(), 0u);
  // The id is one the node really issued; only its entry is gone, so the answer is logged and
  // dropped.
  link.answer(id, Json::parse(R"([{"hfRepo":"org/m"}])"));
  EXPECT_EQ(logs.count("ignored malformed, unknown or late eviction advice response"), 1u) << logs.all();
}

TEST(EvictionAdvice, AFullChannelDropsTheRequestWithAWarningAndTheCallStillWaits) {
  testing::LogCapture logs(true);
  AdviceLink link({}, 1);
  link::WsMessage filler = link::outbound_message("worker:heartbeat", Json::object());
  // The filler takes the channel's single place, so the request that follows finds it full.
  ASSERT_EQ(link.ctx->outbound.try_send(filler), link::TrySendResult::Queued);
  auto reply = link.ask();
  // No message will come out to wait for. One sleeper on the clock shows that the call has reached
  // its wait, and only then can advancing the clock end it.
  ASSERT_TRUE(link.run_until([&] { return link.clock->sleeping() == 1; }));
  const auto warnings = logs.records("outbound WS channel full — dropping event");
  ASSERT_EQ(warnings.size(), 1u) << logs.all();
  EXPECT_EQ(warnings[0]["fields"]["event"], "worker:eviction_advice_request");
  EXPECT_FALSE(testing::is_ready(reply));
  link.clock->advance(kEvictionAdviceWait);
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(reply); }));
  EXPECT_TRUE(reply.get().empty());
  EXPECT_EQ(link.pending().size(), 0u);
}

}  // namespace
}  // namespace tlvn::cache
