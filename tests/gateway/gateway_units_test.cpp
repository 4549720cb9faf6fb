// The gateway's pieces that need no network: error answers, bearer tokens,
// the drain state, connection admission and the worker id of a certificate.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "core/handover_flags.hpp"
#include "fake_controller/test_pki.hpp"
#include "gateway/relay/gateway_error.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "gateway/serve/drain_state.hpp"
#include "gateway/serve/gateway_credentials.hpp"
#include "gateway/serve/gateway_tls.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "support/log_capture.hpp"

namespace tlvn::gateway {
namespace {

using namespace std::chrono_literals;

TEST(GatewayErrorAnswers, EachCaseHasItsStatusCodeMessageAndHeader) {
  struct Case {
    GatewayError error;
    unsigned status;
    std::string body;
    std::optional<std::pair<std::string, std::string>> header;
  };
  const std::vector<Case> cases{
      {GatewayError::invalid_data_token(),
       401,
       R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})",
       {}},
      {GatewayError::no_such_engine_route(),
       404,
       R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})",
       {}},
      {GatewayError::engine_unreachable("connect: refused"),
       502,
       R"({"error":{"message":"engine unreachable: connect: refused","type":"gateway_error","code":"bad_gateway"}})",
       {}},
      {GatewayError::payload_too_large(),
       413,
       R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})",
       {}},
      {GatewayError::peer_serving_forbidden(),
       403,
       R"({"error":{"message":"peer file serving is forbidden","type":"gateway_error","code":"forbidden"}})",
       {}},
      {GatewayError::peer_session_busy(), 429,
       R"({"error":{"message":"another peer transfer session is active","type":"gateway_error","code":"too_many_requests"}})",
       std::pair<std::string, std::string>{"retry-after", "1"}},
      {GatewayError::invalid_byte_range(1000), 416,
       R"({"error":{"message":"invalid byte range","type":"gateway_error","code":"range_not_satisfiable"}})",
       std::pair<std::string, std::string>{"content-range", "bytes */1000"}},
      {GatewayError::registry_auth_required(), 401,
       R"({"error":{"message":"registry authentication required","type":"gateway_error","code":"unauthorized"}})",
       std::pair<std::string, std::string>{"www-authenticate", "Basic realm=\"tlvn\""}},
      {GatewayError::method_not_allowed(),
       405,
       R"({"error":{"message":"method not allowed","type":"gateway_error","code":"method_not_allowed"}})",
       {}},
      {GatewayError::draining(),
       503,
       R"({"error":{"message":"gateway generation is draining","type":"gateway_error","code":"gateway_draining"}})",
       {}},
      {GatewayError::malformed_request(),
       400,
       R"({"error":{"message":"malformed request body framing","type":"gateway_error","code":"bad_request"}})",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.status(), c.status) << c.body;
    EXPECT_EQ(c.error.body(), c.body);
    EXPECT_EQ(c.error.extra_header(), c.header) << c.body;
  }
}

