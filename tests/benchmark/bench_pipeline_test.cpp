// The pipeline of a run group with its launch and engine replaced: what is
// launched and with which payload, the runs that end before the launch, a
// refused launch, cancellation while settling, the engine's clean-up, a
// pipeline that throws, and the PCIe probe's figures with the fake CUDA
// driver.
#include "benchmark/bench_pipeline.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <thread>

#include "bench_test_support.hpp"
#include "benchmark/bench_result.hpp"
#include "engine_launch/process_runtime.hpp"
#include "engine_launch/process_workloads.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_gpu_backend/recording_gpu_backend.hpp"
#include "telemetry/error_reports.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::benchmark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;
using LaunchAnswer = std::expected<engine::LaunchedRecipe, link::ModuleError>;

// An engine that runs until stopped; it records what was asked of it.
class StubEngine final : public BenchEngineOps {
 public:
  // The first field turns false once `stop_and_remove` has run; the other two stay fixed, so this
  // engine does not end by itself.
  boost::asio::awaitable<std::optional<BenchEngineState>> inspect(std::string) override {
    co_return BenchEngineState{!stopped.load(), std::nullopt, false};
  }
  boost::asio::awaitable<std::string> logs(std::string) override { co_return std::string(); }
  // The id is written before the atomic flag, so a thread that has seen `stopped` true can read
  // `stopped_id`.
  boost::asio::awaitable<void> stop_and_remove(std::string id) override {
    stopped_id = id;
    stopped = true;
    co_return;
  }
  std::atomic<bool> stopped{false};
  std::string stopped_id;
};

// Everything one pipeline needs, with the loop on a thread of its own. Tests act from their own
// thread: they wait on a future or on the messages sent, and move the clock by hand. Member order
// counts: `dir` stands before the environment settings whose paths are built from it, and so also
// outlives them.
struct PipelineBed {
  boost::asio::io_context io;
  // Keeps `io.run()` from returning while nothing is queued, as before the first pipeline starts.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Time moves only when a test moves it: the reporter and the watcher sleep.
  // Its timers go before the io_context they were made on.
  std::shared_ptr<testing::ManualClock> manual = std::make_shared<testing::ManualClock>();
  ClockPtr clock;
  link::OutboundReceiver receiver;
  std::shared_ptr<const link::ModuleContext> ctx;
  // The same token goes into the request, so cancelling here reaches the running pipeline.
  std::shared_ptr<BenchCancelToken> cancel = std::make_shared<BenchCancelToken>();
  testing::TempDir dir;
  testing::BenchEnv out{"BENCH_STANDIN_OUT", (dir / "out").string()};
  testing::BenchEnv bin{"TLVN_BENCH_BIN", (dir / "lib" / "tolvane-bench").string()};
  testing::BenchEnv exec{"TLVN_BENCH_EXEC_DIR", (dir / "exec").string()};
  // Off, so that the pipeline tests need no CUDA driver; the fixture at the end of the file covers
  // the probe.
  testing::BenchEnv probe{"TLVN_BENCH_PCIE_PROBE", "0"};
  std::shared_ptr<StubEngine> engine = std::make_shared<StubEngine>();
  // Filled on the loop's thread without a lock: read it after the pipeline's future is ready.
  std::vector<staging::LaunchRecipePayload> launches;
  // Receiving takes a message out of the channel, so all that came is kept here and can be asked
  // for again.
  std::vector<link::WsMessage> seen;
  std::thread runner;

  PipelineBed() : clock(manual) {
    testing::set_up_openssl_here();
    fs::create_directories(dir / "out");
    fs::create_directories(dir / "lib");
    fs::create_directories(dir / "exec");
    ::chmod((dir / "exec").c_str(), 0700);
    fs::copy_file(testing::bench_stand_in(), dir / "lib" / "tolvane-bench");
    // Signs the copy that TLVN_BENCH_BIN points at, for the same build that `deps()` gives as
    // `own_build`; the two have to stay in step.
    testing::sign_bench(dir / "lib" / "tolvane-bench", testing::bench_test_build());
    auto [sender, r] = link::make_outbound_channel(io.get_executor());
    receiver = r;
    auto context = std::make_shared<link::ModuleContext>();
    context->node_id = "node-1";
    context->outbound = sender;
    context->executor = io.get_executor();
    context->clock = clock;
    context->runtime_dir = dir / "run";
    context->reconnect = std::make_shared<link::ReconnectSignal>();
    fs::create_directories(context->runtime_dir);
    ctx = context;
    // Started last, when every member that the loop's work may use is ready.
    runner = std::thread([this] { io.run(); });
  }
  // `stop()` lets the thread return even if a coroutine still waits on the manual clock. The join
  // comes before the members go, since the loop's thread uses them.
  ~PipelineBed() {
    work.reset();
    io.stop();
    runner.join();
  }

