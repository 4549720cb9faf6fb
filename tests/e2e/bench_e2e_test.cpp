// The bench module through the worker built with an update key, against the
// fake controller: its status, and a started group whose engine cannot be
// launched ending in one complete event per run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "enrolled_worker/enrolled_worker.hpp"

namespace tlvn {
namespace {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The worker built with the test update key, enrolled and registered.
class KeyedNode {
 public:
  KeyedNode() { EXPECT_TRUE(worker_.start({}, TLVN_KEYED_WORKER_BIN, 90s)) << log(); }
  std::string log() const { return worker_.log(); }
  std::vector<OJson> frames(const std::string& kind) const { return worker_.payloads(kind); }
  bool wait_for_frames(const std::string& kind, std::size_t n) { return worker_.wait_for_frames(kind, n); }
  OJson command(const std::string& kind, const OJson& payload) { return worker_.command(kind, payload); }

 private:
  testing::EnrolledWorker worker_;
};

TEST(BenchE2e, KeyedWorkerStartsAGroupAndReportsEveryRunOnce) {
  KeyedNode node;
  const auto status = node.command("cmd:host_status", OJson::object());
  OJson bench;
  for (const auto& m : status["data"]["modules"])
    if (m["name"] == "bench") bench = m;
  EXPECT_EQ(
      bench.dump(),
      R"({"name":"bench","available":true,"detail":"signing key present; bench binary verified before every exec"})");

  const OJson payload = {{"runs",
                          {{{"benchmarkId", 5}, {"resultId", 51}, {"loadProfile", "chat"}},
                           {{"benchmarkId", 5}, {"resultId", 52}, {"loadProfile", "batch"}}}},
                         {"recipeId", 3},
                         {"engine", {{"dockerImage", "vllm:1"}}},
                         {"model", {{"hfRepo", "org/m"}}},
                         {"gpuIds", {4}}};
  const auto started = node.command("cmd:run_benchmark", payload);
  EXPECT_EQ(started.dump(), R"({"requestId":"r-2","success":true,"data":{"started":true}})");
  ASSERT_TRUE(node.wait_for_frames("worker:benchmark_complete", 2)) << node.log();
  const auto complete = node.frames("worker:benchmark_complete");
  ASSERT_EQ(complete.size(), 2u);
  // The recipe cannot be launched here (no argument map, no Docker): every
  // run ends with the launch's one failure.
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(complete[i]["resultId"], 51 + static_cast<int>(i));
    EXPECT_EQ(complete[i]["status"], "failed");
    EXPECT_FALSE(complete[i].value("error", std::string()).empty());
    EXPECT_EQ(complete[i]["error"], complete[0]["error"]);
  }
  // The group ends just after its last event: then its GPU is free again and
  // its runs are no longer registered.
  OJson again;
  for (int i = 0; i < 200; ++i) {
    again = node.command("cmd:run_benchmark", payload);
    if (again["data"] != OJson({{"started", false}, {"reason", "gpu_busy"}})) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again["data"], OJson({{"started", true}})) << again.dump();
  EXPECT_EQ(node.command("cmd:cancel_benchmark", {{"benchmarkId", 5}, {"resultId", 51}})["success"], true);
  ASSERT_TRUE(node.wait_for_frames("worker:benchmark_complete", 4)) << node.log();
  EXPECT_EQ(node.frames("worker:benchmark_complete").size(), 4u);
}

}  // namespace
}  // namespace tlvn
