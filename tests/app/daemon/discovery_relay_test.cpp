#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "fake_clock/manual_clock.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "link/enroll/source_rate_limit.hpp"

namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using tlvn::link::Json;
using namespace std::chrono_literals;

// The module with its responder running on a thread of the test's own, its
// answers paced by a clock that moves only when the test says.
class Relay {
 public:
  Relay() : module_(std::make_shared<tlvn::modules::DiscoveryRelayModule>(io_.get_executor(), clock_)) {
    tasks_ = module_->start(nullptr);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relay() {
    for (auto& t : tasks_) t.abort();
    work_.reset();
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] const tlvn::modules::DiscoveryRelayModule& module() const { return *module_; }
  tlvn::testing::ManualClock& clock() { return *clock_; }
  tlvn::link::ModuleResult command(const Json& payload, std::string kind = "cmd:lan_discovery_config") {
    return asio::co_spawn(io_, module_->handle(std::move(kind), payload, nullptr), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  std::shared_ptr<tlvn::testing::ManualClock> clock_ = std::make_shared<tlvn::testing::ManualClock>();
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<tlvn::modules::DiscoveryRelayModule> module_;
  std::vector<tlvn::link::TaskHandle> tasks_;
  std::thread thread_;
};

std::uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, {asio::ip::address_v4::any(), 0});
  return s.local_endpoint().port();
}

Json config(std::uint16_t port, bool enabled = true) {
  return Json{{"enabled", enabled},
              {"cluster", "lab"},
              {"host", "ctl.lab.internal"},
              {"hostDetected", false},
              {"mtlsPort", 8443},
              {"spkiPin", "pinpinpin"},
              {"enrollmentMode", "approval"},
              {"enrollmentExpiresAt", "2030-01-01T00:00:00Z"},
              {"directedAuthorities", Json::array({" CTL.lab:8443 "})},
              {"discoveryPort", port}};
}

// VmRSS of this process.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::string without_ts(const std::string& s) { return std::regex_replace(s, std::regex(R"("ts":[0-9]+)"), "\"ts\":0"); }

// Sends one datagram to the responder on loopback; the reply, or empty once
// `limit` has passed. An answer ends the wait at once, so a query that must
// be answered waits long (a loaded machine answers late), one that must not
// only briefly.
std::string ask(std::uint16_t port, const std::string& datagram,
                std::chrono::milliseconds limit = std::chrono::seconds(20), const char* source = "127.0.0.1") {
  asio::io_context io;
  udp::socket s(io, {asio::ip::make_address(source), 0});
  s.send_to(asio::buffer(datagram), {asio::ip::make_address("127.0.0.1"), port});
  std::array<char, 4096> buf{};
  std::string reply;
  udp::endpoint from;
  s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t n) {
    if (!ec) reply.assign(buf.data(), n);
  });
  io.run_for(limit);
  return reply;
}

TEST(DiscoveryRelay, AnswersAQueryOnLoopbackWithTheExactAnnounce) {
  Relay relay;
  const auto port = free_udp_port();
  auto r = relay.command(config(port));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->dump(),
            R"({"enabled":true,"discoveryPort":)" + std::to_string(port) + R"(,"active":true,"error":null})");

  tlvn::link::Announce expected;
  expected.cluster = "lab";
  expected.host = "ctl.lab.internal";
  expected.mtls_port = 8443;
  expected.spki_pin = "pinpinpin";
  expected.enrollment_mode = tlvn::link::EnrollmentMode::Approval;
  expected.enrollment_expires_at = "2030-01-01T00:00:00Z";
  const std::string want = without_ts(tlvn::link::serialize_announce(expected).value());
  EXPECT_EQ(want.find("manager"), std::string::npos) << want;

  EXPECT_EQ(without_ts(ask(port, R"({"v":2,"kind":"tolvane.query","cluster":"lab"})")), want);
  // Directed to a listed authority, loosely matched; or to the announced host.
  EXPECT_EQ(without_ts(ask(port, R"({"v":2,"kind":"tolvane.query","cluster":"lab","directed_to":"ctl.LAB:8443"})")),
            want);
  EXPECT_EQ(
      without_ts(ask(port, R"({"v":2,"kind":"tolvane.query","cluster":"lab","directed_to":" CTL.lab.internal"})")),
      want);
  // Not ours: other cluster case, version, kind, or a directed target that matches nothing.
  for (const char* q :
       {R"({"v":2,"kind":"tolvane.query","cluster":"LAB"})", R"({"v":1,"kind":"tolvane.query","cluster":"lab"})",
        R"({"v":2,"kind":"tolvane.announce","cluster":"lab"})",
        R"({"v":2,"kind":"tolvane.query","cluster":"lab","directed_to":"other:8443"})", "junk"}) {
    EXPECT_EQ(ask(port, q, 300ms), "") << q;
  }
  // Switching off closes the port.
  auto off = relay.command(config(port, false));
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->dump(),
            R"({"enabled":false,"discoveryPort":)" + std::to_string(port) + R"(,"active":false,"error":null})");
  EXPECT_EQ(ask(port, R"({"v":2,"kind":"tolvane.query","cluster":"lab"})", 300ms), "");
}

