// The model-transfer listener as the daemon runs it: its status through every
// transition, the waits on the time seam, the connection cap, the eviction
// of connections whose grant was not accepted, the head limit, the
// probe path, token rotation and the handover's abort and restart.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <filesystem>
#include <future>
#include <string_view>
#include <thread>

#include "../gateway/paced_reader.hpp"
#include "core/handover_flags.hpp"
#include "core/settings.hpp"
#include "fake_clock/manual_clock.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "link/session/inbound_handler.hpp"
#include "model_transfer_harness.hpp"
#include "support/log_capture.hpp"
#include "transfer/serve/model_transfer_reload.hpp"
#include "transfer/serve/peer_file_server.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::TransferHarness;

constexpr std::string_view kNotFoundBody =
    R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
constexpr std::string_view kUnauthorizedBody =
    R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})";

bool sleeping_at_least(const testing::ManualClock& clock, std::size_t n) {
  return testing::eventually([&] { return clock.sleeping() >= n; }, 20s);
}

TEST(ModelTransferSettings, PortDefaultsTo8301AndTheStatusShowsItFromTheStart) {
  for (const auto& [raw, port] : std::vector<std::pair<std::optional<std::string>, std::uint16_t>>{
           {std::nullopt, 8301}, {"0", 8301}, {"x", 8301}, {"70000", 8301}, {"9001", 9001}}) {
    EXPECT_EQ(parse_model_transfer_port(raw), port) << raw.value_or("(unset)");
  }
  ::unsetenv("TLVN_MODEL_TRANSFER_PORT");
  ::unsetenv("TLVN_MODEL_TRANSFER_MAX_CONNS");
  init_model_transfer_listener_state();
  EXPECT_EQ(model_transfer_listener_status(),
            (ModelTransferListenerStatus{"waiting_for_credentials", 8301, std::nullopt, std::nullopt, 64}));
}

TEST(ModelTransferListener, WaitsSilentlyForItsTokenAndIsReadyOnTheNextPoll) {
  testing::LogCapture logs;
  TransferHarness mt({.with_token = false});
  auto* clock = &mt.clock();
  ASSERT_TRUE(sleeping_at_least(*clock, 1));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(model_transfer_listener_status(),
              (ModelTransferListenerStatus{"waiting_for_credentials", mt.port(), std::nullopt, std::nullopt, 64}));
    const auto begun = clock->sleeps_begun();
    clock->advance(250ms);
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeps_begun() > begun; }, 20s));
  }
  EXPECT_EQ(logs.count("model transfer"), 0u) << logs.all();
  EXPECT_FALSE(testing::raw_http(mt.port(), testing::http_get("/")).connected);

  mt.write_token("  mt-token-1\n");
  clock->advance(250ms);
  ASSERT_TRUE(mt.wait_ready());
  EXPECT_EQ(model_transfer_listener_status(),
            (ModelTransferListenerStatus{"ready", mt.port(), mt.port(), std::nullopt, 64}));
  EXPECT_TRUE(
      testing::eventually([&] { return logs.count("model transfer listener listening on http://0.0.0.0") == 1; }, 20s))
      << logs.all();
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204);
}

TEST(ModelTransferListener, AnUnreadableIdentityKeepsItStartingAndRetriesEveryThreeSeconds) {
  testing::LogCapture logs;
  TransferHarness mt({.start_now = false});
  auto* clock = &mt.clock();
  mt.folder().write("identity.json", "{");
  mt.start();
  ASSERT_TRUE(testing::eventually([] { return model_transfer_listener_status().detail.has_value(); }, 20s));
  const auto status = model_transfer_listener_status();
  EXPECT_EQ(status.state, "starting");
  EXPECT_TRUE(status.detail->starts_with("worker identity unavailable: identity store: identity.json: "))
      << *status.detail;
  EXPECT_TRUE(testing::eventually([&] { return logs.count("model transfer identity unavailable") == 1; }, 20s))
      << logs.all();
  ASSERT_TRUE(sleeping_at_least(*clock, 1));

  clock->advance(3s);
  ASSERT_TRUE(testing::eventually([&] { return logs.count("model transfer identity unavailable") == 2; }, 20s));
  testing::GatewayIdentityFolder fresh(mt.dir() / "again", testing::TestPki(), "worker-1", "x", false);
  mt.folder().write("identity.json", testing::read_text(fresh.dir() / "identity.json"));
  ASSERT_TRUE(sleeping_at_least(*clock, 1));
  clock->advance(3s);
  ASSERT_TRUE(mt.wait_ready());
  EXPECT_EQ(model_transfer_listener_status().detail, std::nullopt);
}

TEST(ModelTransferListener, ATakenPortIsBindFailedAndRetriedEveryFiveSeconds) {
  testing::LogCapture logs;
  TransferHarness mt({.start_now = false});
  auto* clock = &mt.clock();
  asio::io_context io;
  std::optional<tcp::acceptor> occupant(std::in_place, io, tcp::endpoint(tcp::v4(), mt.port()));
  mt.start();
  ASSERT_TRUE(testing::eventually([] { return model_transfer_listener_status().state == "bind_failed"; }, 20s));
  const auto status = model_transfer_listener_status();
  EXPECT_EQ(status.detail, "bind 0.0.0.0:" + std::to_string(mt.port()) + ": Address already in use");
  EXPECT_EQ(status.bound_port, std::nullopt);
  EXPECT_TRUE(
      testing::eventually([&] { return logs.count("model transfer listener bind failed — retrying in 5s") == 1; }, 20s))
      << logs.all();
  EXPECT_NE(logs.all().find(std::to_string(mt.port())), std::string::npos) << logs.all();

  ASSERT_TRUE(sleeping_at_least(*clock, 1));
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually(
      [&] { return logs.count("model transfer listener bind failed — retrying in 5s") == 2; }, 20s));
  occupant.reset();
  ASSERT_TRUE(sleeping_at_least(*clock, 1));
  clock->advance(5s);
  ASSERT_TRUE(mt.wait_ready());
}

