#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <future>
#include <thread>

#include "core/handover_flags.hpp"
#include "core/health.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The endpoint on an ephemeral loopback port, served by its own thread.
class HealthServer {
 public:
  explicit HealthServer(tlvn::HealthServerLimits limits = {}) {
    std::promise<std::uint16_t> bound;
    auto fut = bound.get_future();
    asio::co_spawn(
        io_,
        tlvn::serve_health_endpoint("127.0.0.1", 0, false, limits, [&bound](std::uint16_t p) { bound.set_value(p); }),
        asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    port_ = fut.get();
  }
  ~HealthServer() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::io_context io_;
  std::thread thread_;
  std::uint16_t port_ = 0;
};

std::string fetch(std::uint16_t port, const std::string& request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::make_address("127.0.0.1"), port});
  if (!request.empty()) asio::write(s, asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

std::string response_for(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

struct ResetHealth {
  ~ResetHealth() {
    tlvn::clear_protocol_mismatch();
    tlvn::set_health_mode_awaiting_enrollment(false);
  }
};

TEST(HealthEndpoint, AnswersEachModeWithItsExactBody) {
  ResetHealth reset;
  HealthServer server;
  struct Case {
    std::function<void()> set;
    std::string body;
  };
  const std::vector<Case> cases = {
      {[] { tlvn::set_health_mode_awaiting_enrollment(false); }, R"({"status":"healthy","mode":"worker"})"},
      {[] { tlvn::set_health_mode_awaiting_enrollment(true); }, R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {[] { tlvn::set_health_controller_count(1); }, R"({"status":"healthy","mode":"awaiting_enrollment"})"},
      {[] { tlvn::set_health_controller_count(3); },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":3})"},
      {[] { tlvn::set_health_mode_explicit_token_required(); },
       R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})"},
      {[] {
         tlvn::set_health_mode_awaiting_enrollment(false);
         tlvn::record_protocol_mismatch("7", "6\"x");
       },
       R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":"7","received_revision":"6\"x"})"},
      {[] { tlvn::clear_protocol_mismatch(); }, R"({"status":"healthy","mode":"worker"})"},
      // Entering enrollment drops a mismatch record.
      {[] {
         tlvn::record_protocol_mismatch("7", "6");
         tlvn::set_health_mode_awaiting_enrollment(true);
       },
       R"({"status":"healthy","mode":"awaiting_enrollment"})"},
  };
  for (const auto& c : cases) {
    c.set();
    EXPECT_EQ(fetch(server.port()), response_for(c.body));
  }
  // Method and path do not matter; nor does a request that never comes.
  tlvn::set_health_mode_awaiting_enrollment(false);
  EXPECT_EQ(fetch(server.port(), "POST /x HTTP/1.0\r\n\r\n"), response_for(R"({"status":"healthy","mode":"worker"})"));
}

TEST(HealthEndpoint, IdleClientsAreTimedOutAndBounded) {
  ResetHealth reset;
  // A read timeout that a loaded machine does not reach between two accepts.
  HealthServer server({.io_timeout = 2s, .max_connections = 2});
  asio::io_context io;
  // Two clients that connect and send nothing take both places.
  tcp::socket idle1(io), idle2(io);
  idle1.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  idle2.connect({asio::ip::make_address("127.0.0.1"), server.port()});
  // A third is closed without an answer instead of being held (held, it
  // would be answered once a place came free).
  EXPECT_EQ(fetch(server.port(), ""), "");
  // The idle ones are answered after the read timeout, which frees their places.
  std::string out;
  boost::system::error_code ec;
  asio::read(idle1, asio::dynamic_buffer(out), ec);
  EXPECT_EQ(out, response_for(R"({"status":"healthy","mode":"worker"})"));
  out.clear();
  asio::read(idle2, asio::dynamic_buffer(out), ec);
  // The server gives a place back just after it closes the connection.
  std::string answer;
  for (int i = 0; i < 3000 && answer.empty(); ++i) {
    answer = fetch(server.port());
    if (answer.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(answer, response_for(R"({"status":"healthy","mode":"worker"})"));
}

TEST(HealthEndpoint, PortInUseDisablesTheEndpointOnly) {
  asio::io_context io;
  tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = holder.local_endpoint().port();
  bool listening = false;
  // Outside a handover the task ends instead of retrying.
  asio::co_spawn(io,
                 tlvn::serve_health_endpoint("127.0.0.1", port, false, {}, [&](std::uint16_t) { listening = true; }),
                 asio::detached);
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());
  EXPECT_FALSE(listening);
}

// The old generation gives its port to the replacement while a handover is
// in progress and takes it back, retrying, once the handover was aborted.
TEST(HealthEndpoint, YieldsItsPortDuringAHandoverAndTakesItBackAfterAnAbort) {
  std::uint16_t port = 0;
  {
    asio::io_context probe;
    port = tcp::acceptor(probe, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
  }
  asio::io_context io;
  std::atomic<int> listening{0};
  asio::co_spawn(io, tlvn::serve_health_endpoint("127.0.0.1", port, false, {}, [&](std::uint16_t) { ++listening; }),
                 asio::detached);
  std::thread thread([&] { io.run(); });
  const auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return listening == 1; }));
  EXPECT_FALSE(fetch(port).empty());

  tlvn::set_handover_active(true);
  tlvn::set_handover_link_parked(true);
  asio::io_context other;
  tcp::acceptor replacement(other);
  ASSERT_TRUE(wait_for([&] {
    boost::system::error_code ec;
    if (replacement.is_open()) replacement.close(ec);
    replacement.open(tcp::v4(), ec);
    replacement.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) replacement.bind({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) replacement.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  })) << "the port is free for the replacement";

  tlvn::set_handover_active(false);  // the operator aborted
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(listening, 1) << "the replacement still holds the port";
  replacement.close();
  ASSERT_TRUE(wait_for([&] { return listening == 2; }));
  EXPECT_FALSE(fetch(port).empty());
  io.stop();
  thread.join();
}

}  // namespace
