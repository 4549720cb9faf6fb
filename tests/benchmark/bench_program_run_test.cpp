// The bench program's run with the stand-in program: output lines to
// progress and result, the outcome of each ending, cancellation by the
// group's token, the engine watcher's report (fake Engine API, hand-moved
// clock), and the runs that misbehave (bytes that are not text, endless
// lines, a grandchild holding the pipes).
#include "benchmark/bench_program_run.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <future>
#include <thread>

#include "bench_test_support.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"

namespace tlvn::benchmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives run_bench_program on a background thread while the test body blocks on futures or polls.
// Every run prepared from one bed shares its clock, cancel token, progress state and directory.
struct RunBed {
  boost::asio::io_context io;
  // Keeps io.run() from returning while nothing is queued. Without it the runner thread could
  // finish before the first start(), and the spawned coroutine would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  link::OutboundReceiver receiver;
  std::shared_ptr<const link::ModuleContext> ctx;
  std::shared_ptr<BenchCancelToken> cancel = std::make_shared<BenchCancelToken>();
  std::shared_ptr<BenchProgressState> progress;
  testing::TempDir dir;
  testing::BenchEnv out{"BENCH_STANDIN_OUT", dir.path().string()};
  // Messages already drained from the receiver. They can be taken out only once, so they are kept
  // here and a second call to progress_events() still returns the earlier ones.
  std::vector<link::WsMessage> seen;
  std::thread runner;

  RunBed() {
    auto [sender, r] = link::make_outbound_channel(io.get_executor());
    receiver = r;
    auto context = std::make_shared<link::ModuleContext>();
    context->node_id = "node-1";
    context->outbound = sender;
    context->executor = io.get_executor();
    context->clock = clock;
    context->reconnect = std::make_shared<link::ReconnectSignal>();
    ctx = context;
    // 51 is also the result_id that prepare() sets and the id the cancel test uses, so the three
    // have to change together.
    progress = std::make_shared<BenchProgressState>(ctx, 5, 51, "launching");
    // Started last, when the context and the progress state are complete, because from here on
    // another thread may use them.
    runner = std::thread([this] { io.run(); });
  }
  ~RunBed() {
    // stop() makes io.run() return even if a run is still pending. The join has to happen before
    // the members go away, since destroying a joinable std::thread terminates the process.
    work.reset();
    io.stop();
    runner.join();
  }

  // A fresh staged copy of the stand-in and a job for `profile`.
  BenchProgramRun prepare(const std::string& profile) {
    // Static, so the numbering goes on across beds in one process. The first call gives
    // tolvane-bench.verified.1 and bench-job-51-1.json.
    static int n = 0;
    const auto program = dir / ("tolvane-bench.verified." + std::to_string(++n));
    fs::copy_file(testing::bench_stand_in(), program);
    ::chmod(program.c_str(), 0500);
    const auto job = dir / ("bench-job-51-" + std::to_string(n) + ".json");
    // The profile is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    testing::write_text(job, R"({"baseUrl":"http://127.0.0.1:9","model":"m","profile":")" + profile + "\"}");
    // run.engine is left at its default here; the watcher tests fill it in themselves.
    BenchProgramRun run;
    run.program = program;
    run.job_file = job;
    run.cancel = cancel;
    run.result_id = 51;
    run.container_id = "engine-1";
    run.clock = clock;
    run.progress = progress;
    return run;
  }
  // The coroutine runs on the runner thread and owns the run it was given. An exception thrown
  // inside it comes out of the future's get().
  std::future<BenchOutcome> start(BenchProgramRun run) {
    return boost::asio::co_spawn(io, run_bench_program(std::move(run)), boost::asio::use_future);
  }
  BenchOutcome run_to_end(BenchProgramRun run) {
    auto f = start(std::move(run));
    // A timeout is recorded as a failure but does not return, so get() below then goes on waiting
    // until the run ends.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready);
    return f.get();
  }
  std::vector<nlohmann::ordered_json> progress_events() {
    while (auto m = receiver.try_receive()) seen.push_back(std::move(*m));
    std::vector<nlohmann::ordered_json> out;
    for (const auto& m : seen)
      if (m.type == kBenchmarkProgressKind) out.push_back(m.payload);
    return out;
  }
  // Made for polling: a missing file and one that exists but is still empty both give nullopt, so
  // a caller can ask again until the pid has been written.
  std::optional<pid_t> pid_in(const std::string& name) const {
    std::error_code ec;
    if (!fs::exists(dir / name, ec)) return std::nullopt;
    const auto text = testing::read_text(dir / name);
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }
};