TEST(ModelTransferListener, TheProbePathAnswersWithoutCredentialsAndNothingElseDoes) {
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  const auto probe = mt.get("/__tlvn_model_transfer_probe__");
  EXPECT_EQ(probe.status, 204);
  EXPECT_EQ(probe.body, "");
  const auto slash = mt.get("/__tlvn_model_transfer_probe__/");
  EXPECT_EQ(slash.status, 401);
  EXPECT_EQ(slash.body, kUnauthorizedBody);
  EXPECT_EQ(testing::header_value(slash.head, "content-type"), "application/json");
  const auto post = mt.get("/__tlvn_model_transfer_probe__", "Content-Length: 0\r\n", "POST");
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.body, kNotFoundBody);

}

// A client of `source` (a loopback address of its own) with the smallest
// receive window, so that answers it never reads back up at once.
tcp::socket connect_from(asio::io_context& io, const std::string& source, std::uint16_t port) {
  tcp::socket s(io);
  s.open(tcp::v4());
  s.set_option(asio::socket_base::receive_buffer_size(1));
  s.bind({asio::ip::make_address(source), 0});
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  return s;
}

// Sends `request` on `s` and reads one answer with its stated length,
// leaving the connection as the server left it.
http::response<http::string_body> exchange_once(tcp::socket& s, const std::string& request) {
  asio::write(s, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(s, buffer, answer);
  return answer;
}

// The server's end of the connection, seen from the client: true when it
// closed without sending anything more (within `limit`). A close with a
// request still unread there is a reset.
bool closed_by_server(tcp::socket& s, std::chrono::seconds limit = 20s) {
  ::timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c = 0;
  const auto n = ::recv(s.native_handle(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(ModelTransferListener, AtItsCapOfCallersAtWorkANewcomerIsClosedUnansweredAndCounted) {
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "1", 1);
  // Only the caller's own close can end its connection.
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = std::chrono::hours(1)});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"large.bin", std::string(8 << 20, 'w')}});
  ASSERT_TRUE(mt.wait_ready());
  const auto limits = model_transfer_limits();
  EXPECT_EQ(limits.max_connections, 1u);
  asio::io_context io;
  // Its answer, far larger than the socket buffers, is in flight while it
  // reads nothing.
  tcp::socket first = connect_from(io, "127.0.0.1", mt.port());
  asio::write(first, asio::buffer("GET " + TransferHarness::file_target("large.bin") +
                                  " HTTP/1.1\r\nHost: p\r\nAuthorization: Bearer " + mt.grant() + "\r\n\r\n"));
  ASSERT_TRUE(testing::eventually(
      [&] {
        int queued = 0;
        return ::ioctl(first.native_handle(), FIONREAD, &queued) == 0 && queued > 0;
      },
      20s));

  const auto second = testing::raw_http(mt.port(), testing::http_get("/__tlvn_model_transfer_probe__"));
  EXPECT_TRUE(second.connected);
  EXPECT_EQ(second.received, "");
  EXPECT_EQ(limits.counters->rejected.load(), 1u);
  EXPECT_EQ(limits.counters->evicted.load(), 0u) << "a caller at work keeps its slot";
  first.close();
  ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 0; }, 20s));
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204);
}

TEST(ModelTransferListener, RepeatedProbesHoldNoSlotAgainstACallerWithAGrant) {
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "8", 1);
  // Only a newcomer can end a silent connection: the head limit is out of
  // reach.
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1)});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"config.json", "{}"}});
  ASSERT_TRUE(mt.wait_ready());
  const auto limits = model_transfer_limits();
  // A probe that would keep its connection, with another pipelined behind it.
  const std::string probe = "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\r\n";
  // Three hosts, two at their share of three, together on every slot.
  const std::vector<std::string> sources{"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3",
                                         "127.0.0.3", "127.0.0.3", "127.0.0.5", "127.0.0.5"};
  asio::io_context io;
  std::vector<tcp::socket> probers;
  for (const auto& source : sources) probers.push_back(connect_from(io, source, mt.port()));
  for (auto& p : probers) {
    const auto answer = exchange_once(p, probe + probe);
    EXPECT_EQ(answer.result_int(), 204);
    EXPECT_EQ(answer[http::field::connection], "close");
  }
  const bool released = testing::eventually([&] { return limits.counters->active.load() == 0; }, 20s);
  EXPECT_TRUE(released) << "answered probers hold their slots";
  if (released) {
    for (auto& p : probers) EXPECT_TRUE(closed_by_server(p)) << "the probe behind the first is not answered";
  }

  // They come back and say nothing yet, oldest first: a caller with a grant
  // takes the slot of the oldest of the busiest host (the first of equals).
  std::vector<tcp::socket> silent;
  for (const auto& source : sources) {
    silent.push_back(connect_from(io, source, mt.port()));
    ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() >= silent.size(); }, 20s));
  }
  const auto fetched = mt.fetch("config.json", mt.grant());
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, "{}");
  EXPECT_EQ(limits.counters->evicted.load(), 1u);
  EXPECT_EQ(limits.counters->rejected.load(), 0u);
  EXPECT_TRUE(closed_by_server(silent.front())) << "the oldest gave its slot";
  EXPECT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 7; }, 20s));
}

TEST(ModelTransferListener, AHeadNotCompleteInTimeEndsTheConnectionAndFreesItsSlot) {
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "1", 1);
  TransferHarness mt({.header_read_timeout = 300ms});
  ASSERT_TRUE(mt.wait_ready());
  const auto slow = testing::raw_http(mt.port(), "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n", 20s);
  EXPECT_TRUE(slow.connected);
  EXPECT_EQ(slow.received, "") << "closed without an answer";
  ASSERT_TRUE(testing::eventually([] { return model_transfer_limits().counters->active.load() == 0; }, 20s));
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204);
  EXPECT_EQ(model_transfer_limits().counters->rejected.load(), 0u);
}