TEST(GatewayBearerToken, AcceptsOnlyTheBearerSchemeWithAToken) {
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases{
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER  abc ", "abc"},
      {"Bearer\tabc", std::nullopt},  // no space: no scheme
      {"Token abc", std::nullopt},
      {"Bearer", std::nullopt},
      {"Bearer    ", std::nullopt},
      {"Bearer ab\x01", std::nullopt},
      {"Bearer \xc3\xa9", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [header, token] : cases) {
    EXPECT_EQ(parse_bearer_token(header ? std::optional<std::string_view>(*header) : std::nullopt), token)
        << (header ? *header : "(none)");
  }
}

// A thread's kept copy of a swapped value is the held one at every read:
// a store is seen at the next read, and two holders read by turns on one
// thread never hand out each other's value, whatever their stores' order.
TEST(GatewaySwappable, AThreadsKeptCopyIsTheHeldValueAtEveryRead) {
  TextHolder first("first-1");
  TextHolder second("second-1");
  EXPECT_EQ(current_value(first), "first-1");
  EXPECT_EQ(current_value(second), "second-1");
  EXPECT_EQ(current_value(first), "first-1");
  first.store("first-2");
  EXPECT_EQ(current_value(first), "first-2");
  EXPECT_EQ(current_value(second), "second-1");
  second.store("second-2");
  first.store("first-3");
  EXPECT_EQ(current_value(second), "second-2");
  EXPECT_EQ(current_value(first), "first-3");
  // A holder made after another was read and stored to: its own value.
  TextHolder third("third-1");
  EXPECT_EQ(current_value(third), "third-1");
  EXPECT_NE(first.version(), third.version());
}

TEST(GatewayDrain, CountsRelaysPublishesTheCountAndSignalsOnceDrained) {
  boost::asio::io_context io;
  ASSERT_TRUE(try_begin_gateway_stream());
  ASSERT_TRUE(try_begin_gateway_stream());
  EXPECT_EQ(gateway_active_stream_count(), 2u);

  auto waited = boost::asio::co_spawn(io, wait_for_gateway_drain(), boost::asio::use_future);
  io.run_for(50ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "two relays still run";
  EXPECT_FALSE(try_begin_gateway_stream()) << "draining refuses new relays";

  release_gateway_stream();
  EXPECT_EQ(gateway_active_stream_count(), 1u);
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "one relay still runs";

  release_gateway_stream();
  io.restart();
  io.run_for(1s);
  ASSERT_EQ(waited.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(gateway_active_stream_count(), 0u);

  // A release at 0 stays at 0 and, while draining, still signals.
  (void)gateway_drained().try_consume();
  release_gateway_stream();
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  EXPECT_TRUE(gateway_drained().try_consume());

  resume_gateway_streams();
  EXPECT_TRUE(try_begin_gateway_stream());
  EXPECT_EQ(gateway_active_stream_count(), 1u);
  release_gateway_stream();
}

TEST(GatewayDrain, ADrainWithNothingInFlightEndsAtOnce) {
  boost::asio::io_context io;
  auto waited = boost::asio::co_spawn(io, wait_for_gateway_drain(), boost::asio::use_future);
  io.run_for(1s);
  EXPECT_EQ(waited.wait_for(0s), std::future_status::ready);
  resume_gateway_streams();
}

TEST(GatewayAdmission, RefusesBeyondTheCapAndWarnsAtPowersOfTwo) {
  testing::LogCapture logs(true);
  ListenerLimits limits;
  limits.max_connections = 2;
  limits.counters = std::make_shared<ListenerCounters>();
  limits.permits = std::make_shared<PermitPool>(2);
  auto a = admit_connection(limits, "data_gateway");
  auto b = admit_connection(limits, "data_gateway");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(limits.counters->active.load(), 2u);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(admit_connection(limits, "data_gateway"));
  EXPECT_EQ(limits.counters->rejected.load(), 9u);
  const auto warnings = logs.records("listener saturated; connection rejected");
  ASSERT_EQ(warnings.size(), 4u) << logs.all();
  const std::vector<std::uint64_t> counts{1, 2, 4, 8};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(warnings[i]["fields"]["rejected_connections"], counts[i]) << logs.all();
    EXPECT_EQ(warnings[i]["fields"]["listener"], "data_gateway");
    EXPECT_EQ(warnings[i]["fields"]["max_connections"], 2);
  }
  b.reset();
  EXPECT_EQ(limits.counters->active.load(), 1u);
  EXPECT_TRUE(admit_connection(limits, "data_gateway")) << "a freed slot admits the next";
}

TEST(GatewayAdmission, OneSourceHoldsLessThanHalfOfTheSlots) {
  for (const auto& [cap, share] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 2}, {8, 3}, {9, 4}, {64, 31}, {256, 127}, {4096, 2047}}) {
    EXPECT_EQ(SourceShares(cap).share(), share) << cap;
  }
  testing::LogCapture logs(true);
  ListenerLimits limits;
  limits.max_connections = 8;
  limits.counters = std::make_shared<ListenerCounters>();
  limits.permits = std::make_shared<PermitPool>(8);
  limits.sources = std::make_shared<SourceShares>(8);
  const auto flooder = boost::asio::ip::make_address("192.0.2.7");
  const auto mapped = boost::asio::ip::make_address("::ffff:192.0.2.7");
  const auto other = boost::asio::ip::make_address("192.0.2.8");
  std::vector<ListenerSlot> slots;
  for (int i = 0; i < 3; ++i) {
    auto slot = admit_connection(limits, "model_transfer", i == 1 ? mapped : flooder);
    ASSERT_TRUE(slot) << i;
    slots.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admit_connection(limits, "model_transfer", flooder));
  EXPECT_FALSE(admit_connection(limits, "model_transfer", mapped)) << "one source, however written";
  EXPECT_EQ(limits.counters->rejected.load(), 2u);
  EXPECT_EQ(limits.permits->available(), 5u) << "a refused source takes no permit";
  const auto warnings = logs.records("listener source share reached; connection rejected");
  ASSERT_EQ(warnings.size(), 2u) << logs.all();
  EXPECT_EQ(warnings[0]["fields"]["max_connections_per_source"], 3);
  EXPECT_EQ(warnings[0]["fields"]["listener"], "model_transfer");

  // A second source at its share too: the two leave slots to everyone else.
  std::vector<ListenerSlot> others;
  for (int i = 0; i < 3; ++i) {
    auto slot = admit_connection(limits, "model_transfer", other);
    ASSERT_TRUE(slot) << i;
    others.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admit_connection(limits, "model_transfer", other));
  for (const char* third : {"192.0.2.9", "192.0.2.10"}) {
    auto slot = admit_connection(limits, "model_transfer", boost::asio::ip::make_address(third));
    ASSERT_TRUE(slot) << third << ": another source has the slots left";
    others.push_back(std::move(*slot));
  }
  EXPECT_FALSE(admit_connection(limits, "model_transfer", boost::asio::ip::make_address("192.0.2.11")));
  EXPECT_EQ(limits.counters->rejected.load(), 4u);
  EXPECT_EQ(logs.count("listener saturated; connection rejected"), 1u) << "the 4th refusal: " << logs.all();
  slots.pop_back();
  EXPECT_EQ(limits.sources->held(flooder), 2u);
  EXPECT_TRUE(admit_connection(limits, "model_transfer", flooder)) << "a freed slot counts against its source again";
}

