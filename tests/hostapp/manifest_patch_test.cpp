// Manifest patches persisted under the manifest lock, with the local models
// folder recorded in the worker state beside the manifest.
#include "hostapp/manifest_patch.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "core/manifest.hpp"
#include "core/worker_state.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Every test starts from a valid manifest in a temporary folder of its own. SetUp writes no
// worker-state.json, so finding one afterwards shows that the patch call wrote it, and finding
// none shows that it stopped earlier.
class ManifestPatch : public ::testing::Test {
 protected:
  void SetUp() override {
    Manifest m;
    m.image = "app:1";
    m.data_root = (dir_ / "data").string();
    // No patch in these tests names this path, so the localModelsPath expected later has to come
    // from the stored manifest.
    m.cache_disks.push_back(CacheDisk{.host_path = (dir_ / "models").string()});
    m.secrets_ref = {{"TOKEN", (dir_ / "token").string()}};
    // A fatal failure here makes gtest skip the test body, so no test runs against a missing
    // manifest.
    ASSERT_TRUE(write_manifest(m, manifest()));
  }
  [[nodiscard]] fs::path manifest() const { return dir_ / "manifest.json"; }
  testing::TempDir dir_;
};

TEST_F(ManifestPatch, APatchIsPersistedWithTheModelsFolder) {
  auto reply = hostapp::persist_manifest_and_models_path(manifest(), Json{{"cluster", "blue"}, {"env", {{"A", "1"}}}});
  ASSERT_TRUE(reply) << reply.error();
  auto stored = load_manifest(manifest());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->cluster, "blue");
  EXPECT_EQ(stored->env, (std::map<std::string, std::string>{{"A", "1"}}));
  // ordered_json compares members in order, so "ok" has to come before "manifest" in the reply.
  EXPECT_EQ(*reply, (Json{{"ok", true}, {"manifest", manifest_summary(*stored)}}));
  EXPECT_EQ(Json::parse(testing::read_text(dir_ / "worker-state.json"))["localModelsPath"], (dir_ / "models").string());
}

TEST_F(ManifestPatch, RefusedPatchesChangeNothing) {
  // Raw text is kept rather than a parsed manifest, so a rewrite that only changes the formatting
  // would also be noticed.
  const auto before = testing::read_text(manifest());
  struct Case {
    Json patch;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {Json(5), "patch must be a JSON object"},
           {Json{{"secretsRef", {{"TOKEN", "/elsewhere"}}}}, "secretsRef cannot be modified via patch"}}) {
    auto reply = hostapp::persist_manifest_and_models_path(manifest(), c.patch);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(testing::read_text(manifest()), before);
  EXPECT_FALSE(fs::exists(dir_ / "worker-state.json"));
}

TEST_F(ManifestPatch, AMissingOrBrokenManifestIsNotPatched) {
  const auto absent = dir_ / "absent" / "manifest.json";
  // The folder exists and only the manifest is missing, so a call that wrongly created files would
  // succeed and be caught below.
  fs::create_directory(absent.parent_path());
  auto reply = hostapp::persist_manifest_and_models_path(absent, Json{{"cluster", "blue"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no manifest to patch at " + absent.string() +
                               " (No such file or directory (os error 2)); it is written locally at install");
  EXPECT_FALSE(fs::exists(absent));
  EXPECT_FALSE(fs::exists(absent.parent_path() / "worker-state.json"));

  testing::write_text(manifest(), "{ not json");
  reply = hostapp::persist_manifest_and_models_path(manifest(), Json{{"cluster", "blue"}});
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("manifest is unreadable at " + manifest().string() + " (")) << reply.error();
  EXPECT_NE(reply.error().find("tlvn install --reset-manifest"), std::string::npos);
  // The broken text stays byte for byte, leaving its content for the operator to recover.
  EXPECT_EQ(testing::read_text(manifest()), "{ not json");
}

TEST_F(ManifestPatch, ConcurrentPatchesOfDifferentFieldsBothPersist) {
  // Both values change every round, so a lost update shows as the previous round's value: in round
  // 3, a stale write by the second thread would leave cluster at "c2" instead of "c3".
  for (int round = 0; round < 10; ++round) {
    const std::string cluster = "c" + std::to_string(round);
    const bool rental = round % 2 == 0;
    std::expected<Json, std::string> first, second;
    std::thread a([&] { first = hostapp::persist_manifest_and_models_path(manifest(), Json{{"cluster", cluster}}); });
    std::thread b([&] {
      second = hostapp::persist_manifest_and_models_path(manifest(), Json{{"externalRental", rental}});
    });
    // Both joins come before the first ASSERT, which returns on failure; destroying a joinable
    // thread would terminate the process.
    a.join();
    b.join();
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    auto stored = load_manifest(manifest());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->cluster, cluster);
    EXPECT_EQ(stored->external_rental, rental);
  }
}

}  // namespace
}  // namespace tlvn