// A request head that comes more slowly than the listener's least rate (500
// bytes a second) once the grace has passed (2 s here, 10 s by default) is
// told 408 and loses its slot, however often a byte comes, long before the
// head limit; one that keeps to the rate is answered.
struct SlowHeadCase {
  std::string name;
  std::size_t length;  // of the whole head
  std::size_t first;   // bytes sent at once
  std::size_t piece;   // then this many every 100 ms
  bool answered;       // else 408
};

void PrintTo(const SlowHeadCase& c, std::ostream* out) { *out << c.name; }

class ModelTransferSlowHead : public ::testing::TestWithParam<SlowHeadCase> {};

TEST_P(ModelTransferSlowHead, IsEndedBelowTheRateFloorAndKeptAtIt) {
  const auto& param = GetParam();
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "1", 1);
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1), .rate_floor_grace = 2s});
  ASSERT_TRUE(mt.wait_ready());
  const auto counters = model_transfer_limits().counters;
  std::string head = "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\nX-Pad: ";
  head += std::string(param.length - head.size() - 4, 'p') + "\r\n\r\n";
  asio::io_context io;
  tcp::socket caller(io);
  caller.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  const auto began = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  boost::system::error_code ec;
  // Sent on a schedule from the start, so that a late wake-up does not
  // slow the average; stops once the listener has answered.
  for (int i = 0; sent < head.size() && !ec; ++i) {
    const auto n = std::min(head.size() - sent, i == 0 ? param.first : param.piece);
    asio::write(caller, asio::buffer(head.data() + sent, n), ec);
    sent += n;
    ::pollfd p{caller.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) break;
    if (std::chrono::steady_clock::now() - began > 20s) break;
    std::this_thread::sleep_until(began + (i + 1) * 100ms);
  }
  // A blocking read of Asio's waits past SO_RCVTIMEO: the answer's start is
  // awaited here, within the test's bound.
  ::pollfd answered{caller.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&answered, 1, 30'000), 1) << "no answer within 30 s of the last byte, after " << sent << " bytes";
  beast::flat_buffer buffer;
  http::response<http::string_body> answer;
  http::read(caller, buffer, answer, ec);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(ec) << ec.message() << " after " << sent << " bytes";
  if (param.answered) {
    EXPECT_EQ(answer.result_int(), 204) << answer.body();
    EXPECT_EQ(sent, head.size());
  } else {
    EXPECT_EQ(answer.result_int(), 408) << answer.body();
    EXPECT_NE(answer.body().find("\"code\":\"request_timeout\""), std::string::npos) << answer.body();
    EXPECT_FALSE(answer.keep_alive());
    EXPECT_LT(took, 15s) << "the slot went within 15 s of the rate falling below the floor";
    EXPECT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 5s)) << "its slot was freed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    RequestHeads, ModelTransferSlowHead,
    ::testing::Values(SlowHeadCase{"AByteEvery100Ms", 4096, 1, 1, false},
                      // 500 a second, the floor itself, 1,000 ahead: a caller
                      // thread held up for a second or two on a busy machine
                      // still keeps to it.
                      SlowHeadCase{"AtTheFloor", 3500, 1000, 50, true}),
    [](const ::testing::TestParamInfo<SlowHeadCase>& info) { return info.param.name; });

// Heads trickled below the floor a byte at a time, so that bytes often come
// as the floor's timer expires: every one is told 408, none read on until
// its end (before, a read completed as the timer came found no cancel, and
// one head in 13 to 100 was served after the floor had passed).
TEST(ModelTransferListener, EverySlowHeadIsToldEvenWhenItsBytesMeetTheFloorsTimer) {
  constexpr int kCallers = 60;
  constexpr int kRounds = 3;
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "64", 1);
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1), .rate_floor_grace = 2s});
  ASSERT_TRUE(mt.wait_ready());
  std::string head = "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\nX-Pad: ";
  // Long enough that a floor timer late by seconds on a busy machine still
  // meets the caller before its last byte: 400 bytes a second at most, each
  // 2.5 ms or more after the one before, for 10 s or more. A caller held up
  // does not catch up, which would keep to the floor from its late bytes
  // on, where the floor may measure it.
  head += std::string(4000 - head.size() - 4, 'p') + "\r\n\r\n";
  const auto trickle = [&](int i) {
    asio::io_context io;
    // One source each: no share of a source refuses them.
    auto caller = connect_from(io, "127.0.1." + std::to_string(i + 1), mt.port());
    for (std::size_t sent = 0; sent < head.size(); ++sent) {
      ::pollfd answered{caller.native_handle(), POLLIN, 0};
      if (::poll(&answered, 1, 0) == 1) break;
      if (::send(caller.native_handle(), head.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(2500us);
    }
    ::pollfd answered{caller.native_handle(), POLLIN, 0};
    if (::poll(&answered, 1, 30'000) != 1) return std::string("no answer");
    char start[12] = {};
    const auto n = ::recv(caller.native_handle(), start, sizeof start, 0);
    return n > 0 ? std::string(start, static_cast<std::size_t>(n)) : std::string("closed");
  };
  const int told =
      testing::count_concurrent_results(kRounds, kCallers, trickle, "HTTP/1.1 408", "a slow head's answer began");
  EXPECT_EQ(told, kCallers * kRounds);
}

// A kept connection's wait for its next request is bounded by the head limit
// as well, though that wait takes place on the socket itself, under the
// stream and its own time limit: the connection ends and its slot is free.
TEST(ModelTransferListener, AKeptConnectionIdleForTheHeadLimitEndsAndFreesItsSlot) {
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "1", 1);
  TransferHarness mt({.header_read_timeout = 300ms});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"small.bin", std::string(1000, 's')}});
  ASSERT_TRUE(mt.wait_ready());
  const auto limits = model_transfer_limits();
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  const auto answer = exchange_once(kept, "GET " + TransferHarness::file_target("small.bin") +
                                              " HTTP/1.1\r\nHost: p\r\nAuthorization: Bearer " + mt.grant() +
                                              "\r\n\r\n");
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_TRUE(answer.keep_alive());
  EXPECT_TRUE(closed_by_server(kept)) << "an idle kept connection outlived the head limit";
  ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 0; }, 20s));
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204);
  EXPECT_EQ(limits.counters->rejected.load(), 0u);
}

