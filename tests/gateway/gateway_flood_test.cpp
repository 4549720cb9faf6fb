// The data gateway against two hostile hosts on the LAN without credentials,
// each flooding it with silent connections, TLS handshakes, or handshakes
// with a refused request head: a caller with the data token on a third
// address is answered all the same, with 8 slots and with the default. And
// against three hosts with the token that keep every slot alive between
// their requests.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "gateway/serve/listener_limits.hpp"
#include "gateway_fixture/stand_in_engine.hpp"
#include "gateway_harness.hpp"
#include "listener_flood.hpp"

namespace tlvn::gateway {
namespace {

using namespace std::chrono_literals;
using testing::FloodPattern;

struct FloodCase {
  std::optional<std::string> max_conns;  // absent: the default
  FloodPattern pattern;
  std::string name;
  // 0: two hostile sources; else this many loopback addresses, each with
  // one connection at a time or so, as a host with many addresses floods.
  std::size_t addresses = 0;
  int tries = 0;  // 0: genuine_tries()
  // The tries in ten that must be answered; 0: the usual bar below.
  std::size_t least_in_ten = 0;
  // A figure the run prints, with no bar: what the flood leaves a caller
  // depends on how far the loops are behind with it.
  bool figure_only = false;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

class GatewayFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(GatewayFlood, ACallerWithTheTokenOnAThirdAddressIsAnswered) {
  const auto& param = GetParam();
  if (param.max_conns) {
    ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", param.max_conns->c_str(), 1);
  } else {
    ::unsetenv("TLVN_DATA_GATEWAY_MAX_CONNS");
  }
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  const auto limits = data_gateway_limits();
  const auto slots = limits.max_connections;
  const auto target = "/engine/" + std::to_string(engine.port()) + "/v1/models";

  const int tries = std::max(param.tries, testing::genuine_tries());
  const bool many = param.addresses > 0;
  const auto got = testing::tries_under_flood(
      {.port = gw.port(),
       .sources = many ? testing::loopback_sources(param.addresses) : std::vector<std::string>{"127.0.0.2", "127.0.0.3"},
       .pattern = param.pattern,
       .tls = true,
       .refused_head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
       .keep_open = many ? slots / 4 + 1 : slots,
       .threads = many ? 4u : 0u},
      slots, tries, [&](int i) {
        const auto answer = gw.curl(target, {"--interface", "127.0.0.4", "-H", "Authorization: Bearer data-token-1"});
        if (answer.status != 200) std::cout << "try " << i << ": curl exit " << answer.exit_code << " " << answer.err;
        return answer.status == 200;
      });
  const auto answered = got.answered;
  std::cout << "data gateway, " << slots << " slots, " << param.name << ": answered " << answered << " of " << tries
            << " (evicted " << limits.counters->evicted.load() << ", refused " << limits.counters->rejected.load()
            << ", slowest try " << got.slowest.count() << " ms)\n";
  // The default slots answer every try; eight may miss one in ten, and so
  // may the default from hundreds of addresses, one connection each, where
  // the silent ones go first (the code that took the oldest connection
  // without credentials, silent or not, answered 2 of 20).
  // A flood of ClientHellos costs the listener a server flight per
  // connection, and every one of them has spoken: a caller's connection is
  // evicted among them, the oldest first, once as many later ones have come
  // as there are slots (about 40 ms at this flood's ~6,000 connects a
  // second), which its handshake and head outlast whenever the loops are
  // behind with the flood's handshakes: 16 of 20 on a quiet machine, 11 of
  // 20 beside busy loops, none under the sanitizers beside a busy suite.
  if (param.figure_only) {
    std::cout << "(a figure: no bar)\n";
  } else if (param.least_in_ten > 0) {
    EXPECT_GE(answered * 10, static_cast<std::size_t>(tries) * param.least_in_ten);
  } else if (param.max_conns || many) {
    EXPECT_GE(answered * 10, static_cast<std::size_t>(tries) * 9);
  } else {
    EXPECT_EQ(answered, static_cast<std::size_t>(tries));
  }
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    TwoHostileSources, GatewayFlood,
    ::testing::Values(FloodCase{"8", FloodPattern::silent, "Slots8SilentConnects"},
                      FloodCase{"8", FloodPattern::handshake, "Slots8HandshakesOnly"},
                      FloodCase{"8", FloodPattern::refused_head, "Slots8HandshakesWithARefusedHead"},
                      FloodCase{std::nullopt, FloodPattern::silent, "DefaultSlotsSilentConnects"},
                      FloodCase{std::nullopt, FloodPattern::handshake, "DefaultSlotsHandshakesOnly"},
                      FloodCase{std::nullopt, FloodPattern::refused_head, "DefaultSlotsHandshakesWithARefusedHead"},
                      FloodCase{std::nullopt, FloodPattern::silent, "DefaultSlotsSilentConnectsFrom300Addresses", 300,
                                20},
                      FloodCase{std::nullopt, FloodPattern::client_hello, "DefaultSlotsClientHellosFrom300Addresses",
                                300, 20, 0, true}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

TEST(GatewayKeptAliveFlood, ACallerWithTheTokenIsAnsweredWhileThreeHostsKeepEverySlotAlive) {
  ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", "8", 1);
  testing::StandInEngine engine;
  // A relay whose engine is still answering never gives its slot away,
  // however long it takes.
  testing::GatewayHarness gw({.io_progress_timeout = std::chrono::minutes(10)});
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  const auto limits = data_gateway_limits();
  ASSERT_EQ(limits.max_connections, 8u);
  const auto e = std::to_string(engine.port());
  const auto bearer = std::string("Authorization: Bearer data-token-1\r\n");

  // A caller whose answer is in flight the whole time: the engine streams it
  // only once the flood is over.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> at_work(io, ctx);
  at_work.lowest_layer().open(tcp::v4());
  at_work.lowest_layer().bind({asio::ip::make_address("127.0.0.6"), 0});
  at_work.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  at_work.handshake(asio::ssl::stream_base::client);
  asio::write(at_work, asio::buffer("GET /engine/" + e + "/stream HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n"));
  ASSERT_TRUE(testing::eventually([&] { return engine.requests().size() == 1; }, 60s));

  // Three hosts at their share of three would hold nine: every slot, each
  // connection idle for seconds between its requests (one idle for less
  // than a second is a caller at work, which keeps its slot).
  testing::KeptAliveHosts hosts({.port = gw.port(),
                                 .sources = {"127.0.0.2", "127.0.0.3", "127.0.0.5"},
                                 .tls = true,
                                 .request = "GET /engine/" + e + "/v1/models HTTP/1.1\r\nHost: x\r\n" + bearer + "\r\n",
                                 .per_source = 3,
                                 .refresh = 3s});
  ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 8 && hosts.held() >= 7; }, 120s))
      << "the kept connections never filled the listener: " << hosts.held();

