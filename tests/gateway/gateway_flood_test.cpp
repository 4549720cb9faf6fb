// The data gateway against two hostile hosts on the LAN without credentials,
// each flooding it with silent connections, TLS handshakes, or handshakes
// with a refused request head: a caller with the data token on a third
// address is answered all the same, with 8 slots and with the default.
#include <gtest/gtest.h>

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

  const int tries = testing::genuine_tries();
  const auto got = testing::tries_under_flood(
      {.port = gw.port(),
       .sources = {"127.0.0.2", "127.0.0.3"},
       .pattern = param.pattern,
       .tls = true,
       .refused_head = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n",
       .keep_open = slots},
      slots, tries, [&](int i) {
        const auto answer = gw.curl(target, {"--interface", "127.0.0.4", "-H", "Authorization: Bearer data-token-1"});
        if (answer.status != 200) std::cout << "try " << i << ": curl exit " << answer.exit_code << " " << answer.err;
        return answer.status == 200;
      });
  const auto answered = got.answered;
  std::cout << "data gateway, " << slots << " slots, " << param.name << ": answered " << answered << " of " << tries
            << " (evicted " << limits.counters->evicted.load() << ", refused " << limits.counters->rejected.load()
            << ", slowest try " << got.slowest.count() << " ms)\n";
  // The default slots answer every try; eight may miss one in ten.
  if (param.max_conns) {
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
                      FloodCase{std::nullopt, FloodPattern::refused_head, "DefaultSlotsHandshakesWithARefusedHead"}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::gateway
