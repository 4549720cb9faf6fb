// A benchmark session through the built worker: cmd:run_benchmark launches
// the stand-in engine in a real dockerd once, runs the signed stand-in bench
// program against it per run, reports progress and one complete event per
// run, and stops and removes the engine. Then the engine killed during a run,
// and a session cancelled during a run.
#include <sys/stat.h>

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

// A build stamp later than any test build: the signature passes the downgrade check.
const std::string kSignedBuild = "29991231235959-0123456789abcdef0123456789abcdef01234567";

// Declaration order matters: the worker is destroyed before the dockerd it talks to. When no real
// dockerd can be used, the constructor only sets skip and returns, with the worker not started and
// out and env empty, so a test checks skip before it touches anything else.
struct BenchNode {
  testing::EngineWithImage real;
  testing::EnrolledWorker worker;
  fs::path out;
  // Kept after the first start so that a test can start a killed worker again with the same
  // settings.
  std::vector<std::string> env;
  std::string skip;

  BenchNode() {
    if (!real.skip.empty()) {
      skip = real.skip;
      return;
    }
    auto& engine = *real.engine;
    // Gives the busybox image the name that payload() asks for as dockerImage. The checks in this
    // constructor are EXPECT ones because gtest's fatal assertions return from the function, which
    // a constructor does not allow.
    EXPECT_EQ(
        engine.docker({"tag", std::string(testing::RealDockerEngine::kBusyboxImage), "tlvn-engine:bench"}).exit_code,
        0);
    const auto& dir = worker.dir();
    testing::give_worker_cached_model(worker);
    const auto lib = dir / "benchlib";
    fs::create_directories(lib);
    fs::copy_file(TLVN_BENCH_STAND_IN, lib / "tolvane-bench");
    // The -t text is the signature's trusted comment, which minisign signs along with the file: it
    // binds the program's name and build stamp to this copy. The signature lands beside the
    // program in lib, the folder given to the worker as TLVN_BENCH_DIR.
    const auto r = testing::run_process({"minisign", "-S", "-s", std::string(TLVN_KEYED_WORKER_KEY_DIR) + "/update.key",
                                         "-m", (lib / "tolvane-bench").string(), "-t",
                                         "tolvane-bench@" + kSignedBuild});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto exec = dir / "exec";
    fs::create_directories(exec);
    ::chmod(exec.c_str(), 0700);
    out = dir / "bench-out";
    fs::create_directories(out);
    // The worker reaches dockerd through the recording proxy, which is what lets the test count
    // its create, stop and delete requests. BENCH_STANDIN_OUT is the folder in which the tests
    // look for the bench's request and bench.pid files.
    env = {"DOCKER_HOST=unix://" + engine.proxy_socket(), "BACKEND_DOCKER_NETWORK=host",
           "TLVN_BENCH_DIR=" + lib.string(), "TLVN_BENCH_EXEC_DIR=" + exec.string(),
           "BENCH_STANDIN_OUT=" + out.string(), "TLVN_BENCH_PCIE_PROBE=0"};
    EXPECT_TRUE(worker.start(env, TLVN_KEYED_WORKER_BIN, 90s)) << worker.log();
  }

  // Builds one session with a run for each profile, all under the same benchmarkId. Result ids are
  // benchmark_id * 10 + position, counted from 1: benchmark 5 with three profiles gives 51, 52 and
  // 53, so an event can be matched to its run.
  static OJson payload(std::int64_t benchmark_id, const std::vector<std::string>& profiles) {
    OJson runs = OJson::array();
    for (std::size_t i = 0; i < profiles.size(); ++i)
      runs.push_back({{"benchmarkId", benchmark_id},
                      {"resultId", benchmark_id * 10 + static_cast<std::int64_t>(i) + 1},
                      {"loadProfile", profiles[i]}});
    const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                            {"models", {{"flag", "--models"}, {"source", "fixed"}, {"value", "served-bench"}}}};
    // argsMap travels as JSON text inside a string, hence the dump(), while the other parts are
    // nested objects. The recipeId 3 shows up again in the container name that engine_id() looks
    // for.
    return {{"runs", runs},
            {"recipeId", 3},
            {"engine",
             {{"name", "vllm"},
              {"dockerImage", "tlvn-engine:bench"},
              {"processCommand", std::string(testing::RealDockerEngine::kEngineStandIn)},
              {"argsMap", args_map.dump()}}},
            {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}},
            {"gpuIds", OJson::array()}};
  }

  // Keeps the order in which the events came in, so tests can index the result by run. An event
  // without a benchmarkId counts as -1 and matches no session.
  std::vector<OJson> events(const std::string& kind, std::int64_t benchmark_id) const {
    std::vector<OJson> out_events;
    for (auto& p : worker.payloads(kind))
      if (p.value("benchmarkId", -1) == benchmark_id) out_events.push_back(p);
    return out_events;
  }
  // Returns as soon as n events are there, so it does not rule out more of them; a test that needs
  // an exact number checks the size itself.
  bool wait_complete(std::int64_t benchmark_id, std::size_t n) {
    return testing::eventually([&] { return events("worker:benchmark_complete", benchmark_id).size() >= n; }, 180s);
  }
  // The engine container of the session, by the name the pipeline gave it.
  std::string engine_id(std::int64_t benchmark_id) const {
    // With -a stopped containers are listed too, so an empty result stands for a removed engine
    // and not merely a stopped one. --no-trunc gives the full id, which stays comparable between
    // calls.
    const auto listed = real.engine->docker({"ps", "-a", "--no-trunc", "--format", "{{.ID}} {{.Names}}"}).out;
    // The closing dash keeps ids apart: the prefix for benchmark 5, "bench-infer-3-5-", does not
    // match a container of benchmark 50.
    const std::string prefix = "bench-infer-3-" + std::to_string(benchmark_id) + "-";
    std::size_t at = 0;
    while (at < listed.size()) {
      auto end = listed.find('\n', at);
      // A last line without a newline ends at the end of the text; at then moves past the size and
      // the loop stops.
      if (end == std::string::npos) end = listed.size();
      const auto line = listed.substr(at, end - at);
      const auto space = line.find(' ');
      if (space != std::string::npos && line.substr(space + 1).starts_with(prefix)) return line.substr(0, space);
      at = end + 1;
    }
    return {};
  }
  // Tells only that the pid file exists. A file left by an earlier session would answer at once,
  // so it has to be removed before the next session starts. The error_code form keeps a failed
  // lookup from throwing while a test polls.
  bool bench_running() const {
    std::error_code ec;
    return fs::exists(out / "bench.pid", ec);
  }
};