// Anyone on the LAN can send datagrams: serving them must not hold memory
// per datagram.
TEST(DiscoveryRelay, AFloodOfDatagramsLeavesOneConfigurationWait) {
  Relay relay;
  const auto port = free_udp_port();
  ASSERT_TRUE(relay.command(config(port)).has_value());
  const auto rss_before = resident_kib();
  asio::io_context io;
  udp::socket s(io, {asio::ip::make_address("127.0.0.1"), 0});
  const udp::endpoint to{asio::ip::make_address("127.0.0.1"), port};
  const std::string query = R"({"v":2,"kind":"tolvane.query","cluster":"lab"})";
  const std::string noise = "?";  // refused at its first byte: the test costs the waits, not the parsing
  std::array<char, 4096> buf{};
  constexpr int kDatagrams = 100'000;
  constexpr int kBatch = 100;  // small enough for the socket buffer, so few are lost
  for (int sent = 0; sent < kDatagrams; sent += kBatch) {
    relay.clock().advance(1s);  // a new answer for this batch's query
    for (int i = 0; i < kBatch - 1; ++i) s.send_to(asio::buffer(noise), to);
    // The answer to a real query says the responder has caught up. It is
    // waited for, however late a loaded machine sends it: asking again while
    // the first query is still on its way would spend the source's answers
    // faster than the clock gives them back. Only a query the kernel lost
    // is asked again, with an answer of its own.
    bool answered = false;
    for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
      if (attempt > 0) relay.clock().advance(1s);
      s.send_to(asio::buffer(query), to);
      udp::endpoint from;
      s.async_receive_from(asio::buffer(buf), from, [&](boost::system::error_code ec, std::size_t) { answered = !ec; });
      io.restart();
      io.run_for(30s);  // an answer ends the wait at once
      s.cancel();
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(answered) << "no answer after " << sent << " datagrams";
  }
  // The responder is back at its one wait once it has sent the last answer.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (relay.module().configuration_waits_for_tests() != 1u && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(relay.module().configuration_waits_for_tests(), 1u);
  std::cout << kDatagrams << " datagrams: resident " << rss_before << " KiB before, " << resident_kib()
            << " KiB after\n";
}

// Datagrams waiting on `s`, read without waiting.
int answers_waiting(udp::socket& s) {
  s.non_blocking(true);
  std::array<char, 4096> buf{};
  int n = 0;
  for (;;) {
    udp::endpoint from;
    boost::system::error_code ec;
    s.receive_from(asio::buffer(buf), from, 0, ec);
    if (ec) return n;
    ++n;
  }
}

