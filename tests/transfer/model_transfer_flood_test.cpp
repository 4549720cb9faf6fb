// The model-transfer listener against two hostile hosts on the LAN without
// a grant, each flooding it with silent connections, request heads begun and
// never finished, or request heads it refuses: a peer with a grant on a third
// address is served all the same, with 8 slots and with the default. And
// against three peers with grants that keep every slot alive between their
// requests.
#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "../gateway/listener_flood.hpp"
#include "model_transfer_harness.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::FloodPattern;
using testing::TransferHarness;

struct FloodCase {
  std::optional<std::string> max_conns;  // absent: the default
  FloodPattern pattern;
  std::string name;
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

// One request from `source`, its answer read until the listener closes.
// Answers are counted, not timed: each step has a minute, in which a connect
// whose SYN the flooded backlog dropped is sent again after one, three,
// seven, fifteen and thirty-one seconds.
std::string exchange_from(const std::string& source, std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  const ::timeval tv{60, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  s.bind({asio::ip::make_address(source), 0}, ec);
  s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return "connect: " + ec.message();
  asio::write(s, asio::buffer(request), ec);
  std::string answer;
  (void)asio::read(s, asio::dynamic_buffer(answer), ec);
  return answer;
}

class ModelTransferFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(ModelTransferFlood, APeerWithAGrantOnAThirdAddressIsServed) {
  const auto& param = GetParam();
  if (param.max_conns) {
    ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", param.max_conns->c_str(), 1);
  } else {
    ::unsetenv("TLVN_MODEL_TRANSFER_MAX_CONNS");
  }
  TransferHarness mt({});
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"config.json", "{}"}});
  ASSERT_TRUE(mt.wait_ready());
  const auto limits = model_transfer_limits();
  const auto slots = limits.max_connections;
  const auto target = TransferHarness::file_target("config.json");
  const auto request = testing::http_get(target, "Authorization: Bearer " + mt.grant() + "\r\n");

  const int tries = testing::genuine_tries();
  const auto got = testing::tries_under_flood(
      {.port = mt.port(),
       .sources = {"127.0.0.2", "127.0.0.3"},
       .pattern = param.pattern,
       .tls = false,
       .refused_head = "GET " + target + " HTTP/1.1\r\nHost: p\r\n\r\n",
       .keep_open = slots},
      slots, tries, [&](int i) {
        const auto answer = exchange_from("127.0.0.4", mt.port(), request);
        const bool served = answer.starts_with("HTTP/1.1 200") && answer.ends_with("\r\n\r\n{}");
        if (!served) std::cout << "try " << i << ": " << answer.substr(0, 40) << "\n";
        return served;
      });
  const auto answered = got.answered;
  std::cout << "model transfer, " << slots << " slots, " << param.name << ": answered " << answered << " of "
            << tries << " (evicted " << limits.counters->evicted.load() << ", refused "
            << limits.counters->rejected.load() << ", slowest try " << got.slowest.count() << " ms)\n";
  // The default slots serve every try; eight may miss one in ten.
  if (param.max_conns) {
    EXPECT_GE(answered * 10, static_cast<std::size_t>(tries) * 9);
  } else {
    EXPECT_EQ(answered, static_cast<std::size_t>(tries));
  }
}