// Returns a reference into the outcome, which must therefore outlive it. For any other outcome it
// records a test failure and returns an empty static BenchFailed, so the caller's further checks
// still have something valid to read.
const BenchFailed& failed_of(const BenchOutcome& o) {
  static const BenchFailed none{};
  const auto* f = std::get_if<BenchFailed>(&o);
  EXPECT_NE(f, nullptr);
  return f ? *f : none;
}

TEST(BenchProgramRun, OutputLinesBecomeProgressAndTheLastResultDecides) {
  RunBed bed;
  const auto outcome = bed.run_to_end(bed.prepare("point_phase_result_resultb"));
  const auto* dominated = std::get_if<BenchDominated>(&outcome);
  ASSERT_NE(dominated, nullptr);
  // The run prints two results, and the value expected here is the later one's.
  EXPECT_EQ(dominated->metrics, nlohmann::ordered_json({{"n", 2}}));
  const auto events = bed.progress_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["phase"], "load");
  EXPECT_EQ(events[0]["concurrency"], 8);
  EXPECT_EQ(events[1]["phase"], "warmup");
  // events is const, so operator[] needs the key to be there: a phase without a concurrency must
  // send null, not leave the field out.
  EXPECT_TRUE(events[1]["concurrency"].is_null());
  EXPECT_FALSE(fs::exists(bed.dir / "tolvane-bench.verified.1")) << "staged copy removed";
  EXPECT_FALSE(fs::exists(bed.dir / "bench-job-51-1.json")) << "job file removed";
}

TEST(BenchProgramRun, EachEndingGivesItsOutcome) {
  struct Case {
    std::string profile;
    // Returns void because the ASSERT macros leave the function with a plain return. A failed
    // ASSERT ends only that case's check, and the loop goes on.
    std::function<void(const BenchOutcome&)> check;
  };
  const std::vector<Case> cases = {
      {"result", [](const BenchOutcome& o) {
         const auto* s = std::get_if<BenchSuccess>(&o);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->env_warnings, std::vector<std::string>{"thermal"});
       }},
      {"phase", [](const BenchOutcome& o) {
         EXPECT_EQ(failed_of(o).error, "bench exited 0 but emitted no result event");
         EXPECT_EQ(failed_of(o).kind, BenchFailureKind::Infrastructure);
       }},
      {"result_exit3", [](const BenchOutcome& o) {
         // A non-zero exit code outranks a result line: the run fails with the stderr text.
         EXPECT_TRUE(failed_of(o).error.starts_with("bench harness failed\n--- bench stderr ---\n"));
       }},
      {"errmb_exit1", [](const BenchOutcome& o) {
         const std::string head = "bench harness failed\n--- bench stderr ---\n";
         const auto& e = failed_of(o).error;
         // Has to hold before the subtractions below, which are unsigned and would wrap around for
         // an error shorter than the head.
         ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 100);
         EXPECT_LE(e.size() - head.size(), 4096u);
         // The lower bound shows that the kept text really fills up to near the 4096 byte cap.
         // With the 42 byte head, the whole error is 4042 to 4138 bytes long.
         EXPECT_GE(e.size() - head.size(), 4000u);
       }},
      // A redrawn progress bar and an endless line are cut, never held whole.
      {"crbar_exit1", [](const BenchOutcome& o) {
         const std::string head = "bench harness failed\n--- bench stderr ---\n";
         EXPECT_LE(failed_of(o).error.size() - head.size(), 4096u);
       }},
      // A result carries every sample: a long line is read whole up to the
      // limit of one line in memory, and a line past it is named, never cut
      // into JSON that no longer parses (nor held whole).
      {"resultk64", [](const BenchOutcome& o) {
         const auto* s = std::get_if<BenchSuccess>(&o);
         // The streamed message is evaluated only when the assertion fails, so failed_of adds no
         // failure of its own for a success.
         ASSERT_NE(s, nullptr) << failed_of(o).error;
         EXPECT_GT(s->metrics.at("samples").size(), 32'000u);
       }},
      {"resultk16384", [](const BenchOutcome& o) {
         EXPECT_EQ(failed_of(o).error, "bench output line longer than the limit of 4 MiB (4194304 bytes) per line");
         EXPECT_EQ(failed_of(o).kind, BenchFailureKind::Infrastructure);
       }},
      {"longline_result", [](const BenchOutcome& o) {
         EXPECT_EQ(failed_of(o).error, "bench output line longer than the limit of 4 MiB (4194304 bytes) per line");
       }},
      // The leader exits while a grandchild holds both pipes: the group goes with it.
      {"child_result", [](const BenchOutcome& o) { EXPECT_TRUE(std::holds_alternative<BenchSuccess>(o)); }},
      // A grandchild that left the group and the session goes with the run all the same.
      {"setsid_result", [](const BenchOutcome& o) { EXPECT_TRUE(std::holds_alternative<BenchSuccess>(o)); }},
  };
  for (const auto& c : cases) {
    // A new bed for each case, so a pid file left by one profile cannot be taken for the next
    // one's.
    RunBed bed;
    SCOPED_TRACE(c.profile);
    c.check(bed.run_to_end(bed.prepare(c.profile)));
    if (auto grandchild = bed.pid_in("grandchild.pid")) {
      EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*grandchild); }, 5s));
    }
  }
}