// A listener of `max` slots with every part its evictions use, as the
// data gateway's own limits have them.
ListenerLimits evicting_limits(std::size_t max) {
  ListenerLimits limits;
  limits.max_connections = max;
  limits.counters = std::make_shared<ListenerCounters>();
  limits.permits = std::make_shared<PermitPool>(max);
  limits.sources = std::make_shared<SourceShares>(max);
  limits.pending = std::make_shared<PendingConnections>();
  return limits;
}

TEST(GatewayAdmission, AFullListenerGivesANewcomerTheOldestSlotWithoutCredentialsOfItsBusiestSource) {
  ListenerLimits limits = evicting_limits(8);
  const auto genuine = boost::asio::ip::make_address("192.0.2.4");
  const auto a = boost::asio::ip::make_address("192.0.2.7");
  const auto b = boost::asio::ip::make_address("192.0.2.8");
  const auto c = boost::asio::ip::make_address("192.0.2.9");
  const auto d = boost::asio::ip::make_address("192.0.2.10");
  // The genuine caller's connection is the oldest of all.
  std::vector<std::optional<ListenerSlot>> slots;
  for (const auto& source : {genuine, a, a, a, b, b, b, c}) slots.push_back(admit_connection(limits, "x", source));
  for (const auto& slot : slots) ASSERT_TRUE(slot);
  EXPECT_EQ(limits.pending->size(), 8u);

  struct Step {
    boost::asio::ip::address newcomer;
    std::optional<std::size_t> takes;  // whose slot, by admission; none: refused
  };
  const std::vector<Step> steps{
      {c, 1},  // a and b hold three each: a's oldest, a came first
      {c, 4},  // b now holds the most
      {c, 7},  // c at its share, and the busiest: it trades places with itself
      {a, 8},  // a (two) below its share takes from c, now the busiest, its oldest
      {d, 2},  // a holds three again; the genuine caller's, the oldest of all, stays
      {b, 3},  // b (two) takes a's last old one
      {d, 5},  // b (three) the busiest
      {genuine, 6},  // b's last one
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto slot = admit_connection(limits, "x", steps[i].newcomer);
    EXPECT_EQ(slot.has_value(), steps[i].takes.has_value()) << i;
    if (steps[i].takes) {
      EXPECT_FALSE(slots[*steps[i].takes]->settle()) << i << ": evicted, it ends unanswered";
    }
    slots.push_back(std::move(slot));
  }
  EXPECT_TRUE(slots[0]->settle()) << "the genuine caller's connection was never taken";
  EXPECT_EQ(limits.counters->evicted.load(), 8u);
  EXPECT_EQ(limits.counters->rejected.load(), 0u);
  EXPECT_EQ(limits.counters->active.load(), 8u);
  EXPECT_EQ(limits.sources->held(genuine), 2u);
  EXPECT_EQ(limits.sources->held(a), 1u);
  EXPECT_EQ(limits.sources->held(b), 1u);
  EXPECT_EQ(limits.sources->held(c), 2u);
  EXPECT_EQ(limits.sources->held(d), 2u);

  // c and d hold two each; c's oldest came first, and c takes its own.
  auto again = admit_connection(limits, "x", c);
  ASSERT_TRUE(again);
  EXPECT_FALSE(slots[9]->settle());
  EXPECT_EQ(limits.sources->held(c), 2u);
  slots.push_back(std::move(again));

  // An evicted connection's end gives nothing back: its place is the newcomer's.
  for (std::size_t i = 1; i < 8; ++i) slots[i].reset();
  EXPECT_EQ(limits.counters->active.load(), 8u);
  EXPECT_EQ(limits.permits->available(), 0u);

  // Callers at work all: a newcomer is refused as when nothing is evictable.
  for (auto& slot : slots) {
    if (slot) (void)slot->settle();
  }
  EXPECT_EQ(limits.pending->size(), 0u);
  EXPECT_FALSE(admit_connection(limits, "x", boost::asio::ip::make_address("192.0.2.11")));
  EXPECT_EQ(limits.counters->rejected.load(), 1u);
  slots[0].reset();
  EXPECT_EQ(limits.permits->available(), 1u) << "a settled connection gives its place back when it ends";
  EXPECT_TRUE(admit_connection(limits, "x", boost::asio::ip::make_address("192.0.2.11")));
}