// Anyone can forge a query's source: one address, whatever its ports, gets
// a few answers at once and then two a second, however many queries name it.
TEST(DiscoveryRelay, AFloodFromOneSourceIsAnsweredAtItsRate) {
  Relay relay;
  const auto port = free_udp_port();
  ASSERT_TRUE(relay.command(config(port)).has_value());
  asio::io_context io;
  const udp::endpoint to{asio::ip::make_address("127.0.0.1"), port};
  const std::string query = R"({"v":2,"kind":"tolvane.query","cluster":"lab"})";
  std::vector<udp::socket> victim;  // one forged address, several ports
  for (int i = 0; i < 4; ++i) victim.emplace_back(io, udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  auto flood = [&](int queries, const char* witness) {
    for (int i = 0; i < queries; ++i) victim[i % victim.size()].send_to(asio::buffer(query), to);
    // Datagrams from one socket are read in order: once another address is
    // answered, every query of the flood has been handled.
    EXPECT_NE(ask(port, query, 20s, witness), "") << witness;
    int answered = 0;
    for (auto& s : victim) answered += answers_waiting(s);
    return answered;
  };
  EXPECT_EQ(flood(60, "127.0.0.2"), 4);
  EXPECT_EQ(flood(60, "127.0.0.3"), 0);
  relay.clock().advance(1s);
  EXPECT_EQ(flood(60, "127.0.0.4"), 2);
  relay.clock().advance(10s);  // a quiet source has its whole budget again
  EXPECT_EQ(flood(60, "127.0.0.5"), 4);
}

// Forged queries from many addresses neither grow the table nor free the
// budget of an address they aim at; an address whose set is full of recent
// sources waits until one goes quiet.
TEST(DiscoveryRelay, TheSourceTableIsBoundedAndKeepsRecentSources) {
  using tlvn::link::SourceRateLimit;
  SourceRateLimit limit(1, 2, 500ms);  // one set: every address collides
  ASSERT_EQ(limit.capacity(), SourceRateLimit::kWays);
  const auto t0 = SourceRateLimit::Clock::time_point{} + std::chrono::hours(1);
  const auto victim = asio::ip::make_address("192.0.2.7");
  EXPECT_TRUE(limit.allow(victim, t0));
  EXPECT_TRUE(limit.allow(victim, t0));
  EXPECT_FALSE(limit.allow(victim, t0));
  int others = 0;
  for (std::uint32_t i = 1; i <= 100'000; ++i) {
    others += limit.allow(asio::ip::address_v4(0x0a000000u + i), t0) ? 1 : 0;
  }
  EXPECT_EQ(others, static_cast<int>(SourceRateLimit::kWays - 1));  // one answer each, then the set is full
  EXPECT_EQ(limit.capacity(), SourceRateLimit::kWays);
  EXPECT_FALSE(limit.allow(victim, t0));
  EXPECT_FALSE(limit.allow(asio::ip::make_address("2001:db8::1"), t0));
  // Once the budgets are full again the entries serve whoever comes.
  const auto later = t0 + 1s;
  EXPECT_TRUE(limit.allow(asio::ip::make_address("2001:db8::1"), later));
  EXPECT_TRUE(limit.allow(victim, later));
  // An IPv4 address and its mapped IPv6 form are one source.
  EXPECT_TRUE(limit.allow(victim, later));
  EXPECT_FALSE(limit.allow(asio::ip::make_address("::ffff:192.0.2.7"), later));

  // A table of realistic size under the same flood holds its budgets too.
  SourceRateLimit big(256, 4, 500ms);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(big.allow(victim, t0));
  for (std::uint32_t i = 1; i <= 100'000; ++i) (void)big.allow(asio::ip::address_v4(0x0a000000u + i), t0);
  EXPECT_FALSE(big.allow(victim, t0));
  EXPECT_EQ(big.capacity(), 256 * SourceRateLimit::kWays);
}

TEST(DiscoveryRelay, PortInUseIsASuccessWithTheSocketError) {
  asio::io_context io;
  udp::socket holder(io, {asio::ip::address_v4::any(), 0});
  const auto port = holder.local_endpoint().port();
  Relay relay;
  auto r = relay.command(config(port));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->dump(), R"({"enabled":true,"discoveryPort":)" + std::to_string(port) +
                           R"(,"active":false,"error":"Address already in use"})");
}

TEST(DiscoveryRelay, RefusesInvalidConfigurations) {
  Relay relay;
  struct Case {
    std::function<void(Json&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Json& j) { j["cluster"] = std::string(65, 'c'); }, "bad payload: cluster must contain 1..64 characters"},
      {[](Json& j) { j["cluster"] = "   "; }, "bad payload: cluster must contain 1..64 characters"},
      {[](Json& j) {
         j["enabled"] = false;
         j["discoveryPort"] = 0;
       },
       "bad payload: ports must be non-zero"},
      {[](Json& j) { j["mtlsPort"] = 0; }, "bad payload: ports must be non-zero"},
      {[](Json& j) { j["host"] = "  "; }, "bad payload: enabled discovery requires host and spkiPin"},
      {[](Json& j) { j["enrollmentMode"] = "Approval"; }, "bad payload: invalid enrollmentMode"},
      {[](Json& j) { j["enrollmentMode"] = "disabled"; },
       "bad payload: discovery cannot be enabled in token-only mode"},
      {[](Json& j) { j.erase("spkiPin"); }, "bad payload: missing field `spkiPin`"},
      {[](Json& j) { j["discoveryPort"] = 70000; },
       "bad payload: invalid type for field `discoveryPort`: expected an integer from 0 to 65535"},
  };
  for (const auto& c : cases) {
    Json j = config(free_udp_port());
    c.edit(j);
    auto r = relay.command(j);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
  }
  auto wrong = relay.command(config(1), "cmd:other");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "bad payload: unsupported command: cmd:other");
  // Disabled with token-only mode and no host is fine; a 64-byte cluster too.
  Json ok = config(free_udp_port(), false);
  ok["host"] = "";
  ok["spkiPin"] = "";
  ok["enrollmentMode"] = "disabled";
  ok["cluster"] = std::string(64, 'c');
  EXPECT_TRUE(relay.command(ok).has_value());
}

}  // namespace
