// The cache status through the built worker and the fake controller: the
// periodic status pass publishes its report at connection start and the
// heartbeat carries the report's digest; no model inventory is sent at connect.
// A primary hub where others may move entries is read but never written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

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

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A primary hub every local user may write without the sticky bit (0777): the
// worker says so once at start, reports the root not writable with the
// reason, still lists the model, and refuses to delete it or to stage another
// with the same text.
TEST(CacheStatusE2e, APrimaryHubOthersMayMoveEntriesInIsReadButNeverWritten) {
  testing::CacheNode node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"},
                          [](testing::CacheNode& n) {
                            testing::HubFixture hub(n.primary());
                            hub.add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
                            hub.mark_owned("org/model");
                            ::chmod((n.primary() / "hub").c_str(), 0777);
                          });
  const std::string hub = (node.base() / "primary" / "hub").string();
  const std::string refusal = "the folder \"" + hub + "\" (owner uid 0, mode 0777)";
  ASSERT_TRUE(testing::eventually([&] { return node.log().find("cache root refuses writes") != std::string::npos; }))
      << node.log();
  EXPECT_NE(node.log().find(refusal), std::string::npos) << node.log();

  const auto status = node.command("cmd:refresh_cache_status", nlohmann::ordered_json::object());
  ASSERT_TRUE(status.value("success", false)) << status.dump();
  ASSERT_FALSE(status["data"].empty()) << status.dump();
  EXPECT_EQ(status["data"][0]["writable"], false) << status.dump();
  EXPECT_EQ(status["data"][0]["readable"], true) << status.dump();
  const auto inventory = node.command("cmd:pull_inventory", {{"kinds", {"cache"}}});
  const auto ready = inventory["data"]["cache"]["cacheReady"];
  EXPECT_EQ(ready["local_ok"], false) << inventory.dump();
  EXPECT_NE(ready.value("local_reason", std::string()).find(refusal), std::string::npos) << inventory.dump();

  const auto listed = node.command("cmd:describe_model_files",
                                   {{"hfRepo", "org/model"}, {"revision", std::string(testing::kRevisionA)}});
  EXPECT_TRUE(listed.value("success", false)) << listed.dump();
  const std::string deleted = testing::outcome(node.command("cmd:delete_cached_model", {{"repoId", "org/model"}}));
  EXPECT_NE(deleted.find(refusal), std::string::npos) << deleted;
  EXPECT_NE(deleted.find("`chmod +t " + hub + "`"), std::string::npos) << deleted;
  EXPECT_TRUE(std::filesystem::exists(node.repo("org/model") / "snapshots" / testing::kRevisionA / "config.json"));
  const std::string staged = testing::outcome(node.command(
      "cmd:stage_resources", {{"model", {{"hfRepo", "org/new"}, {"source", "hf"}, {"downloadable", false}}},
                              {"targetStorage", "primary"},
                              {"operationId", "stage-into-an-open-hub"}}));
  EXPECT_NE(staged.find(refusal), std::string::npos) << staged;
  for (const auto& name : testing::names_in(node.primary() / "hub"))
    EXPECT_TRUE(name.starts_with("models--org--model")) << name;
  EXPECT_EQ(count_of(node.log(), "cache root refuses writes"), 1u) << node.log();
}

}  // namespace
}  // namespace tlvn