TEST(GatewayAdmission, AFullListenerGivesANewcomerTheSlotOfItsLongestIdleKeptConnectionFirst) {
  ListenerLimits limits = evicting_limits(8);
  const auto a = boost::asio::ip::make_address("192.0.2.7");
  const auto b = boost::asio::ip::make_address("192.0.2.8");
  const auto c = boost::asio::ip::make_address("192.0.2.9");
  const auto d = boost::asio::ip::make_address("192.0.2.10");
  const auto e = boost::asio::ip::make_address("192.0.2.11");
  // Three hosts with their credentials accepted on every slot; 0, 3, 5 and
  // 7 have a request in flight, the others wait for their next one, 4 the
  // longest, then 1, 6 and 2.
  std::vector<std::optional<ListenerSlot>> slots;
  for (const auto& source : {a, a, a, b, b, b, c, c}) slots.push_back(admit_connection(limits, "x", source));
  for (auto& slot : slots) {
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->settle());
  }
  EXPECT_EQ(limits.pending->size(), 0u);
  // All idle past the grace that puts them ahead of connections without
  // credentials.
  auto at = std::chrono::steady_clock::now() - PendingConnections::kKeptIdleGrace - 1s;
  for (const std::size_t i : {4, 1, 6, 2}) slots[i]->idle(at += 1ms);
  EXPECT_EQ(limits.pending->size(), 4u);
  // Told again that it waits, a connection already idle keeps its time.
  slots[4]->idle();
  EXPECT_EQ(limits.pending->kept_takeable(), 4u);

  struct Step {
    boost::asio::ip::address newcomer;
    std::optional<std::size_t> takes;  // whose slot, by admission; none: refused
  };
  auto admit = [&](const Step& step, std::size_t i) {
    auto slot = admit_connection(limits, "x", step.newcomer);
    EXPECT_EQ(slot.has_value(), step.takes.has_value()) << i;
    if (step.takes) {
      EXPECT_TRUE(slots[*step.takes]->evicted()) << i;
      EXPECT_FALSE(slots[*step.takes]->busy()) << i << ": a head that comes now is not answered";
    }
    slots.push_back(std::move(slot));
  };
  admit({d, 4}, 0);  // the longest idle, before anything else
  // 1 has a request in flight again, and then waits anew: the newest idle.
  ASSERT_TRUE(slots[1]->busy());
  slots[1]->idle(at += 1ms);
  const std::vector<Step> steps{
      {d, 6},        // 6 now waits longest; d's connection without credentials stays
      {a, 2},        // a at its share trades places with itself: its own longest idle, not 1
      {b, 1},        // b below its share takes a's
      {e, 8},        // nothing idle: the oldest without credentials of the busiest (d)
      {e, 9},        // d's other one
      {e, 12},       // e now the busiest: it trades places with itself
  };
  for (std::size_t i = 0; i < steps.size(); ++i) admit(steps[i], i + 1);
  EXPECT_EQ(limits.counters->evicted.load(), 7u);
  EXPECT_EQ(limits.counters->rejected.load(), 0u);
  EXPECT_EQ(limits.counters->active.load(), 8u);
  EXPECT_EQ(limits.sources->held(a), 2u);
  EXPECT_EQ(limits.sources->held(b), 3u);
  EXPECT_EQ(limits.sources->held(c), 1u);
  EXPECT_EQ(limits.sources->held(d), 0u);
  EXPECT_EQ(limits.sources->held(e), 2u);
  for (const std::size_t i : {0, 3, 5, 7}) {
    EXPECT_FALSE(slots[i]->evicted()) << i << ": a request in flight keeps its slot";
  }
  // The newcomers' requests in flight as well: nothing may be evicted.
  for (std::size_t i = 8; i < slots.size(); ++i) {
    if (slots[i] && !slots[i]->evicted()) {
      ASSERT_TRUE(slots[i]->settle()) << i;
    }
  }
  EXPECT_EQ(limits.pending->size(), 0u);
  EXPECT_FALSE(admit_connection(limits, "x", boost::asio::ip::make_address("192.0.2.12")));
  EXPECT_EQ(limits.counters->rejected.load(), 1u);
  // An idle connection that has ended is no longer anyone's to take.
  slots[3]->idle(at += 1ms);
  slots[3].reset();
  EXPECT_EQ(limits.pending->size(), 0u);
  EXPECT_EQ(limits.permits->available(), 1u);
}