// Pipelines `request` and never reads an answer, until the server ends the
// connection (the send then fails); true when it did.
bool pipeline_until_cut_off(int fd, const std::string& request) {
  std::string batch;
  while (batch.size() < 64 * 1024) batch += request;
  for (;;) {
    const auto n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EPIPE || errno == ECONNRESET;
  }
}

TEST(ModelTransferListener, ACallerThatPipelinesAndNeverReadsLosesItsSlotsWhileOthersAreServed) {
  // Five slots stay for other hosts: a genuine client, and the connection
  // before it, which may not have given its slot back yet, among them.
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "8", 1);
  // Only the progress limit can end these connections: the head limit is
  // out of reach.
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = 200ms});
  // One answer larger than the socket buffers backs up at once; a flood of
  // small answers (probes) stalls the same way, only later.
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"big.bin", std::string(8 << 20, 'w')}});
  ASSERT_TRUE(mt.wait_ready());
  const auto request = "GET " + TransferHarness::file_target("big.bin") +
                       " HTTP/1.1\r\nHost: p\r\nAuthorization: Bearer " + mt.grant() + "\r\n\r\n";
  const auto limits = model_transfer_limits();
  ASSERT_EQ(limits.sources->share(), 3u);
  const auto flooder = asio::ip::make_address("127.0.0.2");
  asio::io_context io;
  std::vector<tcp::socket> held;
  for (int i = 0; i < 3; ++i) held.push_back(connect_from(io, "127.0.0.2", mt.port()));
  ASSERT_TRUE(testing::eventually([&] { return limits.sources->held(flooder) == 3; }, 20s));

  // Its share is taken: one more of its connections is closed unanswered,
  // while another host is served on the slots left.
  auto extra = connect_from(io, "127.0.0.2", mt.port());
  char c = 0;
  EXPECT_LE(::recv(extra.native_handle(), &c, 1, 0), 0);
  EXPECT_EQ(limits.counters->rejected.load(), 1u);
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204);

  std::vector<std::future<bool>> floods;
  // Should the server never end them, the blocked senders are woken on the
  // way out instead of holding the test.
  struct Unblock {
    std::vector<tcp::socket>& sockets;
    ~Unblock() {
      for (auto& s : sockets) ::shutdown(s.native_handle(), SHUT_RDWR);
    }
  } unblock{held};
  for (auto& s : held) {
    floods.push_back(std::async(std::launch::async, pipeline_until_cut_off, s.native_handle(), request));
  }
  EXPECT_EQ(mt.get("/__tlvn_model_transfer_probe__").status, 204) << "served during the flood";
  for (auto& f : floods) {
    ASSERT_EQ(f.wait_for(120s), std::future_status::ready) << "a caller that never reads keeps its slot";
    EXPECT_TRUE(f.get());
  }
  ASSERT_TRUE(testing::eventually([&] { return limits.sources->held(flooder) == 0; }, 20s));
  ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 0; }, 20s));
  // Its slots are free again.
  auto again = connect_from(io, "127.0.0.2", mt.port());
  asio::write(again, asio::buffer(testing::http_get("/__tlvn_model_transfer_probe__")));
  std::string answer;
  boost::system::error_code ec;
  (void)asio::read(again, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 204")) << answer;
}

TEST(ModelTransferListener, ARefusalEndsTheConnectionAndRequestsBehindItAreNotRead) {
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  const auto answer = testing::raw_http(mt.port(),
                                        "GET /files/models/x HTTP/1.1\r\nHost: p\r\n\r\n"
                                        "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\r\n");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(testing::header_value(answer.head, "connection"), "close");
  EXPECT_EQ(answer.received.find("204"), std::string::npos) << answer.received;
}

// A request head HTTP's grammar refuses (lines ended by a bare LF, a
// length and chunks together, two lengths that differ) is answered 400
// with the error body, and its connection ends: a request behind it is not
// read. A head whose end is a bare LF is refused as soon as it has come.
struct RefusedHeadCase {
  std::string name;
  std::string head;
  bool hidden = true;  // another request follows it
};

void PrintTo(const RefusedHeadCase& c, std::ostream* os) { *os << c.name; }

class ARequestHeadHttpRefuses : public ::testing::TestWithParam<RefusedHeadCase> {};

TEST_P(ARequestHeadHttpRefuses, IsAnsweredBadRequestAndItsConnectionEnds) {
  const auto& c = GetParam();
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  std::string bytes = c.head;
  if (c.hidden) bytes += "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\r\n";
  const auto answer = testing::raw_http(mt.port(), bytes);
  EXPECT_EQ(answer.status, 400) << answer.received;
  EXPECT_EQ(answer.body, R"({"error":{"message":"malformed request head","type":"gateway_error","code":"bad_request"}})");
  EXPECT_EQ(testing::header_value(answer.head, "connection"), "close");
  EXPECT_EQ(answer.received.find("204"), std::string::npos) << answer.received;
}

INSTANTIATE_TEST_SUITE_P(
    ModelTransferListener, ARequestHeadHttpRefuses,
    ::testing::Values(
        RefusedHeadCase{"ALengthThenChunks",
                        "GET /files/models/x HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
        RefusedHeadCase{"TwoLengthsThatDiffer",
                        "GET /files/models/x HTTP/1.1\r\nHost: p\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n"
                        "hello"},
        RefusedHeadCase{"BareLineFeeds", "GET /__tlvn_model_transfer_probe__ HTTP/1.1\nHost: p\n\n"},
        RefusedHeadCase{"ABareLineFeedForItsEnd", "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\n",
                        false}),
    [](const auto& info) { return info.param.name; });

// A caller that reads slowly but never stops: the listener finds no room in
// its socket for the next piece of the file for longer than the progress
// limit (2.5 s and more at 6 KiB/s against a 2 s limit), while the caller's
// window opens a few KiB at a time as it reads. A file well over what the
// socket buffers hold (about 100 KiB) makes the listener wait so again and
// again.
constexpr std::size_t kPacedRate = 6 * 1024;
constexpr std::size_t kPacedFile = 144 * 1024;  // about 24 s at the rate
constexpr auto kPacedLimit = 2s;

struct PacedFetch {
  TransferHarness mt{{.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = kPacedLimit}};
  asio::io_context io;
  tcp::socket client{io};

  bool ask(std::size_t size) {
    mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"paced.bin", std::string(size, 'p')}});
    if (!mt.wait_ready()) return false;
    client.open(tcp::v4());
    testing::pace_socket(client.native_handle());
    client.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
    asio::write(client, asio::buffer(testing::http_get(TransferHarness::file_target("paced.bin"),
                                                       "Authorization: Bearer " + mt.grant() + "\r\n")));
    return true;
  }
};

