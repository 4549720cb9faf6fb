// The listener task: its switch and port, the wait for credentials, bind
// failures, the connection cap, the eviction of connections whose credentials
// were not accepted, and the limits on silent, slow and never-reading
// clients.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <future>
#include <iostream>
#include <ostream>
#include <thread>

#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/fake_clock.hpp"
#include "gateway/serve/drain_state.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "gateway_fixture/stand_in_engine.hpp"
#include "gateway_harness.hpp"
#include "paced_reader.hpp"
#include "support/log_capture.hpp"

namespace tlvn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A TLS caller of the gateway listening on 127.0.0.1:`port`, its handshake
// done.
struct TlsCaller {
  explicit TlsCaller(std::uint16_t port) {
    stream.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    stream.handshake(asio::ssl::stream_base::client);
  }
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream{io, ctx};
};

void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

TEST(GatewayListenerSettings, SwitchAndPortComeFromTheEnvironment) {
  // What the cases set is put back at the end: the tests after this one in
  // the same process read these too.
  const testing::ScopedEnv saved_switch("TLVN_DATA_GATEWAY", std::nullopt);
  const testing::ScopedEnv saved_port("TLVN_DATA_PORT", std::nullopt);
  const testing::ScopedEnv saved_generation("TLVN_HANDOVER_GENERATION", std::nullopt);
  const testing::ScopedEnv saved_token("TLVN_HANDOVER_TOKEN", std::nullopt);
  const testing::ScopedEnv saved_handover_port("TLVN_HANDOVER_GATEWAY_PORT", std::nullopt);
  const testing::ScopedEnv saved_old_pid("TLVN_HANDOVER_OLD_PID", std::nullopt);
  const std::vector<std::pair<std::optional<std::string>, bool>> switches{
      {std::nullopt, true}, {"OFF", false}, {"Off", false}, {"off", false}, {" off", true}, {"on", true}};
  for (const auto& [value, on] : switches) {
    set_env("TLVN_DATA_GATEWAY", value);
    EXPECT_EQ(read_data_gateway_switch(), on) << value.value_or("(unset)");
  }

  const std::vector<std::pair<std::optional<std::string>, std::uint16_t>> ports{
      {std::nullopt, 8300}, {"0", 8300}, {"abc", 8300}, {"70000", 8300}, {"+9001", 9001}, {"9002", 9002}};
  for (const auto& [value, port] : ports) {
    set_env("TLVN_DATA_PORT", value);
    EXPECT_EQ(handover_gateway_port(), port) << value.value_or("(unset)");
  }
  ::setenv("TLVN_DATA_PORT", "9003", 1);
  ::setenv("TLVN_HANDOVER_GENERATION", "g1", 1);
  ::setenv("TLVN_HANDOVER_TOKEN", "t1", 1);
  ::setenv("TLVN_HANDOVER_GATEWAY_PORT", "8400", 1);
  EXPECT_EQ(handover_gateway_port(), 9003) << "no old pid: no handover";
  ::setenv("TLVN_HANDOVER_OLD_PID", "4242", 1);
  EXPECT_EQ(handover_gateway_port(), 8400);
}

TEST(GatewayListenerSettings, ASwitchedOffGatewayEndsAtOnce) {
  testing::LogCapture logs;
  const testing::ScopedEnv off("TLVN_DATA_GATEWAY", "off");
  asio::io_context io;
  bool ended = false;
  asio::co_spawn(io, start_data_gateway(), [&](std::exception_ptr) { ended = true; });
  io.run_for(5s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(logs.count("data gateway disabled (TLVN_DATA_GATEWAY=off)"), 1u) << logs.all();
}

TEST(GatewayListener, WaitsSilentlyForItsCredentialsThenBinds) {
  testing::LogCapture logs;
  auto clock = std::make_shared<testing::FakeClock>(0);
  testing::GatewayHarness gw({.clock = clock}, false);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeps().size() >= 3; }, 10s));
  EXPECT_EQ(gateway_bound_port(), 0);
  EXPECT_EQ(logs.count("data gateway"), 0u) << logs.all();
  for (const auto s : clock->sleeps()) EXPECT_EQ(s, 3s);

  gw.folder().write_gateway_files("data-token-1", std::nullopt);
  ASSERT_TRUE(gw.wait_bound());
  EXPECT_EQ(gateway_bound_port(), gw.port());
  EXPECT_TRUE(testing::eventually([&] { return logs.count("data gateway listening on https://0.0.0.0") == 1; }, 10s))
      << logs.all();
  // Up to the reload task's first 30-second wait, every wait was the 3-second poll.
  for (const auto s : clock->sleeps()) {
    if (s == 30s) break;
    EXPECT_EQ(s, 3s);
  }
}