// A kept connection that waited long and then had a request answered waits
// anew from its answer on: the time of its earlier wait does not follow it,
// so it is not taken just after its answer, while the table's count of what
// a newcomer would take agrees with whom the newcomer takes.
TEST(GatewayAdmission, AKeptConnectionIdleAgainAfterAnAnswerWaitsFromThatAnswer) {
  ListenerLimits limits = evicting_limits(2);
  std::vector<std::optional<ListenerSlot>> slots;
  for (const char* source : {"192.0.2.30", "192.0.2.33"}) {
    slots.push_back(admit_connection(limits, "x", boost::asio::ip::make_address(source)));
  }
  for (auto& slot : slots) {
    ASSERT_TRUE(slot);
    ASSERT_TRUE(slot->settle());
  }
  const auto long_ago = std::chrono::steady_clock::now() - PendingConnections::kKeptIdleGrace - 1s;
  slots[0]->idle(long_ago);
  slots[1]->idle(long_ago + 1ms);
  EXPECT_EQ(limits.pending->kept_takeable(), 2u);
  // 0's next request comes and is answered: it waits again since now.
  ASSERT_TRUE(slots[0]->busy());
  EXPECT_EQ(limits.pending->kept_takeable(), 1u);
  slots[0]->idle();
  EXPECT_EQ(limits.pending->kept_takeable(), 1u) << "0 waits since its answer";
  auto newcomer = admit_connection(limits, "x", boost::asio::ip::make_address("192.0.2.31"));
  ASSERT_TRUE(newcomer);
  EXPECT_TRUE(slots[1]->evicted());
  EXPECT_FALSE(slots[0]->evicted()) << "not taken just after its answer";
  EXPECT_EQ(limits.pending->kept_takeable(), 0u);
  ASSERT_TRUE(newcomer->settle());
  EXPECT_FALSE(admit_connection(limits, "x", boost::asio::ip::make_address("192.0.2.32")))
      << "nothing left a newcomer may take";
}

