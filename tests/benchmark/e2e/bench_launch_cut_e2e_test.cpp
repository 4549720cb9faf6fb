// A benchmark whose engine never turns healthy, through the built worker in
// the process runtime: a session cancel and then the link's drop, each during
// the engine launch, end the run group at once, end its engine with the
// engine's whole process group, and free the group's GPUs for the next one.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cached_model_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "launch_support.hpp"

namespace tlvn {
namespace {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gone, or a zombie that is no child of the test.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

OJson never_healthy_group(std::int64_t benchmark_id, const fs::path& child_file) {
  const OJson args_map = {
      {"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
      {"health", {{"flag", "--health"}, {"source", "fixed"}, {"value", "never"}}},
      {"child", {{"flag", "--group-child"}, {"source", "fixed"}, {"value", child_file.string()}}}};
  return {{"runs", OJson::array({{{"benchmarkId", benchmark_id},
                                  {"resultId", benchmark_id * 10 + 1},
                                  {"loadProfile", "result"}}})},
          {"recipeId", 3},
          {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:bench"}, {"argsMap", args_map.dump()}}},
          {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}},
          {"gpuIds", OJson::array({0})}};
}

TEST(BenchLaunchCutE2e, ACancelAndALinkDropDuringTheLaunchEndTheGroupItsEngineAndItsGpuHold) {
  testing::EnrolledWorker worker;
  const auto& dir = worker.dir();
  testing::give_worker_cached_model(worker);
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (dir / "no-docker.sock").string(),
                            "TLVN_RUNTIME_DIR=" + (dir / "run").string(), "TLVN_ENGINE_RUNTIME=process",
                            "TLVN_PROCESS_ENGINE_COMMAND=" + std::string(TLVN_ENGINE_STAND_IN),
                            "TLVN_ENGINE_IMAGE_DIGEST=tlvn-engine:bench", "TLVN_BENCH_PCIE_PROBE=0"},
                           TLVN_KEYED_WORKER_BIN, 90s))
      << worker.log();
  const auto log = [&] { return worker.log(); };
  const auto complete_of = [&](std::int64_t benchmark_id) {
    std::vector<OJson> out;
    for (auto& p : worker.payloads("worker:benchmark_complete"))
      if (p.value("benchmarkId", -1) == benchmark_id) out.push_back(p);
    return out;
  };
  const auto engine_child = [&](const fs::path& file) -> std::optional<pid_t> {
    if (!testing::eventually([&] { return fs::exists(file); }, 120s)) return std::nullopt;
    return static_cast<pid_t>(std::stoi(testing::read_text(file)));
  };

  // A session cancel during the launch: answered once the group has ended.
  ASSERT_EQ(worker.command("cmd:run_benchmark", never_healthy_group(8, dir / "child-8"))["data"],
            OJson({{"started", true}}));
  const auto child8 = engine_child(dir / "child-8");
  ASSERT_TRUE(child8) << log();
  const auto cancelled = worker.command("cmd:cancel_benchmark_session", {{"benchmarkId", 8}}, 60s);
  EXPECT_EQ(cancelled["data"], OJson({{"cancelled", true}})) << cancelled.dump();
  ASSERT_TRUE(testing::eventually([&] { return complete_of(8).size() == 1; }, 30s)) << log();
  EXPECT_EQ(complete_of(8)[0]["error"], "Benchmark cancelled");
  EXPECT_TRUE(testing::eventually([&] { return process_gone(*child8); }, 30s)) << log();

  // Its GPU is free again; then the link drops during this group's launch.
  ASSERT_EQ(worker.command("cmd:run_benchmark", never_healthy_group(9, dir / "child-9"))["data"],
            OJson({{"started", true}}));
  const auto child9 = engine_child(dir / "child-9");
  ASSERT_TRUE(child9) << log();
  worker.controller().drop_connection();
  ASSERT_TRUE(testing::eventually([&] { return worker.payloads("worker:register").size() >= 2; }, 120s)) << log();
  EXPECT_TRUE(testing::eventually([&] { return process_gone(*child9); }, 30s)) << log();
  EXPECT_EQ(worker.command("cmd:run_benchmark", never_healthy_group(10, dir / "child-10"))["data"],
            OJson({{"started", true}}))
      << "the dropped connection's group freed its GPU";
  (void)worker.command("cmd:cancel_benchmark_session", {{"benchmarkId", 10}}, 60s);
  (void)worker.stop();
}

}  // namespace
}  // namespace tlvn