TEST(BenchProgramRun, CancelOfThisRunKillsTheGroupAndOfAnotherLeavesIt) {
  for (const std::string profile : {"child_hold", "setsid_hold", "badutf8_hold"}) {
    SCOPED_TRACE(profile);
    RunBed bed;
    auto future = bed.start(bed.prepare(profile));
    // Waits for the pid file so that the cancel below meets a running program, not one that is
    // still to be launched.
    ASSERT_TRUE(testing::eventually([&] { return bed.pid_in("bench.pid").has_value(); }, 10s));
    const pid_t leader = *bed.pid_in("bench.pid");
    // This profile is not expected to start a grandchild, so waiting for its pid file would only
    // time out.
    if (profile != "badutf8_hold") {
      ASSERT_TRUE(testing::eventually([&] { return bed.pid_in("grandchild.pid").has_value(); }, 10s));
    }

    // 52 is not this run's id. The token is the same one, so only the id keeps this run alive.
    bed.cancel->cancel_result(52);
    EXPECT_EQ(future.wait_for(300ms), std::future_status::timeout) << "another run's cancel";
    EXPECT_FALSE(testing::process_ended(leader));

    bed.cancel->cancel_result(51);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    const auto outcome = future.get();
    EXPECT_EQ(failed_of(outcome).error, "Benchmark cancelled");
    EXPECT_EQ(failed_of(outcome).kind, BenchFailureKind::Cancelled);
    // Checked without polling: the leader must be gone by the time the outcome is delivered. The
    // grandchild below gets up to 5 s.
    EXPECT_TRUE(testing::process_ended(leader));
    if (auto grandchild = bed.pid_in("grandchild.pid")) {
      EXPECT_TRUE(testing::eventually([&] { return testing::process_ended(*grandchild); }, 5s));
    }
  }
}

TEST(BenchProgramRun, ProgramSeesNoHandoverVariables) {
  testing::BenchEnv token("TLVN_HANDOVER_TOKEN", "secret");
  testing::BenchEnv generation("TLVN_HANDOVER_GENERATION", "3");
  // Shares the TLVN_ prefix with the two above but must reach the program, which shows that the
  // filter takes out the handover names and not the whole prefix.
  testing::BenchEnv kept("TLVN_BENCH_KEEP_ME", "yes");
  RunBed bed;
  (void)bed.run_to_end(bed.prepare("env_result"));
  const auto env = testing::read_text(bed.dir / "env");
  EXPECT_EQ(env.find("TLVN_HANDOVER_"), std::string::npos);
  EXPECT_NE(env.find("TLVN_BENCH_KEEP_ME=yes\n"), std::string::npos);
  const auto job = testing::read_text(bed.dir / "job");
  EXPECT_NE(job.find("\"profile\":\"env_result\""), std::string::npos);
}