// A kept connection whose caller sent its last request a moment ago is at
// work: however full the listener, it is not taken. Of the connections
// without credentials, those whose callers have said nothing go first,
// oldest first, and only then those that have begun their handshake.
TEST(GatewayAdmission, AKeptConnectionIdleForLessThanASecondStaysAndSilentConnectionsGoBeforeSpeakingOnes) {
  ListenerLimits limits = evicting_limits(4);
  const auto address = [](int last) { return boost::asio::ip::make_address("192.0.2." + std::to_string(last)); };
  std::vector<std::optional<ListenerSlot>> slots;
  for (int i = 0; i < 4; ++i) slots.push_back(admit_connection(limits, "x", address(10 + i)));
  for (auto& slot : slots) ASSERT_TRUE(slot);
  // 0 has had its answer and waits for its next request since just now; 1
  // has begun its handshake; 2 and 3 have said nothing.
  ASSERT_TRUE(slots[0]->settle());
  slots[0]->idle();
  slots[1]->spoke();
  EXPECT_EQ(limits.pending->kept_takeable(), 0u);

  const auto admit = [&](int last, std::optional<std::size_t> takes, std::size_t step) {
    auto slot = admit_connection(limits, "x", address(last));
    ASSERT_EQ(slot.has_value(), takes.has_value()) << step;
    if (takes) {
      EXPECT_TRUE(slots[*takes]->evicted()) << step << ": took " << *takes;
    }
    slots.push_back(std::move(slot));
  };
  admit(20, 2, 0);  // the oldest silent one, not the kept one idle for a moment, nor 1
  admit(21, 3, 1);
  admit(22, 4, 2);  // the first newcomer, still silent: before 1, which spoke
  slots[5]->spoke();
  admit(23, 6, 3);  // the silent newcomer, not 5, which has spoken since
  slots[7]->spoke();
  admit(24, 1, 4);  // none silent: the oldest that spoke
  EXPECT_FALSE(slots[0]->evicted()) << "a caller between two requests keeps its connection";
  for (const std::size_t i : {5, 7}) EXPECT_FALSE(slots[i]->evicted()) << i;
}

link::ossl::X509Ptr parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  link::ossl::X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

TEST(GatewayPeerIdentity, TakesTheOneWorkerIdOfTheCertificateUris) {
  testing::TestPki pki;
  struct Case {
    std::vector<std::string> uris;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases{
      {{"tlvn://worker/node-7"}, std::nullopt},  // no "?"
      {{"tlvn://worker/node-7?x=1"}, "node-7"},
      {{"tlvn://worker/a%2Fb?x"}, std::nullopt},  // decodes to a slash
      {{"tlvn://worker/a%5Cb?x"}, std::nullopt},  // and a backslash
      {{"tlvn://worker/?x"}, std::nullopt},
      {{"tlvn://worker/n%C3%A9?x"}, "n\xc3\xa9"},
      {{"tlvn://worker/%FF?x"}, std::nullopt},
      {{"tlvn://worker/a?x", "tlvn://worker/b?y"}, std::nullopt},
      {{"tlvn://worker/a?x", "tlvn://worker/a?y"}, "a"},
      {{"https://example.com/", "tlvn://worker/c?v=2"}, "c"},
      {{"tlvn://other/a?x"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto cert = parse_cert(pki.issue_client_with_uris("n", c.uris).cert_pem);
    ASSERT_TRUE(cert);
    EXPECT_EQ(worker_identity_of(cert.get()), c.id) << c.uris.front();
  }
  const auto plain = parse_cert(pki.issue_client("plain").cert_pem);
  EXPECT_EQ(worker_identity_of(plain.get()), std::nullopt);
  const auto two =
      parse_cert(pki.issue_client_with_two_san_extensions("two", "tlvn://worker/a?x", "tlvn://worker/a?y").cert_pem);
  EXPECT_EQ(worker_identity_of(two.get()), std::nullopt) << "two subjectAltName extensions give none";
}

TEST(GatewayServerLeaf, RefusesACertificateThatIsNotTheKeys) {
  testing::TestPki pki;
  const auto a = pki.issue_server("a");
  const auto b = pki.issue_server("b");
  EXPECT_TRUE(load_gateway_server_cert(a.cert_pem, a.key_pem));
  const auto mismatch = load_gateway_server_cert(b.cert_pem, a.key_pem);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().display(), "tls: server key does not match the server certificate");
  EXPECT_EQ(load_gateway_server_cert("no pem here", a.key_pem).error().display(), "tls: no server cert in PEM");
  EXPECT_EQ(load_gateway_server_cert(a.cert_pem, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n")
                .error()
                .display(),
            "tls: server key not PKCS#8");
  EXPECT_EQ(build_worker_client_verifier("nothing").error().display(), "tls: no worker CA cert in PEM");
}

}  // namespace
}  // namespace tlvn::gateway

namespace tlvn::gateway {
namespace {

// A stream that hands over its bytes `per_read` at a time, as a TLS peer
// sending records of that size does.
class BytePerReadStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  BytePerReadStream(executor_type ex, std::string bytes, std::size_t per_read = 1)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), per_read_(per_read) {}
  [[nodiscard]] executor_type get_executor() const { return ex_; }
  [[nodiscard]] std::size_t reads() const { return reads_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffers](auto handler) {
          ++reads_;
          boost::system::error_code ec;
          std::size_t n = 0;
          if (at_ == bytes_.size()) {
            ec = boost::asio::error::eof;
          } else {
            n = boost::asio::buffer_copy(
                buffers, boost::asio::buffer(bytes_.data() + at_, std::min(per_read_, bytes_.size() - at_)));
            at_ += n;
          }
          boost::asio::post(ex_, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
        },
        token);
  }

 private:
  executor_type ex_;
  std::string bytes_;
  std::size_t per_read_;
  std::size_t at_ = 0;
  std::size_t reads_ = 0;
};