TEST(GatewayListener, APortInUseIsRetriedEveryFiveSecondsAndNeverPublished) {
  testing::LogCapture logs(true);
  auto clock = std::make_shared<testing::FakeClock>(0);
  testing::GatewayHarness gw({.clock = clock}, true, false);
  asio::io_context io;
  tcp::acceptor squatter(io, {tcp::v4(), gw.port()});
  gw.start();
  ASSERT_TRUE(
      testing::eventually([&] { return logs.records("data gateway failed — restarting in 5s").size() >= 2; }, 20s));
  EXPECT_EQ(gateway_bound_port(), 0);
  const auto failure = logs.records("data gateway failed — restarting in 5s").front();
  EXPECT_EQ(failure["fields"]["error"], "bind 0.0.0.0:" + std::to_string(gw.port()) + ": Address already in use");
  EXPECT_EQ(failure["fields"]["port"], gw.port());
  const auto sleeps = clock->sleeps();
  EXPECT_NE(std::find(sleeps.begin(), sleeps.end(), 5s), sleeps.end());

  squatter.close();
  ASSERT_TRUE(gw.wait_bound());
}

// A TCP client that says nothing; true when the server closed it (EOF)
// before `limit`, with nothing written.
bool closed_without_a_byte(tcp::socket& s, std::chrono::seconds limit) {
  ::timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c = 0;
  return ::recv(s.native_handle(), &c, 1, 0) == 0;
}

// A TLS client whose request to the engine behind the gateway is in flight:
// the engine streams the answer only when the test ends the stream. A caller
// at work, past its first request head.
struct CallerAtWork {
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> stream;
  CallerAtWork(asio::io_context& io, const tcp::endpoint& ep, std::uint16_t engine,
               const std::string& source = "127.0.0.1")
      : stream(io, ctx) {
    stream.lowest_layer().open(tcp::v4());
    stream.lowest_layer().bind({asio::ip::make_address(source), 0});
    stream.lowest_layer().connect(ep);
    stream.handshake(asio::ssl::stream_base::client);
    http::request<http::empty_body> request{http::verb::get, "/engine/" + std::to_string(engine) + "/stream", 11};
    request.set(http::field::host, "x");
    request.set(http::field::authorization, "Bearer data-token-1");
    http::write(stream, request);
  }
};

TEST(GatewayListener, AtTheCapOfCallersAtWorkFurtherConnectionsCloseBeforeAnyTlsByte) {
  testing::LogCapture logs(true);
  testing::StandInEngine engine;
  ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", "2", 1);
  // Only a caller's own close can end its connection.
  testing::GatewayHarness gw({.header_read_timeout = std::chrono::hours(1)});
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), gw.port());
  // Two hosts: one may hold only one of two slots.
  std::optional<CallerAtWork> a(std::in_place, io, ep, engine.port());
  CallerAtWork b(io, ep, engine.port(), "127.0.0.2");
  ASSERT_TRUE(testing::eventually([&] { return engine.requests().size() == 2; }, 20s));
  ASSERT_EQ(data_gateway_limits().counters->active.load(), 2u);
  for (int i = 0; i < 8; ++i) {
    tcp::socket c(io);
    c.connect(ep);
    EXPECT_TRUE(closed_without_a_byte(c, 10s)) << i;
  }
  EXPECT_EQ(data_gateway_limits().counters->evicted.load(), 0u) << "a caller at work keeps its slot";
  const auto warnings = logs.records("listener saturated; connection rejected");
  ASSERT_EQ(warnings.size(), 4u) << logs.all();
  EXPECT_EQ(warnings[3]["fields"]["rejected_connections"], 8);
  EXPECT_EQ(warnings[3]["fields"]["max_connections"], 2);

  a.reset();
  ASSERT_TRUE(testing::eventually([] { return data_gateway_limits().counters->active.load() == 1; }, 20s));
  EXPECT_EQ(gw.curl("/files/x").status, 404) << "a freed slot admits the next";
  engine.end_stream();
  gw.traffic_gate().forget_workload("wl-1");
}

