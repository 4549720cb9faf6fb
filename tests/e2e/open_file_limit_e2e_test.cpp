// The daemon raises its soft descriptor limit to the hard one at start, and
// says so with the figures.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"
#include "worker_harness.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;

std::string open_file_limit_record(const std::string& log) {
  const auto at = log.find("open file limit");
  if (at == std::string::npos) return "";
  return log.substr(at, log.find('\n', at) - at);
}

TEST(OpenFileLimitE2e, TheStartRaisesTheSoftLimitToTheHardOneAndLogsIt) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 256) GTEST_SKIP() << "the hard limit is " << limit.rlim_max;
  const auto hard = std::to_string(limit.rlim_max);
  testing::IsolatedNode node;
  testing::TempDir dir;
  testing::ProcessOptions opts;
  opts.env["TLVN_IDENTITY_DIR"] = (dir / "identity").string();
  opts.env["TLVN_WORKER_HEALTH_PORT"] = std::to_string(free_tcp_port());
  opts.env["HOME"] = dir.path().string();
  opts.env["DISCOVERY_ENABLED"] = "false";
  for (const char* unset : {"TLVN_CONTROLLER_URLS", "TLVN_SELF_ENROLL_FILE", "RUST_LOG", "TLVN_LOG_FORMAT"})
    opts.env[unset] = std::nullopt;
  opts.timeout = 30s;

  // The worker inherits this process's limits: systemd's 1,024 soft, then
  // a hard limit no higher than the soft one.
  limit.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto raised = node.run_worker({"run"}, opts);
  EXPECT_EQ(open_file_limit_record(raised.err), "open file limit soft=" + hard + " was=256 hard=" + hard)
      << raised.err;

  limit.rlim_max = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  const auto kept = node.run_worker({"run"}, opts);
  EXPECT_EQ(open_file_limit_record(kept.err), "open file limit soft=256 was=256 hard=256") << kept.err;
}

}  // namespace
}  // namespace tlvn