TEST(ModelTransferListener, ACallerThatReadsSlowlyButSteadilyGetsItsWholeFile) {
  PacedFetch fetch;
  ASSERT_TRUE(fetch.ask(kPacedFile));
  const auto read = testing::read_at_rate(fetch.client, kPacedRate);
  const auto body = testing::whole_answer_body(read.received);
  ASSERT_TRUE(body.has_value()) << "cut after " << read.received.size() << " bytes: " << read.end.message();
  EXPECT_EQ(*body, std::string(kPacedFile, 'p'));
}

TEST(ModelTransferListener, ACallerThatStopsReadingMidFileIsEndedWithinTheLimit) {
  PacedFetch fetch;
  // Far more than the socket buffers hold: the listener is still sending.
  ASSERT_TRUE(fetch.ask(4 << 20));
  const auto read = testing::read_at_rate(fetch.client, kPacedRate, 8 * 1024);
  ASSERT_EQ(read.received.size(), 8u * 1024) << read.end.message();
  const auto counters = model_transfer_limits().counters;
  ASSERT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 60s))
      << "a caller that stopped reading keeps its connection";
  // A look at what it took comes 64 times per limit.
  EXPECT_LT(std::chrono::steady_clock::now() - read.last_read, kPacedLimit + 1s)
      << "the limit is the limit, not a multiple of it";
}

// A peer that asked for a large file and reads none of it: what its kernel
// took at first (its receive buffer) and the acknowledgements of the
// listener's probes of its shut window are no progress. It loses its slot
// within a second of the limit from the start of the answer, at the
// listener's own limit: there the looks at what it took are almost a second
// apart, and a cut counted from a look, or made at the first look past the
// limit, came up to two of them late.
TEST(ModelTransferListener, APeerThatReadsNothingOfALargeFileLosesItsSlotWithinASecondOfTheLimit) {
  const auto kLimit = gateway::ListenerLimits{}.io_progress_timeout;
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1)});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"large.bin", std::string(64 << 20, 'n')}});
  ASSERT_TRUE(mt.wait_ready());
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  testing::pace_socket(client.native_handle());
  client.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  const auto counters = model_transfer_limits().counters;
  const auto asked = std::chrono::steady_clock::now();
  asio::write(client, asio::buffer(testing::http_get(TransferHarness::file_target("large.bin"),
                                                     "Authorization: Bearer " + mt.grant() + "\r\n")));
  // The file's answer began: its head waits unread in the peer's socket.
  const ::timeval bound{20, 0};
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  std::array<char, 12> head{};
  ASSERT_EQ(::recv(client.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_WAITALL), 12);
  ASSERT_EQ(std::string_view(head.data(), head.size()), "HTTP/1.1 200");
  ASSERT_EQ(counters->active.load(), 1u);
  ASSERT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, kLimit + 60s))
      << "a peer that reads nothing keeps its slot";
  EXPECT_LT(std::chrono::steady_clock::now() - asked, kLimit + 1s) << "the slot went more than a second past the limit";
}

// A peer with a 4 KiB window that takes 2 KiB a second, four times the
// floor, keeps its connection to the end of its file, however long the
// listener waits for room in between.
TEST(ModelTransferListener, APeerWithASmallWindowAtTwoKibASecondGetsItsWholeFile) {
  constexpr std::size_t kFile = 40 * 1024;  // about 20 s at the rate
  TransferHarness mt({.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = 2s});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"window.bin", std::string(kFile, 'w')}});
  ASSERT_TRUE(mt.wait_ready());
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());
  const int window = 2048;  // doubled by the kernel: 4 KiB
  ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  const int segment = 1448;
  ::setsockopt(client.native_handle(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  client.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  asio::write(client, asio::buffer(testing::http_get(TransferHarness::file_target("window.bin"),
                                                     "Authorization: Bearer " + mt.grant() + "\r\n")));
  const auto read = testing::read_at_rate(client, 2 * 1024);
  const auto body = testing::whole_answer_body(read.received);
  ASSERT_TRUE(body.has_value()) << "cut after " << read.received.size() << " bytes: " << read.end.message();
  EXPECT_EQ(*body, std::string(kFile, 'w'));
}

// The listener's end of a caller's connection: the socket of this process
// whose address is the caller's peer and whose peer is the caller.
std::optional<int> listener_end_of(const tcp::socket& caller) {
  boost::system::error_code ec;
  const auto mine = caller.local_endpoint(ec);
  const auto theirs = caller.remote_endpoint(ec);
  if (ec) return std::nullopt;  // reset: the listener's end is gone
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    ::sockaddr_in local{};
    ::sockaddr_in peer{};
    socklen_t local_size = sizeof local;
    socklen_t peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<::sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET) {
      continue;
    }
    if (::getpeername(fd, reinterpret_cast<::sockaddr*>(&peer), &peer_size) != 0) continue;
    if (ntohs(local.sin_port) == theirs.port() && ntohs(peer.sin_port) == mine.port()) return fd;
  }
  return std::nullopt;
}