struct ScannedHead {
  boost::system::error_code ec;
  std::size_t scanned = 0;
  std::size_t reads = 0;
};

// `buffered` bytes of the head are in the connection's buffer before the
// read begins, as a watch leaves them that read what the caller sent while
// its last request was served.
ScannedHead read_byte_by_byte(const std::string& head, std::size_t per_read = 1, std::size_t buffered = 0) {
  constexpr std::size_t kLimit = 64 * 1024;
  boost::asio::io_context io;
  BytePerReadStream stream(io.get_executor(), head.substr(buffered), per_read);
  boost::beast::flat_buffer buffer;
  buffer.commit(boost::asio::buffer_copy(buffer.prepare(buffered), boost::asio::buffer(head, buffered)));
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kLimit);
  ScannedHead result;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        auto reading = read_request_head(stream, buffer, parser, kLimit, nullptr, &result.scanned);
        result.ec = co_await std::move(reading);
      },
      boost::asio::detached);
  io.run();
  result.reads = stream.reads();
  return result;
}

TEST(GatewayListener, AHeadThatComesOneByteAtATimeIsLookedOverOnceForABareLineFeed) {
  // 60 KB of fields sent one byte per TLS record: looking over the whole
  // buffered head after each byte costs the square of its size.
  std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
  while (head.size() < 60 * 1024) head += "X-Pad-" + std::to_string(head.size()) + ": " + std::string(40, 'p') + "\r\n";
  head += "\r\n";
  const auto whole = read_byte_by_byte(head);
  EXPECT_FALSE(whole.ec) << whole.ec.message();
  EXPECT_EQ(whole.reads, head.size());
  EXPECT_LE(whole.scanned, head.size()) << "each byte is looked at once";

  // A bare LF is still refused where it comes, the CR before it in an
  // earlier read counted as its own.
  struct Case {
    std::string bytes;
    bool refused;
  };
  const std::vector<Case> cases{
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-A: 1\nX-B: 2\r\n\r\n", true},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\n", true},
      {"GET /x HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    const auto read = read_byte_by_byte(c.bytes);
    EXPECT_EQ(read.ec == http::error::bad_line_ending, c.refused) << c.bytes << ": " << read.ec.message();
  }
}

TEST(GatewayListener, AHeadPastTheLimitIsRefusedHoweverItsBytesCome) {
  // The parser holds each of its puts to the limit: the field lines one put
  // took from a buffer that held 60 KB of them left the rest of the head a
  // limit of its own.
  const auto head_of = [](std::size_t size) {
    std::string head = "GET /x HTTP/1.1\r\nHost: x\r\n";
    while (head.size() < size) head += "X-Pad-" + std::to_string(head.size()) + ": " + std::string(40, 'p') + "\r\n";
    return head + "\r\n";
  };
  struct Way {
    std::size_t per_read;
    std::size_t buffered;
  };
  for (const auto way : {Way{1, 0}, Way{1, 60 * 1024}, Way{256 * 1024, 60 * 1024}}) {
    const auto at = ::testing::Message() << way.per_read << " per read, " << way.buffered << " buffered";
    EXPECT_FALSE(read_byte_by_byte(head_of(62 * 1024), way.per_read, way.buffered).ec) << at;
    for (const std::size_t size : {std::size_t{70 * 1024}, std::size_t{100 * 1024}}) {
      EXPECT_EQ(read_byte_by_byte(head_of(size), way.per_read, way.buffered).ec, http::error::header_limit)
          << size << ", " << at;
    }
  }
}

}  // namespace
}  // namespace tlvn::gateway
