// A model that only the NFS shared origin holds, staged through the built
// worker and the fake controller: the worker runs inside the test's own
// network namespace, beside a real NFS server (ganesha) exporting the origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "../nfs/nfs_fixture.hpp"
#include "nfs_server/nfs_server.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using NfsStageJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The NFS tests' own server fixture: one ganesha per test process.
class NfsOriginStageE2e : public testing::NfsServerTest {};

TEST_F(NfsOriginStageE2e, AModelOnlyTheNfsOriginHoldsIsCopiedWholeAndMarkedAsACopy) {
  const std::vector<testing::HubFile> files = {
      {"config.json", R"({"s":1})"}, {"w.gguf", std::string(50'000, 's')}, {"sub/extra.bin", "nested"}};
  const fs::path published =
      testing::HubFixture(server().export_dir()).add_repo("org/shared", testing::kRevisionB, files);

  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  fs::create_directories(primary / "hub");
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      R"({"image":"i","dataRoot":"/data","sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                          server().export_dir().string() + R"("}})");
  ASSERT_TRUE(worker.start({"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const NfsStageJson model = {{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}};
  const NfsStageJson reply = worker.command(
      "cmd:stage_resources", {{"model", model}, {"targetStorage", "primary"}, {"operationId", "op-nfs"}}, 120s);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker.log();
  EXPECT_EQ(reply["data"], (NfsStageJson{{"staged", true}}));

  const fs::path repo = primary / "hub" / "models--org--shared";
  std::string differences;
  if (FILE* pipe = ::popen(
          ("diff -r --no-dereference '" + published.string() + "' '" + repo.string() + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) differences.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << differences;
  }
  const auto marker = NfsStageJson::parse(testing::read_text(fs::path(repo.string() + ".tlvn.lock")));
  EXPECT_EQ(marker["source"], "copy");
  EXPECT_FALSE(fs::exists(fs::path(repo.string() + ".staging-tmp")));

  // The copy is one unit of work of the activity, completed from the shared cache.
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.content.size();
  const auto activity = worker.payloads("worker:activity");
  const auto completed = std::find_if(activity.rbegin(), activity.rend(), [](const NfsStageJson& a) {
    return a["activity"].is_object() && a["activity"].contains("sources") && !a["activity"]["sources"].empty();
  });
  ASSERT_NE(completed, activity.rend()) << NfsStageJson(activity).dump();
  EXPECT_EQ((*completed)["activity"]["sources"],
            NfsStageJson::array({{{"source", "shared"}, {"files", 1}, {"bytes", total}}}));
  EXPECT_EQ((*completed)["activity"]["transferredBytes"], total);
  EXPECT_EQ(activity.back()["activity"], nullptr);
}

}  // namespace
}  // namespace tlvn