// The end of a body leaves at once, whatever segment is still in flight: a
// body's end, released from the cork as a partial segment, waited for the
// caller's delayed acknowledgement of the last small one (40 ms on Linux,
// up to 200 ms on other systems), as a kept connection's next request did
// for an 8 MiB + 1 file about one time in fifteen over loopback. Partial
// segments within a body are still held by the cork.
TEST(ModelTransferListener, ACallersConnectionSendsWithoutNagle) {
  TransferHarness mt({});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"small.bin", std::string(1000, 's')}});
  ASSERT_TRUE(mt.wait_ready());
  asio::io_context io;
  tcp::socket kept(io);
  kept.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  const auto answer = exchange_once(kept, "GET " + TransferHarness::file_target("small.bin") +
                                              " HTTP/1.1\r\nHost: p\r\nAuthorization: Bearer " + mt.grant() +
                                              "\r\n\r\n");
  ASSERT_EQ(answer.result_int(), 200);
  const auto listener_end = listener_end_of(kept);
  ASSERT_TRUE(listener_end.has_value());
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  ASSERT_EQ(::getsockopt(*listener_end, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size), 0);
  EXPECT_NE(nodelay, 0);
}

// Whether the listener has ended its side of the caller's connection: its
// socket gone or its sending side shut.
bool listener_side_ended(const tcp::socket& caller) {
  const auto fd = listener_end_of(caller);
  if (!fd) return true;
  ::tcp_info info{};
  socklen_t size = sizeof info;
  return ::getsockopt(*fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state != TCP_ESTABLISHED;
}

// Reads what the server sends until it ends the connection, and how it ended.
std::pair<std::string, boost::system::error_code> read_to_end(tcp::socket& s) {
  std::string bytes;
  boost::system::error_code ec;
  (void)asio::read(s, asio::dynamic_buffer(bytes), ec);
  return {std::move(bytes), ec};
}

// An answer leaves the listener whole though its request left bytes there
// that are never read (a body, a request pipelined behind one that asked
// for the close): a socket closed with bytes unread is reset by the kernel,
// throwing away what of the answer the caller has not yet taken. Behind a
// small window, most of the answer still waits in the listener's socket
// when its side ends. A caller that then keeps its end open, having taken
// everything, loses the connection all the same.
// A listener serving a 256 KiB file, under a progress limit of the test's,
// to a caller with the smallest window.
constexpr std::size_t kUnreadFile = 256 * 1024;

struct UnreadFileFetch {
  explicit UnreadFileFetch(std::chrono::milliseconds progress_limit)
      : mt({.header_read_timeout = std::chrono::hours(1), .io_progress_timeout = progress_limit}) {
    mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"unread.bin", std::string(kUnreadFile, 'u')}});
  }
  // Asks for the file with `fields` in the request's head, `then` behind it.
  bool ask(const std::string& fields, const std::string& then = {}) {
    if (!mt.wait_ready()) return false;
    client = connect_from(io, "127.0.0.1", mt.port());
    asio::write(client, asio::buffer(testing::http_get(TransferHarness::file_target("unread.bin"),
                                                       "Authorization: Bearer " + mt.grant() + "\r\n" + fields) +
                                     then));
    return true;
  }

  TransferHarness mt;
  asio::io_context io;
  tcp::socket client{io};
};

struct UnreadBytesCase {
  std::string name;
  std::string head_fields;
  std::string after_head;  // sent once the answer's head came
};

void PrintTo(const UnreadBytesCase& c, std::ostream* os) { *os << c.name; }

class AnAnswerWithRequestBytesLeftUnread : public ::testing::TestWithParam<UnreadBytesCase> {};

TEST_P(AnAnswerWithRequestBytesLeftUnread, ReachesTheCallerWholeAndTheConnectionThenEnds) {
  const auto& c = GetParam();
  UnreadFileFetch fetch(2s);
  ASSERT_TRUE(fetch.ask(c.head_fields));
  auto& client = fetch.client;
  std::string received;
  (void)asio::read_until(client, asio::dynamic_buffer(received), "\r\n\r\n");
  ASSERT_TRUE(received.starts_with("HTTP/1.1 200")) << received;
  asio::write(client, asio::buffer(c.after_head));
  ASSERT_TRUE(testing::eventually([&] { return listener_side_ended(client); }, 20s))
      << "the listener never finished writing its answer";
  auto [rest, end] = read_to_end(client);
  received += rest;
  const auto body = testing::whole_answer_body(received);
  ASSERT_TRUE(body.has_value()) << "cut after " << received.size() << " bytes: " << end.message();
  EXPECT_EQ(*body, std::string(kUnreadFile, 'u'));
  EXPECT_EQ(end, asio::error::eof) << end.message();
  const auto counters = model_transfer_limits().counters;
  EXPECT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 20s))
      << "a caller that took its whole answer holds its slot by keeping its end open";
}