  // Replaces the launch by one that records its recipe and returns what `answer` gives, and hands
  // out the one stub engine whatever the id. The closures hold `this`, so the bed must outlive the
  // pipeline.
  BenchPipelineDeps deps(std::function<LaunchAnswer(const staging::LaunchRecipePayload&)> answer) {
    BenchPipelineDeps d;
    // This lambda is a coroutine: its captures live in the closure, not in the coroutine's frame,
    // so the closure must outlive each launch it starts.
    d.launch = [this, answer](staging::LaunchRecipePayload recipe,
                              std::shared_ptr<const link::ModuleContext>) -> boost::asio::awaitable<LaunchAnswer> {
      launches.push_back(recipe);
      co_return answer(recipe);
    };
    d.engine_ops = [this](const std::string&) { return engine; };
    d.own_build = testing::bench_test_build();
    return d;
  }
  static LaunchAnswer engine_up(const staging::LaunchRecipePayload&) {
    return engine::LaunchedRecipe{"engine-1", 8123, std::nullopt, ""};
  }
  // Runs the pipeline directly, without the registry or the group's hold on its GPUs; tests of
  // those call `start_benchmark_run_group`. The future gets ready when the pipeline ends, and
  // `get()` rethrows what it threw.
  std::future<void> start(RunBenchmarkPayload payload, BenchPipelineDeps d) {
    BenchPipelineRequest request{std::move(payload), {}, testing::bench_test_key(), ctx, cancel};
    return boost::asio::co_spawn(io, run_benchmark_pipeline(std::move(request), std::move(d)),
                                 boost::asio::use_future);
  }
  // Moves what has arrived into `seen`, then picks from everything seen so far. The list is
  // therefore cumulative: a second call returns the earlier events again, with the new ones after
  // them.
  std::vector<OJson> events(std::string_view kind) {
    while (auto m = receiver.try_receive()) seen.push_back(std::move(*m));
    std::vector<OJson> out_events;
    for (const auto& m : seen)
      if (m.type == kind) out_events.push_back(m.payload);
    return out_events;
  }
  // The empty kind is asked for just to drain the receiver, so that a failure message shows the
  // latest events too.
  std::string dump() {
    (void)events("");
    std::string text;
    for (const auto& m : seen) text += m.type + " " + m.payload.dump() + "\n";
    return text;
  }
  std::vector<std::string> phases() {
    std::vector<std::string> out_phases;
    for (const auto& p : events(kBenchmarkProgressKind)) out_phases.push_back(p["phase"]);
    return out_phases;
  }
};