// A TCP client of `source` (a loopback address of its own) that says nothing.
tcp::socket connect_from(asio::io_context& io, const std::string& source, std::uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.bind({asio::ip::make_address(source), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

// True while the server has neither closed nor written to `s`.
bool still_open(tcp::socket& s) {
  char c = 0;
  return ::recv(s.native_handle(), &c, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

TEST(GatewayListener, SilentConnectionsGiveTheirSlotsToACallerFromTheBusiestSourceOldestFirst) {
  ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", "8", 1);
  // Only a newcomer can end a silent connection: the handshake limit is out
  // of reach.
  testing::GatewayHarness gw({.tls_handshake_timeout = std::chrono::hours(1)});
  ASSERT_TRUE(gw.wait_bound());
  const auto limits = data_gateway_limits();
  ASSERT_EQ(limits.sources->share(), 3u);
  const auto quiet = asio::ip::make_address("127.0.0.5");
  const auto first = asio::ip::make_address("127.0.0.2");
  const auto second = asio::ip::make_address("127.0.0.3");
  asio::io_context io;
  // Two sources at their share and a third with the oldest two: every slot,
  // admitted one by one, so that their age is their order here.
  std::vector<tcp::socket> silent;
  for (const auto* source :
       {"127.0.0.5", "127.0.0.5", "127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.3"}) {
    silent.push_back(connect_from(io, source, gw.port()));
    ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == silent.size(); }, 20s));
  }
  ASSERT_EQ(limits.sources->held(quiet), 2u);
  ASSERT_EQ(limits.sources->held(first), 3u);
  ASSERT_EQ(limits.sources->held(second), 3u);

  // The first source opens another connection whenever one of its closes:
  // holding the most (the first of equals), it loses its own oldest each time.
  for (std::size_t i = 2; i < 5; ++i) {
    const auto genuine = gw.curl("/files/x");
    EXPECT_EQ(genuine.status, 404) << "answered while silent connections fill the listener: " << genuine.err;
    EXPECT_TRUE(closed_without_a_byte(silent[i], 20s)) << "the busiest source's oldest gave its slot: " << i;
    ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 7; }, 20s));
    silent.push_back(connect_from(io, "127.0.0.2", gw.port()));
    ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 8; }, 20s));
  }
  for (std::size_t i : {0, 1, 5, 6, 7}) EXPECT_TRUE(still_open(silent[i])) << i;
  EXPECT_EQ(limits.counters->evicted.load(), 3u);
  EXPECT_EQ(limits.counters->rejected.load(), 0u);
  EXPECT_EQ(limits.sources->held(quiet), 2u);
  EXPECT_EQ(limits.sources->held(first), 3u);
  EXPECT_EQ(limits.sources->held(second), 3u);
}