INSTANTIATE_TEST_SUITE_P(
    ModelTransferListener, AnAnswerWithRequestBytesLeftUnread,
    ::testing::Values(UnreadBytesCase{"ABody", "Content-Length: 1000\r\n", std::string(1000, 'b')},
                      UnreadBytesCase{"ARequestBehindAClose", "Connection: close\r\n",
                                      "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: p\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// A caller that leaves request bytes unread and then stops taking its
// answer is ended at the progress limit all the same.
TEST(ModelTransferListener, ACallerThatStopsTakingAnAnswerWithRequestBytesLeftUnreadIsEndedWithinTheLimit) {
  constexpr auto kLimit = 2s;
  UnreadFileFetch fetch(kLimit);
  ASSERT_TRUE(fetch.ask("Content-Length: 1000\r\n", std::string(1000, 'b')));
  ASSERT_TRUE(testing::eventually([&] { return listener_side_ended(fetch.client); }, 20s));
  const auto ended = std::chrono::steady_clock::now();
  const auto counters = model_transfer_limits().counters;
  ASSERT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 60s))
      << "a caller that takes nothing more holds its slot";
  EXPECT_LT(std::chrono::steady_clock::now() - ended, kLimit + 1s);
}

// What a caller may send behind its last request while it takes its answer
// is bounded: one that floods the connection is reset once past that bound,
// long before the progress limit (an hour here) would end it.
TEST(ModelTransferListener, ACallerThatFloodsItsConnectionBehindItsLastRequestIsReset) {
  UnreadFileFetch fetch(std::chrono::hours(1));
  ASSERT_TRUE(fetch.ask("Connection: close\r\n"));
  const std::string junk(64 * 1024, 'j');
  boost::system::error_code ec;
  std::size_t sent = 0;
  while (!ec && sent < (64u << 20)) sent += asio::write(fetch.client, asio::buffer(junk), ec);
  EXPECT_TRUE(ec) << "the listener took " << sent << " bytes behind the request";
  const auto counters = model_transfer_limits().counters;
  EXPECT_TRUE(testing::eventually([&] { return counters->active.load() == 0; }, 20s));
}

TEST(ModelTransferListener, ARotatedTokenAppliesAtTheWakeUpAndTheSameTokenChangesNothing) {
  testing::LogCapture logs;
  TransferHarness mt({});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"config.json", "{}"}});
  ASSERT_TRUE(mt.wait_ready());
  const auto old_grant = mt.grant("mt-token-1");
  EXPECT_EQ(mt.fetch("config.json", old_grant).status, 200);

  mt.write_token("mt-token-2");
  mt.credentials_changed().notify();
  ASSERT_TRUE(testing::eventually([&] { return logs.count("model transfer token rotated") == 1; }, 20s)) << logs.all();
  EXPECT_EQ(mt.fetch("config.json", old_grant).status, 401);
  EXPECT_EQ(mt.fetch("config.json", mt.grant("mt-token-2")).body, "{}");

  mt.write_token("mt-token-2\n");
  mt.credentials_changed().notify();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count("model transfer token rotated"), 1u) << logs.all();
  EXPECT_EQ(logs.count("model transfer source identity reloaded"), 0u) << logs.all();
  EXPECT_EQ(mt.fetch("config.json", mt.grant("mt-token-2")).status, 200);
}

// A token of the same length stored within one tick of the file clock keeps
// the old file's time and size: the pass still serves it.
TEST(ModelTransferListener, ASameLengthTokenStoredWithinOneClockTickIsServed) {
  testing::LogCapture logs;
  TransferHarness mt({.start_now = false});
  const auto file = mt.folder().dir() / "model_transfer_token";
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  auto token = std::make_shared<gateway::TextHolder>(std::string("mt-token-1"));
  transfer::ModelTransferReloader reloader(mt.folder().dir(), token,
                                           std::make_shared<gateway::TextHolder>(std::string("worker-1")));
  mt.write_token("mt-token-2");
  const std::array<timespec, 2> same_tick{before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), same_tick.data(), 0), 0);
  reloader.pass();
  EXPECT_EQ(*token->load(), "mt-token-2");
  EXPECT_EQ(logs.count("model transfer token rotated"), 1u) << logs.all();
}

TEST(ModelTransferListener, AHandoverTakesThePortAwayAndAFreshTaskBindsAgain) {
  testing::LogCapture logs;
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  set_handover_active(true);
  set_handover_link_parked(true);
  ASSERT_TRUE(testing::eventually(
      [&] { return !testing::raw_http(mt.port(), testing::http_get("/__tlvn_model_transfer_probe__")).connected; },
      20s));

  set_handover_active(false);
  ASSERT_TRUE(testing::eventually([&] { return mt.get("/__tlvn_model_transfer_probe__").status == 204; }, 20s));
  EXPECT_EQ(logs.count("model transfer listener listening on http://0.0.0.0"), 2u) << logs.all();

  mt.write_token("mt-token-2");
  mt.credentials_changed().notify();
  ASSERT_TRUE(testing::eventually([&] { return logs.count("model transfer token rotated") == 1; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(logs.count("model transfer token rotated"), 1u) << "the first task's reload ended with it";
}

// Two ranged requests of one grant held mid-body by the pacing on the time
// seam; another destination is refused until both have ended.
void sessions_case(const std::string& max_sessions) {
  TransferHarness mt({.peer_serve = R"({"maxSessions":)" + max_sessions + R"(,"aggregateMiBps":1})"});
  auto* clock = &mt.clock();
  std::string content(3 * 1048576, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 5);
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"w.bin", content}});
  ASSERT_TRUE(mt.wait_ready());
  ASSERT_TRUE(sleeping_at_least(*clock, 1));  // the reload task's timer
  const auto grant = mt.grant();
  auto a = std::async(std::launch::async, [&] { return mt.fetch("w.bin", grant, "Range: bytes=0-2097151\r\n"); });
  auto b = std::async(std::launch::async, [&] { return mt.fetch("w.bin", grant, "Range: bytes=1048576-\r\n"); });
  ASSERT_TRUE(sleeping_at_least(*clock, 3));

  const auto busy = mt.fetch("w.bin", mt.grant("mt-token-1", "dest-2"));
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(testing::header_value(busy.head, "retry-after"), "1");
  for (int i = 0;
       i < 60 && (a.wait_for(0s) != std::future_status::ready || b.wait_for(0s) != std::future_status::ready); ++i) {
    clock->advance(1s);
    std::this_thread::sleep_for(20ms);
  }
  const auto ra = a.get();
  const auto rb = b.get();
  EXPECT_EQ(ra.status, 206);
  EXPECT_EQ(testing::header_value(ra.head, "content-range"), "bytes 0-2097151/3145728");
  EXPECT_TRUE(ra.body == content.substr(0, 2097152));
  EXPECT_EQ(rb.status, 206);
  EXPECT_TRUE(rb.body == content.substr(1048576));
  mt.write_manifest(R"({"maxSessions":1})");
  const auto after = mt.fetch("w.bin", mt.grant("mt-token-1", "dest-2"), "Range: bytes=-5\r\n");
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.body, content.substr(content.size() - 5));
}

TEST(ModelTransferSessions, OneGrantsRequestsShareTheOnlySessionOthersWait) { sessions_case("1"); }
TEST(ModelTransferSessions, ZeroSessionsBehavesAsOne) { sessions_case("0"); }