// The three sessions share one worker and run one after the other. The request counts of the first
// are checked before the second starts, because each later session adds creates, stops and
// removals of its own to the proxy's record.
TEST(BenchPipelineE2e, ThreeRunsAgainstOneEngineThenTheEngineKilledThenASessionCancel) {
  BenchNode node;
  if (!node.skip.empty()) GTEST_SKIP() << node.skip;
  auto& worker = node.worker;
  const auto log = [&] { return worker.log(); };

  // Three runs against one engine.
  const auto started = worker.command("cmd:run_benchmark", BenchNode::payload(5, {"req_phase_point_result",
                                                                                  "phase_point_result",
                                                                                  "phase_point_result"}));
  ASSERT_EQ(started["data"], OJson({{"started", true}})) << started.dump();
  ASSERT_TRUE(node.wait_complete(5, 3)) << log();
  const auto complete = node.events("worker:benchmark_complete", 5);
  ASSERT_EQ(complete.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(complete[i]["resultId"], 51 + static_cast<int>(i)) << complete[i].dump();
    EXPECT_EQ(complete[i]["status"], "success") << complete[i].dump();
    EXPECT_EQ(complete[i]["ttftMs"], 12.5);
  }
  EXPECT_EQ(testing::read_text(node.out / "request").substr(0, 15), "HTTP/1.1 200 OK") << "the bench reached the engine";
  // The cleanup phase may be reported after the last complete event, so the phase list is read
  // only once cleanup is its last entry.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto p = node.events("worker:benchmark_progress", 5);
        return !p.empty() && p.back()["phase"] == "cleanup";
      },
      60s));
  std::vector<std::string> phases;
  for (const auto& p : node.events("worker:benchmark_progress", 5)) {
    // A launching event that carries an engine gets its own label; otherwise the unique() below
    // would merge it with the plain launching before it.
    if (p["phase"] == "launching" && p.contains("engine")) {
      phases.push_back("launching+engine");
      continue;
    }
    phases.push_back(p["phase"]);
  }
  // Keep the phase changes only: the reporter may repeat one every 30 s.
  phases.erase(std::unique(phases.begin(), phases.end()), phases.end());
  // Only the first run has launching phases: the second and third go from settling straight to
  // warmup, on the engine that is already up.
  EXPECT_EQ(phases, (std::vector<std::string>{"launching", "launching+engine", "warmup", "load", "settling", "warmup",
                                              "load", "settling", "warmup", "load", "cleanup"}));
  // Stopped without a grace of our own (the engine's own grace applies), then removed by force, once.
  ASSERT_TRUE(testing::eventually([&] { return node.engine_id(5).empty(); }, 60s)) << "the engine is gone";
  auto& proxy = node.real.engine->proxy();
  std::vector<testing::RecordedRequest> stops;
  std::vector<testing::RecordedRequest> removals;
  for (const auto& r : proxy.requests()) {
    if (r.method == "POST" && r.path.ends_with("/stop")) stops.push_back(r);
    if (r.method == "DELETE" && r.path.starts_with("/containers/")) removals.push_back(r);
  }
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_FALSE(stops[0].query.contains("t"));
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].query.at("force"), "true");
  // Ties both requests to one container: the stop path is the removal path with "/stop" added.
  EXPECT_EQ(stops[0].path, removals[0].path + "/stop");
  const auto creates = proxy.requests_for("/containers/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_TRUE(creates[0].query.at("name").starts_with("bench-infer-3-5-")) << creates[0].query.at("name");
  const double first = complete[0]["durationSeconds"];
  const double second = complete[1]["durationSeconds"];
  EXPECT_GT(first, 0.0);
  EXPECT_GE(second, 0.0);

  // The engine killed during run 1.
  fs::remove(node.out / "bench.pid");
  // Only the first run gets to start; the two behind it must still be answered with a complete
  // event each.
  ASSERT_EQ(worker.command("cmd:run_benchmark", BenchNode::payload(6, {"hold", "result", "result"}))["data"],
            OJson({{"started", true}}));
  ASSERT_TRUE(testing::eventually([&] { return node.bench_running(); }, 120s)) << log();
  const auto engine6 = node.engine_id(6);
  ASSERT_FALSE(engine6.empty());
  // docker kill sends SIGKILL, signal 9, so the container's exit code is 128 + 9 = 137, the number
  // in the error text expected below.
  ASSERT_EQ(node.real.engine->docker({"kill", engine6}).exit_code, 0);
  ASSERT_TRUE(node.wait_complete(6, 3)) << log();
  const auto killed = node.events("worker:benchmark_complete", 6);
  EXPECT_EQ(killed[0]["status"], "failed");
  EXPECT_EQ(killed[0]["failureKind"], "recipe");
  EXPECT_EQ(killed[0]["error"], "Inference container exited during benchmark (exit code 137)");
  // The runs that never started are marked notRun and name the reason the session ended, instead
  // of repeating the first run's error.
  for (std::size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(killed[i]["notRun"], true);
    EXPECT_EQ(killed[i]["error"], "engine session ended before this profile ran: the engine container is gone");
  }

  // A session cancel during run 1.
  fs::remove(node.out / "bench.pid");
  ASSERT_EQ(worker.command("cmd:run_benchmark", BenchNode::payload(7, {"hold", "result", "result"}))["data"],
            OJson({{"started", true}}));
  ASSERT_TRUE(testing::eventually([&] { return node.bench_running(); }, 120s)) << log();
  const auto cancelled = worker.command("cmd:cancel_benchmark_session", {{"benchmarkId", 7}}, 60s);
  EXPECT_EQ(cancelled["success"], true) << cancelled.dump();
  ASSERT_TRUE(node.wait_complete(7, 3)) << log();
  const auto session = node.events("worker:benchmark_complete", 7);
  EXPECT_EQ(session[0]["error"], "Benchmark cancelled");
  // The failure kind separates a cancelled run from the killed engine above, which was reported as
  // "recipe".
  EXPECT_EQ(session[0]["failureKind"], "cancelled");
  for (std::size_t i = 1; i < 3; ++i)
    EXPECT_EQ(session[i]["error"], "engine session ended before this profile ran: the controller connection was lost");
  EXPECT_TRUE(testing::eventually([&] { return node.engine_id(7).empty(); }, 60s)) << "cleaned up";
  (void)worker.stop();
}