TEST(BenchProgramRun, ProgramThatCannotStartRemovesItsFiles) {
  RunBed bed;
  auto run = bed.prepare("result");
  // Removed after prepare(), so that the launch itself fails with "No such file or directory",
  // error 2.
  fs::remove(run.program);
  // Copied first, because run is moved away on the next line.
  const auto job = run.job_file;
  const auto outcome = bed.run_to_end(std::move(run));
  EXPECT_EQ(failed_of(outcome).error, "cannot spawn bench: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(job));
}

// --- the engine watcher ------------------------------------------------------

nlohmann::json inspect_reply(const std::string& id, bool running, int exit_code, bool oom) {
  // Status and Running come from the same flag and cannot disagree. For example, running=false,
  // exit_code=137, oom=true gives "exited", false, 137 and true.
  return {{"Id", id},
          {"Name", "/bench-infer-1-5"},
          {"State", {{"Status", running ? "running" : "exited"}, {"Running", running}, {"ExitCode", exit_code},
                     {"OOMKilled", oom}}}};
}

// A fake Docker daemon with one container whose state the test changes while a run is going on.
// The flags are atomic because the test body writes them while a request may be reading them.
struct WatchedEngine {
  testing::TempDir dir;
  testing::FakeDockerServer docker{dir / "docker.sock"};
  std::atomic<bool> running{true};
  std::atomic<int> exit_code{0};
  std::atomic<bool> oom{false};
  WatchedEngine() {
    // The reply is built anew for each request, so a changed flag shows in the next inspection.
    docker.on("GET", "/containers/*/json", [this](const testing::RecordedRequest&) {
      return testing::FakeReply::json(200, inspect_reply("engine-1", running, exit_code, oom));
    });
    docker.on("GET", "/containers/*/logs", testing::FakeReply::text(200, ""));
  }
  std::shared_ptr<BenchEngineOps> ops() {
    docker::DockerClientSettings settings;
    settings.socket_path = docker.socket_path().string();
    return docker_bench_engine_ops(*docker::DockerClient::create(settings));
  }
  // Counts requests for engine-1 only, the container_id that prepare() puts into each run.
  std::size_t inspections() const { return docker.requests_for("/containers/engine-1/json").size(); }
};

TEST(BenchEngineWatch, EngineOomKilledAtTwelveSecondsIsSeenByTheThirdInspection) {
  RunBed bed;
  WatchedEngine engine;
  auto run = bed.prepare("hold");
  run.engine = engine.ops();
  auto future = bed.start(std::move(run));
  for (int tick = 1; tick <= 3; ++tick) {
    // The clock may move only once the watcher is asleep on it, and the next check makes sure that
    // the previous look has reached the server. The looks then fall at 5, 10 and 15 s.
    ASSERT_TRUE(testing::eventually([&] { return bed.clock->sleeping() == 1; }, 10s)) << tick;
    ASSERT_TRUE(testing::eventually([&] { return engine.inspections() == static_cast<std::size_t>(tick - 1); }, 10s));
    if (tick == 3) {  // the engine dies at 12 s, between the second and the third look
      // Moves the clock from 10 to 12 s, which does not wake the 5 s sleep. No inspection can fall
      // between the three stores below, and the last 3 s bring the look at 15 s.
      bed.clock->advance(2s);
      engine.running = false;
      engine.oom = true;
      engine.exit_code = 137;
      bed.clock->advance(3s);
    } else {
      bed.clock->advance(5s);
    }
  }
  ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
  const auto outcome = future.get();
  const auto* oom = std::get_if<BenchOom>(&outcome);
  ASSERT_NE(oom, nullptr);
  EXPECT_EQ(oom->error, "Inference container killed by OOM during benchmark");
  EXPECT_EQ(engine.inspections(), 3u);
}

// The clock never moves here, so the watcher's periodic look cannot be what finds the dead engine.
// It has to be found after the program has exited, and it then replaces the program's own failure.
TEST(BenchEngineWatch, EngineEndSeenAfterTheProgramExitsStillDecides) {
  struct Case {
    bool oom;
    std::string error;
  };
  for (const auto& c : {Case{true, "Inference container killed by OOM during benchmark"},
                        Case{false, "Inference container exited during benchmark (exit code 137)"}}) {
    RunBed bed;
    WatchedEngine engine;
    engine.running = false;
    engine.exit_code = 137;
    engine.oom = c.oom;
    auto run = bed.prepare("exit1");  // the program fails first, before any tick of the watcher
    run.engine = engine.ops();
    const auto outcome = bed.run_to_end(std::move(run));
    // Outcome types without an error field give an empty string, so an unexpected outcome fails
    // the comparison below instead of breaking the build.
    const std::string error = std::visit(
        [](const auto& o) -> std::string {
          if constexpr (requires { o.error; }) return o.error;
          return "";
        },
        outcome);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(std::holds_alternative<BenchOom>(outcome), c.oom);
  }
}

TEST(BenchEngineWatch, WithoutDockerTheRunCompletesFromTheProgramsResult) {
  testing::BenchEnv host("DOCKER_HOST", "unix:///nonexistent/docker.sock");
  // With DOCKER_HOST naming a socket that does not exist, no engine operations are handed out. The
  // run below likewise has no engine set and is decided by the program's result alone.
  ASSERT_EQ(bench_engine_ops(link::ModuleContext{}, "engine-1"), nullptr);
  RunBed bed;
  const auto outcome = bed.run_to_end(bed.prepare("result"));
  EXPECT_TRUE(std::holds_alternative<BenchSuccess>(outcome));
}

}  // namespace
}  // namespace tlvn::benchmark