// Gone, or a zombie that is no child of the test.
bool process_gone(pid_t pid) {
  // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists, so its
  // state has to be read as well.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which may itself hold spaces and brackets, hence
  // the search for the last one. In `42 (vllm) Z 1` the bracket is at 8 and the state at 10. A
  // text without a bracket counts as gone.
  const auto close = stat.rfind(')');
  return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// Runs of benchmark 5 with result ids counting up from 51: two profiles give 51 and 52, the ids
// that the tests cancel and look for. The recipe 3 and benchmark 5 return in the name
// `bench-infer-3-5` that the launch is expected to get.
RunBenchmarkPayload group_payload(const std::vector<std::string>& profiles) {
  RunBenchmarkPayload p;
  for (std::size_t i = 0; i < profiles.size(); ++i)
    p.runs.push_back(BenchRun{5, 51 + static_cast<std::int64_t>(i), profiles[i], std::nullopt, std::nullopt});
  p.recipe_id = 3;
  p.engine.docker_image = "tlvn-engine:bench";
  p.engine.failure_patterns = {engine::FailurePattern{"oom-1", engine::FailureClass::Oom, "CUDA OOM"}};
  p.model.hf_repo = "org/model";
  // The launch takes only a recipe it can read: the model says where it comes from.
  p.model.extra["source"] = "hf";
  p.model.extra["downloadable"] = true;
  // An empty list, not an absent one: the group names no GPU. Tests about held GPUs put in their
  // own.
  p.gpu_ids = std::vector<std::int64_t>{};
  return p;
}

TEST(BenchPipeline, LaunchesOnceMeasuresEveryRunAndRemovesTheEngine) {
  PipelineBed bed;
  auto done = bed.start(group_payload({"result", "phase_result"}), bed.deps(&PipelineBed::engine_up));
  // Settling comes between two runs, so seeing it means that the first run is over and the second
  // has not begun.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto p = bed.phases();
        return !p.empty() && p.back() == "settling";
      },
      30s))
      << bed.dump();
  // The pause is on the manual clock, so 200 ms of real time cannot end it.
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the pause lasts 5 s";
  bed.manual->advance(5s);
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  // Rethrows here if the pipeline ended by an exception, which a ready future alone does not show.
  done.get();
  ASSERT_EQ(bed.launches.size(), 1u);
  // The recipe the launch takes, as a cmd:launch_recipe payload would give it.
  EXPECT_EQ(bed.launches[0],
            util::read_json_value<staging::LaunchRecipePayload>(OJson::parse(
                R"({"name":"bench-infer-3-5","gpuIds":[],"engine":{"name":null,"dockerImage":"tlvn-engine:bench",)"
                R"("argsMap":null,"processCommand":null,"healthCheck":null,"failurePatterns":[{"id":"oom-1",)"
                R"("failure_class":"oom","pattern":"CUDA OOM"}],"source":null},)"
                R"("model":{"hfRepo":"org/model","source":"hf","downloadable":true},)"
                R"("recipeParams":{},"fixedArgs":null,"engineActions":[],"vram":null,"hfToken":null})"))
                .value());
  const auto complete = bed.events(kBenchmarkCompleteKind);
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[0]["resultId"], 51);
  EXPECT_EQ(complete[0]["status"], "success");
  EXPECT_EQ(complete[1]["resultId"], 52);
  EXPECT_EQ(complete[1]["status"], "success");
  // The second launching appears only once the launch has given an engine: the tests with a
  // cancelled or refused launch see just one. Settling precedes the second run, warmup belongs to
  // that run, and one cleanup closes the group.
  EXPECT_EQ(bed.phases(), (std::vector<std::string>{"launching", "launching", "settling", "warmup", "cleanup"}));
  EXPECT_TRUE(bed.engine->stopped);
  EXPECT_EQ(bed.engine->stopped_id, "engine-1");
  // A reply without engineHost points the job at the loopback address.
  EXPECT_NE(testing::read_text(bed.dir / "out" / "job").find(R"("baseUrl":"http://127.0.0.1:8123")"),
            std::string::npos);
  EXPECT_TRUE(fs::is_empty(bed.dir / "exec")) << "every staged copy removed";
}

TEST(BenchPipeline, RunsCancelledBeforeTheLaunchLaunchNothing) {
  PipelineBed bed;
  // Cancelled before the start, so the pipeline finds the token set at its first look. Each run
  // still gets its complete event, or the controller would wait for three results that do not
  // come.
  bed.cancel->cancel_session();
  auto done = bed.start(group_payload({"result", "result", "result"}), bed.deps(&PipelineBed::engine_up));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(bed.launches.empty());
  const auto complete = bed.events(kBenchmarkCompleteKind);
  ASSERT_EQ(complete.size(), 3u);
  for (const auto& c : complete) EXPECT_EQ(c["error"], "Benchmark cancelled");
  EXPECT_EQ(bed.phases(), std::vector<std::string>{"launching"});
  EXPECT_FALSE(bed.engine->stopped);
}