TEST(GatewayListener, SilentAndSlowClientsAreDroppedAtTheirLimits) {
  testing::LogCapture logs(true);
  log::init_logging_with("debug", true);
  testing::GatewayHarness gw({.tls_handshake_timeout = 300ms, .header_read_timeout = 500ms});
  ASSERT_TRUE(gw.wait_bound());
  asio::io_context io;
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), gw.port());

  tcp::socket silent(io);
  silent.connect(ep);
  EXPECT_TRUE(closed_without_a_byte(silent, 20s));
  EXPECT_TRUE(testing::eventually([&] { return !logs.records("data-gateway TLS handshake timed out").empty(); }, 5s))
      << logs.all();

  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> slow(io, ctx);
  slow.lowest_layer().connect(ep);
  slow.handshake(asio::ssl::stream_base::client);
  asio::write(slow, asio::buffer(std::string("GET /files/x HTTP/1.1\r\nHost: x\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(slow, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(ec) << "the connection ends";
  EXPECT_EQ(answer, "") << "without an answer";
}

TEST(GatewayListener, ARefusalEndsTheConnectionAndRequestsBehindItAreNotRead) {
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  TlsCaller caller(gw.port());
  auto& client = caller.stream;
  asio::write(client, asio::buffer(std::string("GET /files/x HTTP/1.1\r\nHost: x\r\n\r\n"
                                               "GET /files/y HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "one answer, then the end: " << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
}

// A caller still sending when its connection ends takes what it was
// answered and a clean end: a socket closed with the caller's bytes unread
// sends a reset, which fails the caller's send (curl then tells a send or
// receive failure) and throws away what of its answers the socket holds.
// Rows: a head far past the limit (ended without a word), and one
// pipelined behind a request whose answer must arrive whole.
TEST(GatewayListener, ACallerStillSendingWhenItsConnectionEndsGetsACleanEnd) {
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  for (const std::size_t size : {std::size_t{200} * 1024, std::size_t{900} * 1024}) {
    const auto header = gw.dir() / ("header-" + std::to_string(size));
    testing::write_text(header, "X-Big: " + std::string(size, 'b') + "\n");
    const auto answer = gw.curl("/files/x", {"-H", "@" + header.string()});
    EXPECT_EQ(answer.exit_code, 52) << size << ": no answer, and no reset: " << answer.err;
  }
  for (int i = 0; i < 5; ++i) {
    TlsCaller caller(gw.port());
    auto& client = caller.stream;
    const std::string sent = "GET /files/x HTTP/1.1\r\nHost: x\r\n\r\nGET /files/y HTTP/1.1\r\nHost: x\r\nX-Big: " +
                             std::string(300 * 1024, 'b') + "\r\n\r\n";
    boost::system::error_code ec;
    asio::write(client, asio::buffer(sent), ec);
    EXPECT_FALSE(ec) << i << ": the caller's send failed: " << ec.message();
    std::string answer;
    asio::read(client, asio::dynamic_buffer(answer), ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 404")) << i << ": " << answer;
    EXPECT_NE(ec, asio::error::connection_reset) << i;
    // A whole answer, and nothing of the second request.
    const auto length_at = answer.find("Content-Length: ");
    ASSERT_NE(length_at, std::string::npos) << answer;
    const auto body_at = answer.find("\r\n\r\n");
    EXPECT_EQ(answer.size(), body_at + 4 + std::stoul(answer.substr(length_at + 16))) << answer;
  }
}

// A connection that ends after its last answer gives its slot back before
// it lingers for its caller's close: a caller that keeps its end open holds
// no slot, as after a refusal.
TEST(GatewayListener, AConnectionEndedAfterItsLastAnswerHoldsNoSlotWhileItLingers) {
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  TlsCaller caller(gw.port());
  auto& client = caller.stream;
  asio::write(client, asio::buffer("GET /engine/" + std::to_string(engine.port()) +
                                   "/v1/models HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n"
                                   "Connection: close\r\n\r\n"));
  boost::beast::flat_buffer buffer;
  boost::beast::http::response<boost::beast::http::string_body> answer;
  boost::beast::http::read(client, buffer, answer);
  EXPECT_EQ(answer.result_int(), 200);
  boost::system::error_code ec;
  client.shutdown(ec);  // both close_notifys: the gateway's TLS end is done
  // The gateway's FIN comes once it lingers; the TCP end stays open here.
  std::array<char, 64> rest{};
  client.next_layer().read_some(asio::buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(data_gateway_limits().counters->active.load(), 0u) << "the slot went back before the linger";
  gw.traffic_gate().forget_workload("wl-1");
}

TEST(GatewayListener, ACallerThatStopsReadingLosesItsConnectionWhileOthersAreServed) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  // Only the progress limit can end the connection: the head limit is out
  // of reach.
  testing::GatewayHarness gw({.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = 200ms});
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  ASSERT_TRUE(gw.wait_bound());
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  asio::ssl::stream<tcp::socket> client(io, ctx);
  client.lowest_layer().open(tcp::v4());
  client.lowest_layer().set_option(asio::socket_base::receive_buffer_size(1));
  client.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), gw.port()});
  client.handshake(asio::ssl::stream_base::client);
  const std::string request =
      "GET /engine/" + e + "/stream HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n\r\n";
  asio::write(client, asio::buffer(request));
  // An answer far larger than the socket buffers, and a request pipelined
  // behind it that the gateway has not read when it gives up.
  engine.release_chunk(std::string(8 << 20, 'x'));
  ASSERT_TRUE(testing::eventually([&] { return engine.requests().size() == 1; }, 20s));
  asio::write(client, asio::buffer(request));

  const auto genuine = gw.curl("/engine/" + e + "/v1/models", {"-H", "Authorization: Bearer data-token-1"});
  EXPECT_EQ(genuine.status, 200) << "served while the other caller stalls";

  // The gateway gives up on it with most of the answer unsent: a reset,
  // which a caller that reads nothing sees where it would never see a FIN.
  ::pollfd p{client.lowest_layer().native_handle(), POLLRDHUP, 0};
  ASSERT_EQ(::poll(&p, 1, 120'000), 1) << "a caller that never reads keeps its connection";
  EXPECT_NE(p.revents & (POLLHUP | POLLERR | POLLRDHUP), 0);
  EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 20s));
  engine.end_stream();
  gw.traffic_gate().forget_workload("wl-1");
}

// A caller that reads slowly but never stops: the gateway finds no room in
// its socket for the next write for longer than the progress limit (4 s and
// more at 48 KiB/s against a 2 s limit), while the caller takes a TLS record
// out of it every third of a second. An answer well over what the socket
// buffers hold (about 600 KiB) makes the gateway wait so again and again.
constexpr std::size_t kPacedRate = 48 * 1024;
constexpr std::size_t kPacedAnswer = 1 << 20;  // about 21 s at the rate
constexpr auto kPacedLimit = 2s;

struct PacedRelay {
  testing::StandInEngine engine;
  testing::GatewayHarness gw{{.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = kPacedLimit}};
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  asio::ssl::stream<tcp::socket> client{io, ctx};

  // Asks for a streamed answer of `size` bytes.
  bool ask(std::size_t size) {
    engine.release_chunk(std::string(size, 'p'));
    engine.end_stream();
    gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
    if (!gw.wait_bound()) return false;
    client.lowest_layer().open(tcp::v4());
    testing::pace_socket(client.lowest_layer().native_handle());
    client.lowest_layer().connect({asio::ip::make_address("127.0.0.1"), gw.port()});
    client.handshake(asio::ssl::stream_base::client);
    asio::write(client, asio::buffer("GET /engine/" + std::to_string(engine.port()) +
                                     "/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                     "Authorization: Bearer data-token-1\r\n\r\n"));
    return true;
  }
  ~PacedRelay() { gw.traffic_gate().forget_workload("wl-1"); }
};

TEST(GatewayListener, ACallerThatReadsSlowlyButSteadilyGetsItsWholeAnswer) {
  PacedRelay relay;
  ASSERT_TRUE(relay.ask(kPacedAnswer));
  const auto read = testing::read_at_rate(relay.client, kPacedRate);
  const auto body = testing::whole_answer_body(read.received);
  ASSERT_TRUE(body.has_value()) << "cut after " << read.received.size() << " bytes: " << read.end.message();
  EXPECT_EQ(*body, std::string(kPacedAnswer, 'p'));
}

TEST(GatewayListener, ACallerThatStopsReadingMidAnswerIsEndedWithinTheLimit) {
  PacedRelay relay;
  // Far more than the socket buffers hold: the gateway is still writing.
  ASSERT_TRUE(relay.ask(8 << 20));
  const auto read = testing::read_at_rate(relay.client, kPacedRate, 32 * 1024);
  ASSERT_EQ(read.received.size(), 32u * 1024) << read.end.message();
  const auto counters = data_gateway_limits().counters;
  ASSERT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 60s))
      << "a caller that stopped reading keeps its connection";
  // A look at what it took comes every quarter of the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - read.last_read, kPacedLimit + 5s)
      << "the limit is the limit, not a multiple of it";
}

}  // namespace
}  // namespace tlvn::gateway

namespace tlvn::gateway {
namespace {

// A gateway whose floor's grace is 2 s and whose heads have no time limit
// to speak of, an engine behind it.
struct FloorRig {
  testing::StandInEngine engine;
  testing::GatewayHarness gw{{.header_read_timeout = std::chrono::hours(1), .rate_floor_grace = 2s}};

  FloorRig() {
    gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
    EXPECT_TRUE(gw.wait_bound());
  }
  ~FloorRig() { gw.traffic_gate().forget_workload("wl-1"); }
  FloorRig(const FloorRig&) = delete;
  FloorRig& operator=(const FloorRig&) = delete;

  // A POST to the engine with the data token, its head up to the fields
  // the caller adds.
  [[nodiscard]] std::string post(std::size_t length) const {
    return "POST /engine/" + std::to_string(engine.port()) +
           "/v1/completions HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\nContent-Length: " +
           std::to_string(length) + "\r\n";
  }
};

// A caller with the data token whose request body comes more slowly than
// the listener's least rate (500 bytes a second) once the grace has passed
// (2 s here, 10 s by default) is told 408 and loses its slot, however
// often a byte comes; one that keeps to the rate is answered by the engine.
struct SlowBodyCase {
  std::string name;
  std::size_t length;
  std::size_t first;             // bytes sent at once
  std::size_t piece;             // then this many every 100 ms
  bool answered;                 // by the engine, else 408
};

void PrintTo(const SlowBodyCase& c, std::ostream* out) { *out << c.name; }

class GatewaySlowBody : public ::testing::TestWithParam<SlowBodyCase> {};

TEST_P(GatewaySlowBody, IsEndedBelowTheRateFloorAndKeptAtIt) {
  const auto& param = GetParam();
  FloorRig rig;
  const auto counters = data_gateway_limits().counters;
  TlsCaller caller(rig.gw.port());
  auto& client = caller.stream;
  // No read of the answer waits past the test's bound.
  const ::timeval bound{30, 0};
  ::setsockopt(client.lowest_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  asio::write(client, asio::buffer(rig.post(param.length) + "\r\n"));
  const auto began = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  boost::system::error_code ec;
  // Sent on a schedule from the start, so that a late wake-up does not
  // slow the average; stops once the gateway has answered.
  for (int i = 0; sent < param.length && !ec; ++i) {
    const auto n = std::min(param.length - sent, i == 0 ? param.first : param.piece);
    asio::write(client, asio::buffer(std::string(n, 'b')), ec);
    sent += n;
    ::pollfd p{client.lowest_layer().native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) break;
    if (std::chrono::steady_clock::now() - began > 20s) break;
    std::this_thread::sleep_until(began + (i + 1) * 100ms);
  }
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(client, buffer, answer, ec);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(ec) << ec.message() << " after " << sent << " bytes";
  if (param.answered) {
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(sent, param.length);
  } else {
    EXPECT_EQ(answer.result_int(), 408) << answer.body();
    EXPECT_NE(answer.body().find("\"code\":\"request_timeout\""), std::string::npos) << answer.body();
    EXPECT_LT(took, 15s) << "the slot went within 15 s of the rate falling below the floor";
    EXPECT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 5s)) << "its slot was freed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    WithTheDataToken, GatewaySlowBody,
    ::testing::Values(SlowBodyCase{"AByteEvery100Ms", 4096, 1, 1, false},
                      // 500 a second, the floor itself, 1,000 ahead: a caller
                      // thread held up for a second or two on a busy machine
                      // still keeps to it.
                      SlowBodyCase{"AtTheFloor", 3500, 1000, 50, true}),
    [](const ::testing::TestParamInfo<SlowBodyCase>& info) { return info.param.name; });

// Heads, and bodies behind a head with the data token, trickled below the
// floor a byte at a time by many callers at once, so that bytes often come
// as the floor's timer expires: every one is told 408 while it still
// trickles, none read on until its end (before, a read completed as the
// timer came found no cancel, and its request was read on unwatched and
// answered, or read on to its end and only then told).
struct TrickleCase {
  std::string name;
  bool body;  // the body trickled behind a whole head, else the head
};

void PrintTo(const TrickleCase& c, std::ostream* out) { *out << c.name; }

class GatewayTrickle : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(GatewayTrickle, EveryCallerBelowTheFloorIsToldEvenWhenItsBytesMeetTheFloorsTimer) {
  constexpr int kCallers = 60;
  constexpr int kRounds = 3;
  // Long enough that a floor timer late by seconds on a busy machine still
  // meets the caller before its last byte.
  constexpr std::size_t kTrickled = 4000;
  ::setenv("TLVN_DATA_GATEWAY_MAX_CONNS", "64", 1);
  FloorRig rig;
  std::string whole;
  std::string trickled;
  if (GetParam().body) {
    whole = rig.post(kTrickled) + "\r\n";
    trickled = std::string(kTrickled, 'b');
  } else {
    trickled = "GET /files/x HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    trickled += std::string(kTrickled - trickled.size() - 4, 'p') + "\r\n\r\n";
  }
  // 400 bytes a second at most, each 2.5 ms or more after the one before,
  // for 10 s or more: a caller held up does not catch up, which would keep
  // to the floor from its late bytes on, where the floor may measure it.
  const auto trickle = [&](int i) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket> caller(io, ctx);
    // One source each: no share of a source refuses them.
    caller.next_layer() = connect_from(io, "127.0.1." + std::to_string(i + 1), rig.gw.port());
    const int fd = caller.next_layer().native_handle();
    const ::timeval bound{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    boost::system::error_code ec;
    caller.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return "no handshake: " + ec.message();
    if (!whole.empty()) asio::write(caller, asio::buffer(whole), ec);
    std::size_t sent = 0;
    for (; sent < trickled.size() && !ec; ++sent) {
      ::pollfd answered{fd, POLLIN, 0};
      if (::poll(&answered, 1, 0) == 1) break;
      asio::write(caller, asio::buffer(trickled.data() + sent, 1), ec);
      std::this_thread::sleep_for(2500us);
    }
    char start[12] = {};
    const auto n = asio::read(caller, asio::buffer(start), ec);
    if (n != sizeof start) return "ended: " + ec.message();
    // Told only once all of it was in: read on past the floor to its end.
    if (sent == trickled.size()) return "after its last byte: " + std::string(start, n);
    return std::string(start, n);
  };
  const int told =
      testing::count_concurrent_results(kRounds, kCallers, trickle, "HTTP/1.1 408", "an answer below the floor began");
  EXPECT_EQ(told, kCallers * kRounds);
}

INSTANTIATE_TEST_SUITE_P(Trickled, GatewayTrickle,
                         ::testing::Values(TrickleCase{"Head", false}, TrickleCase{"Body", true}),
                         [](const ::testing::TestParamInfo<TrickleCase>& info) { return info.param.name; });

// A TLS client whose records the test cuts and sends itself: the session
// runs over memory buffers, the socket is the test's.
class RecordSender {
 public:
  RecordSender(const std::string& source, std::uint16_t port)
      : ctx_(SSL_CTX_new(TLS_client_method())), ssl_(SSL_new(ctx_)), io_(), socket_(connect_from(io_, source, port)) {
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    const ::timeval bound{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~RecordSender() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  RecordSender(const RecordSender&) = delete;
  RecordSender& operator=(const RecordSender&) = delete;

  bool handshake() {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      flush();
      if (r == 1) return true;
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !take_in()) return false;
    }
  }
  // `plain` as one record's bytes on the wire.
  std::string record(std::string_view plain) {
    if (SSL_write(ssl_, plain.data(), static_cast<int>(plain.size())) != static_cast<int>(plain.size())) return {};
    return drain_out();
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Whether the gateway has sent something (or ended) that is not yet read.
  bool answered() {
    ::pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }
  // The answer's bytes up to the end of its head.
  std::string answer_head() {
    std::string got;
    char piece[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl_, piece, sizeof piece);
      if (n > 0) {
        got.append(piece, static_cast<std::size_t>(n));
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !take_in()) break;
    }
    return got;
  }
  // Reads the rest of a whole answer behind `head` (its length stated).
  void skip_body(const std::string& head) {
    const auto at = head.find("Content-Length: ");
    const auto length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    auto have = head.size() - head.find("\r\n\r\n") - 4;
    char piece[4096];
    while (have < length) {
      const int n = SSL_read(ssl_, piece, sizeof piece);
      if (n > 0) {
        have += static_cast<std::size_t>(n);
      } else if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !take_in()) {
        return;
      }
    }
  }

 private:
  std::string drain_out() {
    std::string bytes(static_cast<std::size_t>(BIO_ctrl_pending(out_)), '\0');
    if (!bytes.empty()) bytes.resize(static_cast<std::size_t>(BIO_read(out_, bytes.data(), static_cast<int>(bytes.size()))));
    return bytes;
  }
  void flush() {
    if (const auto bytes = drain_out(); !bytes.empty()) send(bytes);
  }
  bool take_in() {
    char piece[16384];
    const auto n = ::recv(socket_.native_handle(), piece, sizeof piece, 0);
    if (n <= 0) return false;
    BIO_write(in_, piece, static_cast<int>(n));
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_ = BIO_new(BIO_s_mem());
  BIO* out_ = BIO_new(BIO_s_mem());
  asio::io_context io_;
  tcp::socket socket_;
};

// A head, or a body behind a whole head, sent as one TLS record whose bytes
// come slowly: no byte of it comes through the session before the record's
// last, so the floor counts what the socket sees. Below the floor the
// caller is told 408 while it still trickles, on a kept connection too;
// above it, a body is answered however long its record takes (with the
// count taken above the session it was cut at the grace).
struct OneRecordCase {
  std::string name;
  bool kept;          // after one whole request on the same connection
  bool body;          // the body in the record, else the head
  std::size_t size;   // of the record's plain bytes
  std::size_t rate;   // of its bytes on the wire, a second
  int status;         // 408, or the engine's 200
};

void PrintTo(const OneRecordCase& c, std::ostream* out) { *out << c.name; }

class GatewayOneRecord : public ::testing::TestWithParam<OneRecordCase> {};

TEST_P(GatewayOneRecord, KeepsToTheFloorAsTheSocketSeesIt) {
  const auto& c = GetParam();
  FloorRig rig;
  const auto post = [&](std::size_t length) { return rig.post(length); };
  RecordSender caller("127.0.0.1", rig.gw.port());
  ASSERT_TRUE(caller.handshake());
  if (c.kept) {
    caller.send(caller.record(post(2) + "\r\nhi"));
    const auto first = caller.answer_head();
    ASSERT_TRUE(first.starts_with("HTTP/1.1 200")) << first;
    caller.skip_body(first);
  }
  std::string plain;
  if (c.body) {
    caller.send(caller.record(post(c.size) + "\r\n"));
    plain = std::string(c.size, 'b');
  } else {
    plain = post(0) + "X-Pad: ";
    plain += std::string(c.size - plain.size() - 4, 'p') + "\r\n\r\n";
  }
  const auto wire = caller.record(plain);
  ASSERT_FALSE(wire.empty());
  // On a schedule from the start, a piece every 50 ms, until told.
  const auto began = std::chrono::steady_clock::now();
  const std::size_t piece = std::max<std::size_t>(1, c.rate / 20);
  std::size_t sent = 0;
  for (int i = 1; sent < wire.size() && !caller.answered(); ++i) {
    const auto n = std::min(piece, wire.size() - sent);
    caller.send(std::string_view(wire).substr(sent, n));
    sent += n;
    std::this_thread::sleep_until(began + i * 50ms);
  }
  const auto head = caller.answer_head();
  ASSERT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(c.status))) << head << " after " << sent << " of "
                                                                         << wire.size() << " bytes";
  if (c.status == 408) {
    EXPECT_LT(sent, wire.size()) << "told only once all of the record was in";
  }
}

// A caller that waits after its handshake before it sends its first head
// is not slow for it: the head's time counts from its first bytes, not from
// the handshake, here a grace and a half later, in two records a second
// apart.
TEST(GatewayFloor, AFirstHeadCountsFromItsFirstBytesNotFromTheHandshake) {
  FloorRig rig;
  RecordSender caller("127.0.0.1", rig.gw.port());
  ASSERT_TRUE(caller.handshake());
  const auto shook = std::chrono::steady_clock::now();
  const std::string head = rig.post(0) + "X-Pad: " + std::string(400, 'p') + "\r\n\r\n";
  std::this_thread::sleep_until(shook + 1500ms);
  caller.send(caller.record(std::string_view(head).substr(0, head.size() / 2)));
  std::this_thread::sleep_until(shook + 2500ms);
  caller.send(caller.record(std::string_view(head).substr(head.size() / 2)));
  const auto answer = caller.answer_head();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

INSTANTIATE_TEST_SUITE_P(
    InOneTlsRecord, GatewayOneRecord,
    ::testing::Values(OneRecordCase{"AHeadBelowTheFloor", false, false, 4000, 250, 408},
                      OneRecordCase{"AKeptConnectionsNextHeadBelowTheFloor", true, false, 4000, 250, 408},
                      OneRecordCase{"ABodyAboveTheFloor", false, true, 3000, 1000, 200}),
    [](const ::testing::TestParamInfo<OneRecordCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::gateway