  const int tries = std::max(10, testing::genuine_tries());
  const auto got = testing::tries_among_kept(hosts, limits, "127.0.0.4", tries, [&](int i) {
    const auto answer = gw.curl("/engine/" + e + "/v1/models",
                                {"--interface", "127.0.0.4", "-H", "Authorization: Bearer data-token-1"});
    if (answer.status != 200) std::cout << "try " << i << ": curl exit " << answer.exit_code << " " << answer.err;
    return answer.status == 200;
  });
  std::cout << "data gateway, 8 slots kept alive by 3 hosts: answered " << got.answered << " of " << tries
            << " (evicted " << limits.counters->evicted.load() << ", refused " << limits.counters->rejected.load()
            << "; the hosts had " << hosts.answered() << " answers, " << hosts.closed_clean() << " clean and "
            << hosts.closed_unclean() << " other closes between requests: "
            << ::testing::PrintToString(hosts.unclean_why()) << ")\n";
  // Each try took the slot of a kept connection idle for the grace, however
  // many the hosts hold; with nothing idle for that long it would have been
  // refused (nothing else is evictable here).
  EXPECT_EQ(got.answered, tries) << ::testing::PrintToString(got.missed);
  EXPECT_EQ(got.by_eviction, tries);
  EXPECT_EQ(hosts.cut(), 0u) << "an answer in flight was cut";
  // An idle kept connection that gives its slot says goodbye: a close_notify
  // before its FIN, every time. (A request that meets the close is no close
  // between requests: its caller reads the goodbye as its answer's place.)
  EXPECT_EQ(hosts.closed_unclean(), 0u) << ::testing::PrintToString(hosts.unclean_why());