TEST(BenchPipeline, RefusedLaunchEndsEveryRunAlikeWithOneReportEach) {
  // The reports are shared by the whole process. Taking them all first drops what earlier tests
  // left, so that the count of entries below is this test's own.
  auto& reports = telemetry::global_error_reports();
  (void)reports.take_all();
  PipelineBed bed;
  auto done =
      bed.start(group_payload({"result", "result"}), bed.deps([](const staging::LaunchRecipePayload&) -> LaunchAnswer {
        return std::unexpected(link::ModuleError::bad_payload("engine.dockerImage is empty"));
      }));
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  const auto complete = bed.events(kBenchmarkCompleteKind);
  ASSERT_EQ(complete.size(), 2u);
  for (const auto& c : complete) {
    EXPECT_EQ(c["status"], "failed");
    EXPECT_EQ(c["failureKind"], "infrastructure");
    EXPECT_EQ(c["error"], complete[0]["error"]);
  }
  const auto taken = reports.take_all();
  ASSERT_TRUE(taken);
  // Both runs fail with the same text, so they share one entry that has occurred twice.
  ASSERT_EQ(taken->entries.size(), 1u) << "the same report, counted";
  EXPECT_EQ(taken->entries[0].occurrences, 2u);
  EXPECT_EQ(bed.phases(), std::vector<std::string>{"launching"}) << "no clean-up without an engine";
}

TEST(BenchPipeline, CancelWhileSettlingEndsTheRunWithoutMeasuringIt) {
  PipelineBed bed;
  auto done = bed.start(group_payload({"result", "result"}), bed.deps(&PipelineBed::engine_up));
  // Run 1 is measured (its watcher sleeps), then the settling pause begins.
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto p = bed.phases();
        return !p.empty() && p.back() == "settling";
      },
      30s))
      << bed.dump();
  // Result 51 is already measured and 52 is waiting in the pause. The clock is not moved, so only
  // the cancel can end that wait.
  bed.cancel->cancel_result(52);
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "no time had to pass";
  const auto complete = bed.events(kBenchmarkCompleteKind);
  ASSERT_EQ(complete.size(), 2u);
  EXPECT_EQ(complete[0]["status"], "success");
  EXPECT_EQ(complete[1]["error"], "Benchmark cancelled");
  // The cancelled run was the last, yet the engine had been launched and must still be removed.
  EXPECT_TRUE(bed.engine->stopped);
}

TEST(BenchPipeline, APipelineThatThrowsStillFreesItsGpusAndItsEntry) {
  PipelineBed bed;
  auto registry = std::make_shared<BenchRunRegistry>();
  // The `co_return` is not reached, but it makes the lambda a coroutine. The exception is then
  // raised when the pipeline is awaited, not inside the call that creates it.
  const BenchPipeline throwing = [](BenchPipelineRequest) -> boost::asio::awaitable<void> {
    throw std::runtime_error("pipeline broke");
    co_return;
  };
  auto payload = group_payload({"result"});
  // The payload's usual empty list would leave no GPU held, and the check that it is freed would
  // prove nothing.
  payload.gpu_ids = std::vector<std::int64_t>{6};
  const auto started = start_benchmark_run_group(registry, payload, testing::bench_test_key(), bed.ctx, throwing);
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, BenchGroupStart::Started);
  ASSERT_TRUE(testing::eventually([&] { return registry->size() == 0 && bed.ctx->state->part<BenchGpuSet>().held().empty(); }, 10s));
  // Cancelling a session whose group is gone has to return without waiting: nobody moves the clock
  // here.
  auto session = boost::asio::co_spawn(bed.io, cancel_benchmark_session(registry, 5), boost::asio::use_future);
  ASSERT_EQ(session.wait_for(10s), std::future_status::ready);
  // The same runs and GPU can start again, so nothing of the broken group stands in the way.
  const auto again = start_benchmark_run_group(registry, payload, testing::bench_test_key(), bed.ctx, throwing);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, BenchGroupStart::Started);
  ASSERT_TRUE(testing::eventually([&] { return bed.ctx->state->part<BenchGpuSet>().held().empty(); }, 10s));
}

