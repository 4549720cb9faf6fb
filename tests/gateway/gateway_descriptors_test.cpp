// The data gateway at small descriptor limits: the listeners' caps are
// lowered to what the limit can feed, so callers past them wait for a slot
// instead of meeting a 502 for want of a descriptor.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>

#include "core/open_file_limit.hpp"
#include "core/settings.hpp"
#include "gateway_fixture/nginx_server.hpp"
#include "gateway_harness.hpp"

namespace tlvn {
namespace {

struct LimitCase {
  const char* name;
  rlim_t soft;  // 0: as the test starts
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class GatewayUnderADescriptorLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(GatewayUnderADescriptorLimit, AnswersTwoHundredCallersWithNo502) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (GetParam().soft != 0) {
    if (GetParam().soft > limit.rlim_max) GTEST_SKIP() << "the hard limit is " << limit.rlim_max;
    limit.rlim_cur = GetParam().soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  // Read first here, after the limit is set, as the daemon reads them after
  // its start raised it.
  const auto callers = data_gateway_max_conns() + model_transfer_max_conns();
  EXPECT_LE(2 * callers + kOpenFileReserve, std::max<std::uint64_t>(open_file_limit(), 2 * 2 + kOpenFileReserve));

  testing::TempDir www;
  testing::write_text(www / "answer.bin", std::string(256 * 1024, 'a'));
  testing::NginxServer nginx(www.path());
  ASSERT_TRUE(nginx.running());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(nginx.port(), "wl-fd", "127.0.0.1");
  const auto url = gw.url("/engine/" + std::to_string(nginx.port()) + "/answer.bin");

  // Ten curls from ten source addresses (the listener shares its slots out
  // by source), each with 20 transfers at once on connections of their own:
  // 200 callers, 600 answers, each status on a line of its own.
  const std::string curl =
      "curl -sS --max-time 120 --cacert '" + (gw.dir() / "ca.pem").string() +
      "' -H 'Authorization: Bearer data-token-1' -Z --parallel-immediate --parallel-max 20 -w '%{http_code}\\n'";
  std::string script;
  for (int source = 2; source < 12; ++source) {
    script += curl + " --interface 127.0.0." + std::to_string(source);
    for (int i = 0; i < 60; ++i) script += " -o /dev/null '" + url + "'";
    script += " > '" + (gw.dir() / ("statuses-" + std::to_string(source))).string() + "' &\n";
  }
  script += "wait\n";
  testing::ProcessOptions opts;
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) opts.env[proxy] = std::nullopt;
  const auto run = testing::run_process({"sh", "-c", script}, opts);
  std::string all;
  for (int source = 2; source < 12; ++source) all += testing::read_text(gw.dir() / ("statuses-" + std::to_string(source)));
  std::istringstream lines(all);
  std::map<std::string, int> statuses;
  for (std::string line; std::getline(lines, line);) ++statuses[line];
  std::string seen;
  for (const auto& [status, count] : statuses) seen += status + "×" + std::to_string(count) + " ";
  const auto detail = seen + run.err.substr(0, 2000);
  EXPECT_EQ(statuses["502"], 0) << detail;
  if (200 <= data_gateway_max_conns()) {
    EXPECT_EQ(statuses["200"], 600) << detail;
  } else {
    // A cap the limit lowered below the callers refuses the rest at their
    // handshake (no status), as any full listener does.
    EXPECT_GE(statuses["200"], static_cast<int>(data_gateway_max_conns())) << detail;
    EXPECT_EQ(statuses["200"] + statuses["000"], 600) << detail;
  }
  gw.traffic_gate().forget_workload("wl-fd");
}

INSTANTIATE_TEST_SUITE_P(OpenFiles, GatewayUnderADescriptorLimit,
                         ::testing::Values(LimitCase{"Soft256", 256}, LimitCase{"Soft1024", 1024},
                                           LimitCase{"AsStarted", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tlvn