  engine.release_chunk("whole;");
  engine.end_stream();
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  boost::system::error_code ec;
  http::read(at_work, buffer, answer, ec);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(answer.body(), "whole;") << "the answer in flight came whole";
  gw.traffic_gate().forget_workload("wl-1");
}

// How a caller's next request on its kept connection comes.
enum class NextRequest { back_to_back, pipelined, while_answered, in_two_parts };

struct NextRequestCase {
  NextRequest how;
  std::string name;
  // A request that has already come waits only a moment for its read: many
  // tries are needed to meet an eviction in that moment.
  int tries = 20;
};

void PrintTo(const NextRequestCase& c, std::ostream* out) { *out << c.name; }

class GatewayKeptAliveFlood : public ::testing::TestWithParam<NextRequestCase> {};

// Silent connects from three hosts keep the listener full and take slot after
// slot; a caller at work on its kept connection loses none of its requests,
// however its next one comes: behind the first in the same flight, while the
// first's answer is written, or in two parts with the flood going through
// every slot between them.
TEST_P(GatewayKeptAliveFlood, ACallersNextRequestIsAnsweredWhileSilentConnectsTakeEverySlot) {
  ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", "8", 1);
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  const auto limits = data_gateway_limits();
  ASSERT_EQ(limits.max_connections, 8u);
  const std::string request = "GET /engine/" + std::to_string(engine.port()) +
                              "/v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n\r\n";
  testing::ListenerFlood flood({.port = gw.port(),
                                .sources = {"127.0.0.2", "127.0.0.3", "127.0.0.5"},
                                .pattern = FloodPattern::silent,
                                .tls = true,
                                .keep_open = 3});
  ASSERT_TRUE(testing::eventually([&] { return flood.opened() >= 3 * limits.max_connections; }, 60s));

  const int tries = std::max(GetParam().tries, testing::genuine_tries());
  int answered = 0;
  int trials = 0;
  std::vector<std::string> lost;
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // Each connection carries rounds of the pattern, and every answer after
  // its first is a trial: a handshake through the flooded listener costs a
  // newcomer far more than a request, and the moment of risk (the caller's
  // next request meeting an eviction) is the same in every round. A
  // connection whose first request the flood took before its credentials
  // came (as any newcomer's may be at a full listener) is no trial: another
  // one is made.
  const int rounds = GetParam().how == NextRequest::in_two_parts ? 1 : 10;
  for (int i = 0; trials < tries && i < 10 * tries; ++i) {
    asio::ssl::stream<tcp::socket> caller(io, ctx);
    boost::system::error_code ec;
    caller.lowest_layer().open(tcp::v4());
    caller.lowest_layer().bind({asio::ip::make_address("127.0.0.6"), 0});
    caller.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), gw.port()}, ec);
    if (!ec) caller.handshake(asio::ssl::stream_base::client, ec);
    if (ec) continue;
    boost::beast::flat_buffer buffer;
    int answers = 0;
    // Reads the next answer; false when the connection can carry no more.
    const auto take = [&] {
      http::response<http::string_body> answer;
      http::read(caller, buffer, answer, ec);
      const bool whole = !ec && answer.result_int() == 200;
      if (answers++ == 0) return whole;
      ++trials;
      if (whole) {
        ++answered;
      } else {
        lost.push_back(std::to_string(i) + "/" + std::to_string(answers) + ": " +
                       (ec ? ec.message() : std::to_string(answer.result_int())));
      }
      return whole;
    };
    // A request that cannot be sent on a connection that has answered is
    // lost as surely as one whose answer never came.
    const auto refused = [&](const char* what) {
      if (answers == 0) return false;
      ++trials;
      lost.push_back(std::to_string(i) + "/" + std::to_string(answers) + ": " + what + ": " + ec.message());
      return false;
    };
    const auto send = [&](std::string_view bytes) {
      asio::write(caller, asio::buffer(bytes), ec);
      return !ec || refused("send");
    };
    for (int round = 0; round < rounds && trials < tries; ++round) {
      bool going = false;
      switch (GetParam().how) {
        case NextRequest::back_to_back:
          // The next request as soon as the answer before is read whole.
          going = send(request) && take();
          break;
        case NextRequest::pipelined:
          // Two records in one flight: the second waits in the TLS layer.
          going = send(request) && send(request) && take() && take();
          break;
        case NextRequest::while_answered: {
          if (!send(request)) break;
          // The answer's first bytes have come: it is being written.
          char first = 0;
          asio::read(caller, asio::buffer(&first, 1), ec);
          if ((ec && !refused("answer")) || !send(request)) break;
          buffer.commit(asio::buffer_copy(buffer.prepare(1), asio::buffer(&first, 1)));
          going = take() && take();
          break;
        }
        case NextRequest::in_two_parts: {
          if (!send(request) || !take()) break;
          const auto passed = flood.opened();
          if (!send(std::string_view(request).substr(0, 20))) break;
          ASSERT_TRUE(
              testing::eventually([&] { return flood.opened() >= passed + 2 * limits.max_connections; }, 60s));
          going = send(std::string_view(request).substr(20)) && take();
          break;
        }
      }
      if (!going) break;
    }
    caller.lowest_layer().close(ec);
  }
  ASSERT_GE(trials, tries) << "the flood took the first request of too many connections";
  std::cout << "data gateway, 8 slots, silent connects from 3 hosts, next request " << GetParam().name << ": answered "
            << answered << " of " << tries << " (evicted " << limits.counters->evicted.load() << ", refused "
            << limits.counters->rejected.load() << ")\n";
  // Every one: a kept connection whose caller sent its last request less
  // than a second ago is never taken, nor one whose answer or next request
  // is still in its socket. The code that took any idle kept connection
  // when nothing else was left lost about one in 60 to 110 sent back to
  // back, and cut answers sent while the next request was written; the
  // code before the connection counted busy from its first byte answered 1
  // of 20 in two parts.
  EXPECT_EQ(answered, trials) << ::testing::PrintToString(lost);
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    ThreeSilentSources, GatewayKeptAliveFlood,
    ::testing::Values(NextRequestCase{NextRequest::in_two_parts, "InTwoParts"},
                      NextRequestCase{NextRequest::back_to_back, "BackToBack", 500},
                      NextRequestCase{NextRequest::pipelined, "PipelinedBehindTheFirst", 500},
                      NextRequestCase{NextRequest::while_answered, "SentWhileTheFirstIsAnswered", 300}),
    [](const ::testing::TestParamInfo<NextRequestCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::gateway