TEST(BenchPipelineE2e, AnEngineLeftByAKilledWorkerIsGoneAfterTheNextStart) {
  BenchNode node;
  if (!node.skip.empty()) GTEST_SKIP() << node.skip;
  auto& worker = node.worker;
  auto& engine = *node.real.engine;
  const auto log = [&] { return worker.log(); };
  // Not a benchmark engine: the next worker leaves it alone.
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "stranger-1", std::string(testing::RealDockerEngine::kBusyboxImage),
                           "sleep", "600"})
                .exit_code,
            0);

  ASSERT_EQ(worker.command("cmd:run_benchmark", BenchNode::payload(8, {"hold"}))["data"], OJson({{"started", true}}));
  ASSERT_TRUE(testing::eventually([&] { return node.bench_running(); }, 120s)) << log();
  // The id is taken before the kill so that the check after it can tell that this very container
  // was left behind.
  const auto left = node.engine_id(8);
  ASSERT_FALSE(left.empty());
  // Read while the bench is known to run; after the kill the pid is the only handle on it.
  const auto bench_pid = static_cast<pid_t>(std::stol(testing::read_text(node.out / "bench.pid")));

  worker.kill();
  // The bench program goes with the worker that ran it; its engine stays.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(bench_pid); }, 30s));
  EXPECT_EQ(node.engine_id(8), left);

  // Same worker folder and same environment as before the kill, so the new worker talks to the
  // same dockerd that still holds the old engine.
  ASSERT_TRUE(worker.start(node.env, TLVN_KEYED_WORKER_BIN, 90s)) << log();
  EXPECT_TRUE(testing::eventually([&] { return node.engine_id(8).empty(); }, 60s)) << log();
  // Still running, not just present: the cleanup at start must pick containers more narrowly than
  // "all on this dockerd".
  EXPECT_EQ(engine.docker({"inspect", "-f", "{{.State.Running}}", "stranger-1"}).out, "true\n");
  (void)engine.docker({"rm", "-f", "stranger-1"});
  (void)worker.stop();
}

}  // namespace
}  // namespace tlvn
