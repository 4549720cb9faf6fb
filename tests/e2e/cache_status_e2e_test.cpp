// The cache status through the built worker and the fake controller: the
// periodic status pass publishes its report at connection start and the
// heartbeat carries the report's digest; no model inventory is sent at connect.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"

namespace tlvn {
namespace {

bool is_hex16(const std::string& s) {
  return s.size() == 16 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(CacheStatusE2e, TheHeartbeatCarriesTheCacheReportDigestOnceTheStatusPassRan) {
  testing::EnrolledWorker worker;
  const auto primary = worker.dir() / "primary";
  testing::HubFixture(primary).add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
  ASSERT_TRUE(worker.start({"TLVN_CACHE_HOST_PATH=" + primary.string()})) << worker.log();
  std::string digest;
  const bool heartbeat = worker.controller().wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          const auto j = f.json();
          if (!j.is_object() || j.value("type", "") != "worker:heartbeat") continue;
          const auto cache = j["payload"]["digests"].value("cache", "");
          if (!cache.empty()) digest = cache;
        }
        return !digest.empty();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(heartbeat) << worker.log();
  EXPECT_TRUE(is_hex16(digest)) << digest;
  EXPECT_TRUE(worker.payloads("worker:models_event").empty());
}

}  // namespace
}  // namespace tlvn