TEST(BenchPipeline, ProcessRuntimeEngineIsStoppedAndItsGpusFreedAfterTheSession) {
  PipelineBed bed;
  // Gives the table of process workloads this bed's connection. The last line of the test takes it
  // back before the bed goes.
  engine::adopt_connection(*engine::process_workloads(*bed.ctx), bed.ctx);
  // The same value as the image in the launch request below.
  testing::BenchEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:bench");
  // Port 0 lets the kernel choose a free port. The acceptor closes on return, so that the engine
  // can bind the number.
  const std::uint16_t port = [] {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }();
  std::string workload;
  auto deps = bed.deps(&PipelineBed::engine_up);
  deps.engine_ops = {};  // chosen by the engine's id: a process workload of this worker
  // Launches a real child process through the process runtime. The captures are references to the
  // test's locals, and `workload` is written on the loop's thread, so it is read after the
  // pipeline's future is ready.
  deps.launch = [&](staging::LaunchRecipePayload, std::shared_ptr<const link::ModuleContext> c)
      -> boost::asio::awaitable<LaunchAnswer> {
    engine::ProcessRuntime runtime{std::string(TLVN_ENGINE_STAND_IN)};
    engine::LaunchRequest request;
    request.name = "bench-infer-3-5-1";
    request.engine = "vllm";
    request.engine_image = "img:bench";
    request.image = "img:bench";
    request.gpu_ids = {0};
    request.args = {"--port", std::to_string(port)};
    request.health_path = "/health";
    request.port = port;
    auto launch = runtime.launch(request, c);
    auto launched = co_await std::move(launch);
    // A failed launch carries its message into the complete event, which the status check below
    // prints.
    if (!launched) co_return std::unexpected(link::ModuleError::other(launched.error().message()));
    workload = launched->workload_id;
    co_return engine::LaunchedRecipe{launched->workload_id, port, std::nullopt, ""};
  };
  auto done = bed.start(group_payload({"req_result"}), std::move(deps));
  // The launch's health polls run on the group's clock: let it pass.
  std::atomic<bool> stop{false};
  // Each 20 ms of real time moves the clock by 1 s, so the 60 s wait below leaves room for at most
  // about 3000 s of the group's time.
  std::thread ticker([&] {
    while (!stop) {
      bed.manual->advance(1s);
      std::this_thread::sleep_for(20ms);
    }
  });
  // The status is kept and judged after the ticker has been joined: an ASSERT that returned with
  // the thread still joinable would end the whole program.
  const auto status = done.wait_for(60s);
  stop = true;
  ticker.join();
  ASSERT_EQ(status, std::future_status::ready);
  done.get();
  ASSERT_TRUE(workload.starts_with("process-")) << workload;
  const auto complete = bed.events(kBenchmarkCompleteKind);
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["status"], "success") << complete[0].dump();
  EXPECT_EQ(testing::read_text(bed.dir / "out" / "request").substr(0, 15), "HTTP/1.1 200 OK");
  // The workload's id ends in the process id: `process-x-4321` gives 4321.
  const pid_t pid = static_cast<pid_t>(std::stol(workload.substr(workload.rfind('-') + 1)));
  // Stricter than `process_gone`: a zombie still answers signal 0, so this passes only when the
  // child has also been reaped.
  EXPECT_TRUE(testing::eventually([&] { return ::kill(pid, 0) != 0; }, 10s)) << "the engine is gone";
  {
    auto& table = *engine::process_workloads(*bed.ctx);
    const std::lock_guard lock(table.mutex);
    EXPECT_FALSE(table.workloads.contains(workload));
  }
  // A released reservation stays in the registry with its time of release, so the entry is looked
  // up first and then checked for that time.
  const auto entries = bed.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests();
  ASSERT_TRUE(entries.contains(workload));
  EXPECT_TRUE(entries.at(workload).released_at.has_value()) << "its GPUs are free";
  engine::adopt_connection(*engine::process_workloads(*bed.ctx), nullptr);
}