// Writes `bytes` over the file from `offset` on, in place (its size kept),
// until its change and modification times differ from `before`: two writes
// within one tick of the file system's clock leave them as they were.
void rewrite_in_place(const std::filesystem::path& file, std::uint64_t offset, const std::string& bytes,
                      const struct stat& before) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (;;) {
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    struct stat now {};
    ASSERT_EQ(::fstat(fd, &now), 0);
    if (now.st_mtim.tv_sec != before.st_mtim.tv_sec || now.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
        now.st_ctim.tv_sec != before.st_ctim.tv_sec || now.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
      break;
    std::this_thread::yield();
  }
  ::close(fd);
}

// A file rewritten in place while its body goes out (its size unchanged,
// its bytes after the first chunk new) ends the body short of its stated
// length: the caller sees a cut, never the old start and the new rest as
// the whole file. The body is paced on the time seam, so the rewrite comes
// while a chunk waits for its slot; the bytes already sent are left alone.
TEST(ModelTransferPeerFiles, AFileRewrittenDuringTheSendEndsTheBodyShort) {
  TransferHarness mt({.peer_serve = R"({"enabled":true,"aggregateMiBps":1})"});
  auto& clock = mt.clock();
  std::string content(3 * kPeerChunkBytes, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 5);
  const auto repo = mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"w.bin", content}});
  const auto file = repo / "snapshots" / testing::kRevisionA / "w.bin";
  struct stat opened {};
  ASSERT_EQ(::stat(file.c_str(), &opened), 0);
  ASSERT_TRUE(mt.wait_ready());
  ASSERT_TRUE(sleeping_at_least(clock, 1));  // the reload task's timer

  auto fetch = std::async(std::launch::async, [&] { return mt.fetch("w.bin", mt.grant()); });
  ASSERT_TRUE(sleeping_at_least(clock, 2));  // the first chunk's slot
  clock.advance(1s);
  ASSERT_TRUE(sleeping_at_least(clock, 2));  // a later chunk's
  rewrite_in_place(file, kPeerChunkBytes, std::string(content.size() - kPeerChunkBytes, 'n'), opened);
  // Each chunk that waits for its slot gets it; the body ends one way or
  // the other.
  ASSERT_TRUE(testing::eventually(
      [&] {
        if (clock.sleeping() >= 2) clock.advance(1s);
        return fetch.wait_for(0s) == std::future_status::ready;
      },
      60s));
  const auto got = fetch.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(testing::header_value(got.head, "content-length"), std::to_string(content.size()));
  EXPECT_LT(got.body.size(), content.size()) << "the rewritten file went out as whole";
  EXPECT_TRUE(got.body == content.substr(0, got.body.size())) << "new bytes went out as the old file's";
}

// Whether every page of the file is in the page cache, by cachestat(2);
// nothing on a kernel without it.
std::optional<bool> all_cached(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  const auto pages = (std::filesystem::file_size(file) + 4095) / 4096;
  std::uint64_t range[2] = {0, 0};  // offset, length: 0 for up to the end
  std::uint64_t counts[5] = {};     // the first is the pages in the cache
  const long rc = ::syscall(451, fd, range, counts, 0);
  ::close(fd);
  if (rc != 0) return std::nullopt;
  return counts[0] >= pages;
}

// Writes the file's pages back and lets the kernel drop them.
void drop_pages(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// A file whose pages leave the page cache while its first chunk waits (for
// its pacing slot, or at the inference gate held by a relay) is read back in
// on the blocking pool before the chunk is sent, not from the disk by the
// loop's sendfile; the chunk's wait counts once and the body is exact.
void dropped_pages_case(bool paced) {
  TransferHarness mt({.peer_serve = paced ? R"({"enabled":true,"aggregateMiBps":1})" : R"({"enabled":true})"});
  auto& clock = mt.clock();
  auto& gate = mt.gate();
  std::string content(2 * 1048576, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 / 5);
  const auto repo = mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"w.bin", content}});
  const auto file = repo / "snapshots" / testing::kRevisionA / "w.bin";
  drop_pages(file);
  const auto dropped = all_cached(file);
  if (!dropped) GTEST_SKIP() << "no cachestat on this kernel";
  if (*dropped) GTEST_SKIP() << "this file system keeps the file's pages";
  (void)testing::read_text(file);  // cached again, as a file that peers fetch usually is
  ASSERT_EQ(all_cached(file), true);
  ASSERT_TRUE(mt.wait_ready());
  ASSERT_TRUE(sleeping_at_least(clock, 1));  // the reload task's timer

  if (!paced) gate.relay_started();
  const auto read_ins = peer_pool_read_ins();
  auto fetch = std::async(std::launch::async, [&] { return mt.fetch("w.bin", mt.grant()); });
  if (paced) {
    ASSERT_TRUE(sleeping_at_least(clock, 2));
  } else {
    ASSERT_TRUE(testing::eventually([&] { return gate.pressure().changed.waiting() >= 1; }, 20s));
  }
  drop_pages(file);
  ASSERT_EQ(all_cached(file), false);
  if (paced) {
    clock.advance(1s);
    ASSERT_TRUE(sleeping_at_least(clock, 2));  // the second chunk's slot
    clock.advance(1s);
  } else {
    gate.relay_finished();
  }
  ASSERT_EQ(fetch.wait_for(20s), std::future_status::ready) << "bytes read in were paced again";
  const auto got = fetch.get();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == content);
  // At least the one trip: pages that another test's writes push out of
  // the page cache meanwhile are read in again, as they should be.
  EXPECT_GE(peer_pool_read_ins() - read_ins, 1u) << "the loop's sendfile read the dropped pages from the disk";
}

TEST(ModelTransferPeerFiles, PagesDroppedDuringAPacingWaitAreReadInOnThePoolBeforeTheSend) { dropped_pages_case(true); }
TEST(ModelTransferPeerFiles, PagesDroppedDuringAGateHoldAreReadInOnThePoolBeforeTheSend) { dropped_pages_case(false); }

}  // namespace
}  // namespace tlvn::transfer
