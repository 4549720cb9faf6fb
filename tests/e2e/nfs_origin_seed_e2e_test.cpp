// A model of the node's own cache seeded into the NFS shared origin through
// the built worker and the fake controller, beside a real NFS server
// (ganesha): the published tree on the export's backing folder, the
// ownership marker, the activity, and a second seed that finds it there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "../nfs/nfs_fixture.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs_server/nfs_server.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using SeedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class NfsOriginSeedE2e : public testing::NfsServerTest {};

TEST_F(NfsOriginSeedE2e, ASeededModelIsPublishedWholeWithItsMarkerAndASecondSeedFindsItThere) {
  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  const fs::path local = testing::HubFixture(primary).add_repo(
      "o/m", testing::kRevisionA,
      {{"config.json", R"({"s":1})"}, {"w.gguf", std::string(200'000, 's')}, {"sub/extra.bin", "nested"}});
  const fs::path backing = case_dir("seed-e2e");
  const std::string export_path = server().export_dir().string();
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      R"({"image":"i","dataRoot":"/data","peerServe":{"aggregateMiBps":200},)"
                      R"("sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                          export_path + R"(","subpath":"seed-e2e"}})");
  ASSERT_TRUE(worker.start({"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const SeedJson reply = worker.command("cmd:seed_model_to_origin", {{"hfRepo", " o/m "}}, 120s);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker.log();
  EXPECT_EQ(reply["data"], (SeedJson{{"seeded", true},
                                     {"hfRepo", "o/m"},
                                     {"revision", testing::kRevisionA},
                                     {"originPath", "nfs://127.0.0.1/" + export_path.substr(1) + "/seed-e2e"}}));

  const fs::path hub = backing / "hub";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hub)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--o--m", "models--o--m.tlvn.lock"}));
  std::string differences;
  if (FILE* pipe = ::popen(
          ("diff -r --no-dereference '" + local.string() + "' '" + (hub / "models--o--m").string() + "' 2>&1").c_str(),
          "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) differences.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << differences;
  }
  const auto marker = SeedJson::parse(testing::read_text(hub / "models--o--m.tlvn.lock"));
  EXPECT_EQ(marker["source"], "seed");
  EXPECT_EQ(marker["repo"], "o/m");
  EXPECT_EQ(marker["revision"], testing::kRevisionA);

  // The seed showed as a model activity while it published, and ended it.
  const auto activity = worker.payloads("worker:activity");
  const bool publishing = std::any_of(activity.begin(), activity.end(), [](const SeedJson& a) {
    return a["activity"].is_object() && a["activity"].value("detail", "") == "publishing to shared cache" &&
           a["activity"].value("name", "") == "o/m";
  });
  EXPECT_TRUE(publishing) << SeedJson(activity).dump();
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back()["activity"], nullptr);

  const SeedJson again = worker.command("cmd:seed_model_to_origin", {{"hfRepo", "o/m"}}, 60s);
  ASSERT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_EQ(again["data"],
            (SeedJson{{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "o/m"}}));
}

}  // namespace
}  // namespace tlvn