// Three ways to end a group whose launch is still waiting: its session is cancelled, each of its
// runs is cancelled, or the connection goes. All must leave the same state: two cancelled results,
// no process, no workload and no GPU held.
TEST(BenchPipeline, ACancelOrTheConnectionsEndDuringTheLaunchEndsTheGroupAndItsEngine) {
  enum class End : std::uint8_t { Session, EveryRun, Connection };
  for (const End end : {End::Session, End::EveryRun, End::Connection}) {
    SCOPED_TRACE(static_cast<int>(end));
    PipelineBed bed;
    // A case that fails halfway still ends its engine before the loop stops.
    struct StopLeftovers {
      PipelineBed& bed;
      // The ids are collected under the lock and the engines stopped after it is released.
      // Stopping runs on the loop's thread and works on the same table, so waiting for it with the
      // lock held could block for good.
      ~StopLeftovers() {
        std::vector<std::string> ids;
        {
          auto& table = *engine::process_workloads(*bed.ctx);
          const std::lock_guard lock(table.mutex);
          for (const auto& [id, w] : table.workloads) ids.push_back(id);
        }
        for (const auto& id : ids)
          boost::asio::co_spawn(bed.io, engine::stop_process_workload(engine::process_workloads(*bed.ctx), id, false), boost::asio::use_future).wait();
      }
    } const stop_leftovers{bed};
    testing::BenchEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:bench");
    const std::uint16_t port = [] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
      return a.local_endpoint().port();
    }();
    const auto child_file = bed.dir / "child.pid";
    auto deps = bed.deps(&PipelineBed::engine_up);
    // The real launch of an engine that never turns healthy: only a cancel ends it.
    deps.launch = [&](staging::LaunchRecipePayload, std::shared_ptr<const link::ModuleContext> c)
        -> boost::asio::awaitable<LaunchAnswer> {
      engine::ProcessRuntime runtime{std::string(TLVN_ENGINE_STAND_IN)};
      engine::LaunchRequest request;
      request.name = "bench-infer-3-5-1";
      request.engine = "vllm";
      request.engine_image = "img:bench";
      request.image = "img:bench";
      request.gpu_ids = {7};
      request.args = {"--port", std::to_string(port), "--health", "never", "--group-child", child_file.string()};
      request.health_path = "/health";
      request.port = port;
      auto launch = runtime.launch(request, c);
      auto launched = co_await std::move(launch);
      // An error whichever way the launch ends, so the pipeline is never given an engine id to
      // stop. Ending the engine is left to the cancelled launch.
      co_return std::unexpected(link::ModuleError::other(launched ? "launched" : launched.error().message()));
    };
    auto registry = std::make_shared<BenchRunRegistry>();
    auto payload = group_payload({"result", "result"});
    payload.gpu_ids = std::vector<std::int64_t>{7};
    // Started through the registry, because the cancels below find the group there by its
    // benchmark id.
    const auto started =
        start_benchmark_run_group(registry, payload, testing::bench_test_key(), bed.ctx, bench_pipeline(deps));
    ASSERT_TRUE(started);
    ASSERT_EQ(*started, BenchGroupStart::Started);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(child_file); }, 30s)) << "the engine runs";
    const pid_t child = std::stoi(testing::read_text(child_file));
    std::string workload;
    // The launch hands back no id, so it is read from the table while the engine's is the one
    // entry there. The reservation check at the end needs it after the table is empty.
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto& table = *engine::process_workloads(*bed.ctx);
          const std::lock_guard lock(table.mutex);
          if (table.workloads.size() == 1) workload = table.workloads.begin()->first;
          return !workload.empty();
        },
        30s));

    switch (end) {
      case End::Session: {
        auto session = boost::asio::co_spawn(bed.io, cancel_benchmark_session(registry, 5), boost::asio::use_future);
        ASSERT_EQ(session.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(session.get());
        break;
      }
      // Both runs must be cancelled: with one left, the group would still want the engine.
      case End::EveryRun:
        ASSERT_TRUE(registry->cancel_result(5, 51));
        ASSERT_TRUE(registry->cancel_result(5, 52));
        break;
      case End::Connection: {
        // The deadline is on the group's clock, which nobody moves: only the group's end returns.
        auto all = boost::asio::co_spawn(bed.io, cancel_all_benchmark_sessions(registry), boost::asio::use_future);
        ASSERT_EQ(all.wait_for(30s), std::future_status::ready);
        break;
      }
    }
    // The registry entry and the GPU hold are awaited together, as the calls above may return
    // before both are gone.
    ASSERT_TRUE(testing::eventually([&] { return registry->size() == 0 && bed.ctx->state->part<BenchGpuSet>().held().empty(); }, 30s));
    ASSERT_TRUE(testing::eventually([&] { return bed.events(kBenchmarkCompleteKind).size() == 2; }, 30s));
    for (const auto& c : bed.events(kBenchmarkCompleteKind)) EXPECT_EQ(c["error"], "Benchmark cancelled");
    EXPECT_TRUE(testing::eventually([&] { return process_gone(child); }, 30s)) << "the engine's group is gone";
    EXPECT_TRUE(testing::eventually(
        [&] {
          auto& table = *engine::process_workloads(*bed.ctx);
          const std::lock_guard lock(table.mutex);
          return table.workloads.empty();
        },
        30s));
    EXPECT_TRUE(testing::eventually(
        [&] { return bed.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests().at(workload).released_at.has_value(); },
        30s));
  }
}