INSTANTIATE_TEST_SUITE_P(
    TwoHostileSources, ModelTransferFlood,
    ::testing::Values(FloodCase{"8", FloodPattern::silent, "Slots8SilentConnects"},
                      FloodCase{"8", FloodPattern::handshake, "Slots8HeadsBegunOnly"},
                      FloodCase{"8", FloodPattern::refused_head, "Slots8RefusedHeads"},
                      FloodCase{std::nullopt, FloodPattern::silent, "DefaultSlotsSilentConnects"},
                      FloodCase{std::nullopt, FloodPattern::handshake, "DefaultSlotsHeadsBegunOnly"},
                      FloodCase{std::nullopt, FloodPattern::refused_head, "DefaultSlotsRefusedHeads"}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

TEST(ModelTransferKeptAliveFlood, APeerWithAGrantIsServedWhileThreeHostsKeepEverySlotAlive) {
  ::setenv("TLVN_MODEL_TRANSFER_MAX_CONNS", "8", 1);
  // A caller that takes its answer late is not cut for that here.
  TransferHarness mt({.io_progress_timeout = std::chrono::minutes(10)});
  const std::string large(8 << 20, 'w');
  mt.hub().add_repo(testing::kHarnessRepo, testing::kRevisionA, {{"config.json", "{}"}, {"large.bin", large}});
  ASSERT_TRUE(mt.wait_ready());
  const auto limits = model_transfer_limits();
  ASSERT_EQ(limits.max_connections, 8u);
  const auto grant = "Authorization: Bearer " + mt.grant() + "\r\n";

  // A peer whose answer is in flight the whole time: far larger than the
  // socket buffers, and read only once the flood is over.
  asio::io_context io;
  tcp::socket at_work(io);
  at_work.open(tcp::v4());
  at_work.set_option(asio::socket_base::receive_buffer_size(1));
  at_work.bind({asio::ip::make_address("127.0.0.6"), 0});
  at_work.connect({asio::ip::make_address("127.0.0.1"), mt.port()});
  asio::write(at_work, asio::buffer(testing::http_get(TransferHarness::file_target("large.bin"), grant)));
  // Its answer has begun: its grant was accepted, and no newcomer may take its slot.
  ASSERT_TRUE(testing::eventually([&] { return at_work.available() > 0; }, 60s));

  // Three hosts at their share of three would hold nine: every slot, each
  // connection idle for seconds between its requests (one idle for less
  // than a second is a caller at work, which keeps its slot).
  testing::KeptAliveHosts hosts({.port = mt.port(),
                                 .sources = {"127.0.0.2", "127.0.0.3", "127.0.0.5"},
                                 .tls = false,
                                 .request = "GET " + TransferHarness::file_target("config.json") +
                                            " HTTP/1.1\r\nHost: p\r\n" + grant + "\r\n",
                                 .per_source = 3,
                                 .refresh = 3s});
  ASSERT_TRUE(testing::eventually([&] { return limits.counters->active.load() == 8 && hosts.held() >= 7; }, 120s))
      << "the kept connections never filled the listener: " << hosts.held();

  const int tries = std::max(10, testing::genuine_tries());
  const auto request = testing::http_get(TransferHarness::file_target("config.json"), grant);
  const auto got = testing::tries_among_kept(hosts, limits, "127.0.0.4", tries, [&](int i) {
    const auto answer = exchange_from("127.0.0.4", mt.port(), request);
    const bool served = answer.starts_with("HTTP/1.1 200") && answer.ends_with("\r\n\r\n{}");
    if (!served) std::cout << "try " << i << ": " << answer.substr(0, 40) << "\n";
    return served;
  });
  std::cout << "model transfer, 8 slots kept alive by 3 hosts: answered " << got.answered << " of " << tries
            << " (evicted " << limits.counters->evicted.load() << ", refused " << limits.counters->rejected.load()
            << "; the hosts had " << hosts.answered() << " answers, " << hosts.closed_clean() << " clean and "
            << hosts.closed_unclean() << " other closes between requests)\n";
  // Each try took the slot of a kept connection idle for the grace, however
  // many the hosts hold; with nothing idle for that long it would have been
  // refused (nothing else is evictable here).
  EXPECT_EQ(got.answered, tries) << ::testing::PrintToString(got.missed);
  EXPECT_EQ(got.by_eviction, tries);
  EXPECT_EQ(hosts.cut(), 0u) << "an answer in flight was cut";
  // The closes without a goodbye (a request that met the close, whose
  // unread bytes turn the close into a reset) are told, not bounded (none
  // in 40 runs beside busy loops).

  at_work.set_option(asio::socket_base::receive_buffer_size(1 << 20));
  std::string answer;
  boost::system::error_code ec;
  (void)asio::read(at_work, asio::dynamic_buffer(answer), ec);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer.substr(0, 40);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n" + large)) << "the answer in flight came whole: " << answer.size();
}

}  // namespace
}  // namespace tlvn::transfer