// --- the PCIe probe --------------------------------------------------------

class BenchPcieProbe : public ::testing::Test {
 protected:
  // The dynamic loader reads its library path when a process starts, so setting it from inside a
  // running test would be too late. The test program is therefore run again with the fake driver's
  // folder on that path.
  static void SetUpTestSuite() {
    if (!testing::rerun_with_library_path(testing::build_path("testing/fake_cuda/lib")))
      FAIL() << "could not run the test again with the fake CUDA driver";
  }
};

// The memory in use is in MiB, as the names of the cases below give it.
gpu::GpuDetails probe_gpu(std::uint32_t index, std::string bus, std::uint64_t vram_used) {
  gpu::GpuDetails d;
  d.index = index;
  d.pci_bus_id = std::move(bus);
  d.vram_used = vram_used;
  return d;
}

// GPU 0 stays at 10 MiB and each case sets GPU 1, so one busy GPU is enough to keep the probe from
// running. The limit is inclusive: 1024 MiB in use is still probed, 1025 is not.
TEST_F(BenchPcieProbe, RunsUnlessSwitchedOffOrAGpuIsBusyAndKeepsTheSmallestFigures) {
  testing::TempDir dir;
  // The fake driver writes the bus ids with a four-digit domain, the GPU details below with eight
  // digits. The probe has to match `0000:01:00.0` with `00000000:01:00.0`.
  testing::write_text(dir / "script.json",
                      R"({"devices": [{"bus_id": "0000:01:00.0"}, {"bus_id": "0000:02:00.0"}]})");
  testing::BenchEnv script("TLVN_FAKE_CUDA_SCRIPT", (dir / "script.json").string());
  struct Case {
    std::string name;
    // None leaves the variable unset, which leaves the probe on; of the values tried, just `0`
    // switches it off.
    std::optional<std::string> probe;
    std::uint64_t vram_used;
    bool probed;
  };
  const std::vector<Case> cases = {{"probe off", "0", 0, false},
                                   {"1025 MiB in use", std::nullopt, 1025, false},
                                   {"1024 MiB in use", std::nullopt, 1024, true},
                                   {"any other value", "1", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::BenchEnv probe("TLVN_BENCH_PCIE_PROBE", c.probe);
    auto gpu = std::make_shared<testing::RecordingGpuBackend>();
    gpu->set_details(std::vector<gpu::GpuDetails>{probe_gpu(0, "00000000:01:00.0", 10),
                                                  probe_gpu(1, "00000000:02:00.0", c.vram_used)});
    // The figures expected are the lower of the two links: generation 3 out of 4 and 3, width 8
    // out of 16 and 8.
    gpu->set_links(0, {gpu::PcieLink{4, 16}});
    gpu->set_links(1, {gpu::PcieLink{3, 8}});
    const auto facts = testing::run_bench_op(bench_host_facts(gpu, {0, 1}, 1410u));
    // The locked clock and the core count do not come from the probe, so they are there in every
    // case.
    EXPECT_EQ(facts.locked_clock_mhz, 1410u);
    EXPECT_TRUE(facts.cpu_physical_cores.has_value());
    EXPECT_EQ(facts.pcie_min_gen.has_value(), c.probed);
    if (!c.probed) {
      EXPECT_FALSE(facts.pcie_min_width);
      EXPECT_FALSE(facts.pcie_bandwidth_gbps);
      continue;
    }
    EXPECT_EQ(facts.pcie_min_gen, 3u);
    EXPECT_EQ(facts.pcie_min_width, 8u);
    // Checked for being there, not for its value.
    EXPECT_TRUE(facts.pcie_bandwidth_gbps.has_value());
  }
}

}  // namespace
}  // namespace tlvn::benchmark
