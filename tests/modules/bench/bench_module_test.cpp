// The bench module on a real runtime, with a pipeline the test holds: GPU
// reservation, the run registry, both cancellations and the connection's end.
#include "modules/bench/bench_module.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "fake_clock/manual_clock.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using link::Json;

constexpr const char* kBenchKey = "RWRYJ6fGCui2zo44GcyjC8vf3+Hu2hEASiUEEBWYjQAvxO8s1bR+y5qr";

// The pipeline stand-in: each group waits until the test releases it or (unless
// told to ignore it) its session is cancelled, then lingers a little so that
// waiting for its end is visible.
struct Gate {
  // Guards tokens and reserved, which pipelines append to from either of the bed's two threads.
  std::mutex mutex;
  // One entry per group that reached the pipeline, in order of arrival. With two threads that need
  // not be the order of the commands, so a test with several groups has to find out whose token it
  // holds.
  std::vector<std::shared_ptr<benchmark::BenchCancelToken>> tokens;
  // Appended under the same lock as tokens, so one index means the same group in both.
  std::vector<std::vector<std::int64_t>> reserved;
  // Raised only after the linger, so a pipeline that has merely seen its cancellation does not
  // count yet.
  std::atomic<int> ended{0};
  std::atomic<bool> released{false};
  std::atomic<bool> ignore_cancel{false};
  WakeAllSignal release;
  // The flag is set before the wake-up. The other way round, a woken pipeline could still read
  // false and go back to waiting.
  void release_all() {
    released = true;
    release.notify_all();
  }
};

// Both arguments are taken by value, so the coroutine frame keeps the gate and the request alive
// until the pipeline ends, however long the test's own objects last.
asio::awaitable<void> gated_pipeline(std::shared_ptr<Gate> gate, benchmark::BenchPipelineRequest request) {
  using namespace asio::experimental::awaitable_operators;
  {
    // The block closes before the first co_await. A coroutine may resume on the other thread, and
    // a mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(gate->mutex);
    gate->tokens.push_back(request.cancel);
    gate->reserved.push_back(request.reservation.gpu_ids());
  }
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Both waiters are registered before the flags are tested, so a signal arriving between the
    // test and the wait still ends the wait. Each round registers new ones.
    auto cancelled = request.cancel->notifier.register_waiter(executor);
    auto released = gate->release.register_waiter(executor);
    // Only a cancelled session ends the wait. Cancelling a single run leaves the pipeline running,
    // which lets a test look at its token and registry entry afterwards. With ignore_cancel set,
    // the wake-up just leads to another round.
    if (gate->released || (!gate->ignore_cancel && request.cancel->session_cancelled())) break;
    co_await (cancelled.wait() || released.wait());
  }
  // Runs on real time, not on the manual clock, so it passes without any advance().
  asio::steady_timer linger(executor, 100ms);
  co_await linger.async_wait(asio::use_awaitable);
  ++gate->ended;
}

// Runs the module on an io_context with two threads while the test thread sends commands and waits
// on futures. The context is declared first and so destroyed last, after the objects that use its
// executor.
struct BenchBed {
  asio::io_context io;
  // Keeps io.run() from returning while no command is in flight.
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  std::shared_ptr<BenchModule> module;
  std::shared_ptr<const link::ModuleContext> ctx;
  std::vector<std::thread> threads;

  BenchBed() {
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    auto context = std::make_shared<link::ModuleContext>();
    context->node_id = "node-1";
    context->outbound = sender;
    context->executor = io.get_executor();
    context->clock = clock;
    context->reconnect = std::make_shared<link::ReconnectSignal>();
    ctx = context;
    // The lambda holds its own reference to the gate and none to the bed.
    module = std::make_shared<BenchModule>(
        kBenchKey, [gate = gate](benchmark::BenchPipelineRequest r) { return gated_pipeline(gate, std::move(r)); });
    // Started last, once the context and the module are complete. Two threads let groups overlap,
    // which is why tests poll for counts instead of expecting them at once.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  // Opens the gate, gives the pipelines up to 10 s to finish, and only then stops the context.
  // Joining comes last but is not optional: destroying a joinable std::thread terminates the
  // program.
  ~BenchBed() {
    gate->release_all();
    testing::eventually(
        [&] {
          std::lock_guard lock(gate->mutex);
          // An empty registry is not enough. After the 35 s case of the disconnect test it holds 0
          // entries while tokens has 2 and ended is 1, so the second pipeline still has to be
          // waited for.
          return module->registry()->size() == 0 && gate->ended == static_cast<int>(gate->tokens.size());
        },
        10s);
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  // Returns without waiting. The coroutine runs on the bed's threads, and an exception it throws
  // comes out of the future's get().
  std::future<link::ModuleResult> start(std::string kind, Json payload) {
    return asio::co_spawn(io, module->handle(std::move(kind), std::move(payload), ctx), asio::use_future);
  }
  // The time limit turns a command that hangs into a failed test instead of a test run that never
  // ends.
  link::ModuleResult command(std::string kind, Json payload) {
    auto f = start(std::move(kind), std::move(payload));
    if (f.wait_for(20s) != std::future_status::ready) throw std::runtime_error("command did not answer");
    return f.get();
  }
};

// Each pair is a benchmarkId and a resultId. Leaving gpu_ids out omits the key, which is not the
// same as an empty array: the first reserves GPU 0, the second reserves nothing.
Json group(std::vector<std::pair<std::int64_t, std::int64_t>> runs, std::optional<Json> gpu_ids = std::nullopt,
           Json patterns = Json::array()) {
  Json list = Json::array();
  for (auto [b, r] : runs) list.push_back({{"benchmarkId", b}, {"resultId", r}, {"loadProfile", "chat"}});
  Json payload = {{"runs", list},
                  {"recipeId", 3},
                  {"engine", {{"dockerImage", "vllm:1"}, {"failurePatterns", patterns}}},
                  {"model", {{"hfRepo", "org/m"}}}};
  if (gpu_ids) payload["gpuIds"] = *gpu_ids;
  return payload;
}

std::string error_of(const link::ModuleResult& r) { return r ? std::string("(success)") : r.error().display(); }

TEST(BenchModule, GroupsWithoutGpuIdsShareGpuZeroAndTheSecondIsBusy) {
  BenchBed bed;
  EXPECT_EQ(bed.command("cmd:run_benchmark", group({{1, 10}})), Json({{"started", true}}));
  // Being busy is a successful reply with started false, not an error, so a bare check for success
  // cannot tell the two apart.
  EXPECT_EQ(bed.command("cmd:run_benchmark", group({{2, 20}})), Json({{"started", false}, {"reason", "gpu_busy"}}));
  EXPECT_EQ(bed.ctx->state->part<benchmark::BenchGpuSet>().held(), (std::set<std::int64_t>{0}));
  // The reply does not depend on the pipeline having recorded its request, so the test waits for
  // the entry before reading it.
  ASSERT_TRUE(testing::eventually([&] { return bed.gate->reserved.size() == 1; }, 10s));
  EXPECT_EQ(bed.gate->reserved[0], (std::vector<std::int64_t>{0}));
  bed.gate->release_all();
  // Released as the pipeline ends, and the entry is gone.
  ASSERT_TRUE(testing::eventually([&] { return bed.ctx->state->part<benchmark::BenchGpuSet>().held().empty(); }, 10s));
  ASSERT_TRUE(testing::eventually([&] { return bed.module->registry()->size() == 0; }, 10s));
}

TEST(BenchModule, RegisteredResultIdRefusesTheGroupAndFreesItsGpus) {
  BenchBed bed;
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{5, 50}}, Json{1})));
  // GPUs 2 and 3 are free, so the refusal can only come from the registry. The clash is the middle
  // run, with a new resultId on either side of it.
  const auto refused = bed.command("cmd:run_benchmark", group({{5, 51}, {5, 50}, {6, 52}}, Json{2, 3}));
  EXPECT_EQ(error_of(refused), "result 50 is already running");
  EXPECT_EQ(refused.error().kind(), link::ModuleError::Kind::Other);
  // The refused group's task stops before launch and frees what it reserved.
  ASSERT_TRUE(testing::eventually([&] { return bed.ctx->state->part<benchmark::BenchGpuSet>().held() == std::set<std::int64_t>{1}; }, 10s));
  // One group may hold a resultId twice, and an empty GPU list reserves nothing.
  EXPECT_EQ(bed.command("cmd:run_benchmark", group({{0, 60}, {0, 60}}, Json::array())), Json({{"started", true}}));
  EXPECT_EQ(bed.ctx->state->part<benchmark::BenchGpuSet>().held(), (std::set<std::int64_t>{1}));
  // The groups of 50 and 60. Neither 51 nor 52 stayed behind from the refused group, and the
  // repeated 60 did not count twice.
  EXPECT_EQ(bed.module->registry()->size(), 2u);
  // Something that must not happen cannot be polled for, so a fixed pause gives the refused group
  // time to show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bed.gate->reserved.size(), 2u) << "the refused group never reached its pipeline";
}

TEST(BenchModule, RefusedPayloadsReserveNothing) {
  BenchBed bed;
  const std::pair<Json, std::string> cases[] = {
      {group({}), "bad payload: cmd:run_benchmark carries no run to measure"},
      {group({{1, 1}}, std::nullopt, Json::array({{{"id", "Upper"}, {"failure_class", "oom"}, {"pattern", "x"}}})),
       "bad payload: failurePatterns[0] has an invalid id"},
      {group({{1, 1}}, std::nullopt, Json::array({{{"id", "p"}, {"failure_class", "oom"}, {"pattern", "(x"}}})),
       "bad payload: failurePatterns[0] is invalid: missing ): (x"},
      {Json("x"), "bad payload: invalid type: string \"x\", expected struct RunBenchmarkPayload"},
  };
  for (const auto& [payload, error] : cases) EXPECT_EQ(error_of(bed.command("cmd:run_benchmark", payload)), error);
  // Checked after all four cases, because a reservation left by any of them would still be held
  // here.
  EXPECT_TRUE(bed.ctx->state->part<benchmark::BenchGpuSet>().held().empty());
  EXPECT_EQ(bed.module->registry()->size(), 0u);
  EXPECT_EQ(error_of(bed.command("cmd:other", Json::object())),
            "capability unavailable: bench owns no command cmd:other");
}

TEST(BenchModule, CancelMarksOnlyMatchingPairs) {
  BenchBed bed;
  testing::LogCapture logs(true);
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{0, 70}, {9, 71}}, Json{1})));
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{9, 72}}, Json{2})));
  ASSERT_TRUE(testing::eventually([&] { return bed.gate->tokens.size() == 2; }, 10s));
  auto cancel = [&](std::int64_t b, std::int64_t r) {
    return bed.command("cmd:cancel_benchmark", {{"benchmarkId", b}, {"resultId", r}});
  };
  EXPECT_EQ(cancel(0, 70), Json({{"cancelled", true}}));
  // Benchmark 9 and result 70 are both running, but not as one pair: 70 belongs to benchmark 0.
  EXPECT_EQ(cancel(9, 70), Json({{"cancelled", false}}));
  // Either group may have reached the pipeline first, so the one holding result 70 is found by its
  // mark.
  const auto& first = bed.gate->tokens[0]->result_cancelled(70) ? bed.gate->tokens[0] : bed.gate->tokens[1];
  const auto& second = first == bed.gate->tokens[0] ? bed.gate->tokens[1] : bed.gate->tokens[0];
  EXPECT_TRUE(first->is_run_cancelled(70));
  EXPECT_FALSE(first->is_run_cancelled(71));
  EXPECT_FALSE(first->session_cancelled());
  EXPECT_FALSE(second->is_run_cancelled(70));

  // The first pair fails on resultId 0, since benchmarkId 0 is allowed, as 0 and 70 above show.
  // The second fails on the negative benchmarkId.
  for (auto [b, r] : {std::pair<std::int64_t, std::int64_t>{0, 0}, std::pair<std::int64_t, std::int64_t>{-1, 5}})
    EXPECT_EQ(error_of(cancel(b, r)), "bad payload: benchmarkId must be non-negative and resultId must be positive");
  const auto rejected = logs.records("rejected benchmark cancellation");
  ASSERT_EQ(rejected.size(), 2u);
  EXPECT_EQ(rejected[0]["fields"]["command"], "cmd:cancel_benchmark");
  EXPECT_EQ(rejected[0]["fields"]["benchmark_id"], 0);
  EXPECT_EQ(rejected[0]["fields"]["result_id"], 0);
  EXPECT_NE(error_of(bed.command("cmd:cancel_benchmark", {{"benchmarkId", 1}})).find("missing field `resultId`"),
            std::string::npos);
  // The third record, after the two of the loop: a payload that cannot be parsed is logged as a
  // rejection too.
  EXPECT_EQ(logs.records("rejected benchmark cancellation").at(2)["fields"]["error"],
            "bad payload: missing field `resultId`");

  bed.gate->release_all();
  ASSERT_TRUE(testing::eventually([&] { return bed.module->registry()->size() == 0; }, 10s));
  // The same pair answered true while its group ran. Once the entry is gone, it is simply not
  // found.
  EXPECT_EQ(cancel(0, 70), Json({{"cancelled", false}}));
}

TEST(BenchModule, SessionCancelAnswersOnceEveryGroupOfTheSessionEnded) {
  BenchBed bed;
  testing::LogCapture logs(true);
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{9, 90}}, Json{1})));
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{4, 91}, {9, 92}}, Json{2})));
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{8, 93}}, Json{3})));
  ASSERT_TRUE(testing::eventually([&] { return bed.gate->tokens.size() == 3; }, 10s));
  // Session 9 has runs in two groups, and the second also carries run 91 of benchmark 4. That
  // group ends as a whole.
  EXPECT_EQ(bed.command("cmd:cancel_benchmark_session", {{"benchmarkId", 9}}), Json({{"cancelled", true}}));
  // The pipelines' 100 ms linger makes this check bite: a reply sent right after marking the
  // tokens would find ended still at 0.
  EXPECT_EQ(bed.gate->ended, 2) << "the reply came before both groups had ended";
  EXPECT_EQ(bed.module->registry()->size(), 1u);
  EXPECT_EQ(bed.ctx->state->part<benchmark::BenchGpuSet>().held(), (std::set<std::int64_t>{3}));
  EXPECT_EQ(bed.command("cmd:cancel_benchmark_session", {{"benchmarkId", 12}}), Json({{"cancelled", false}}));
  EXPECT_EQ(error_of(bed.command("cmd:cancel_benchmark_session", {{"benchmarkId", 0}})),
            "bad payload: benchmarkId must identify a managed benchmark session");
  const auto rejected = logs.records("rejected benchmark session cancellation");
  // Only the id 0 was rejected. The unknown session 12 got an ordinary false and left no record.
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["fields"]["command"], "cmd:cancel_benchmark_session");
  EXPECT_EQ(rejected[0]["fields"]["benchmark_id"], 0);
}

TEST(BenchModule, DisconnectCancelsAndWaitsForTheTaskOrThirtyFiveSeconds) {
  BenchBed bed;
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{3, 30}}, Json{1})));
  ASSERT_TRUE(testing::eventually([&] { return bed.gate->tokens.size() == 1; }, 10s));
  // A pipeline that sees the cancellation: the hook returns once its task ended, without time passing.
  auto quick = asio::co_spawn(bed.io, bed.module->on_disconnect(), asio::use_future);
  ASSERT_EQ(quick.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(bed.gate->tokens[0]->session_cancelled());
  EXPECT_EQ(bed.gate->ended, 1);
  EXPECT_EQ(bed.module->registry()->size(), 0u);

  // A pipeline that ignores it: the hook gives up at 35 s on the connection's clock.
  bed.gate->ignore_cancel = true;
  ASSERT_TRUE(bed.command("cmd:run_benchmark", group({{3, 31}}, Json{1})));
  // This also shows that GPU 1 was freed by the first run: a busy reply would have passed the line
  // above, but no second token would appear.
  ASSERT_TRUE(testing::eventually([&] { return bed.gate->tokens.size() == 2; }, 10s));
  auto slow = asio::co_spawn(bed.io, bed.module->on_disconnect(), asio::use_future);
  // Time may move only once the hook sleeps on the clock. Advancing earlier could shift the start
  // of its 35 s.
  ASSERT_TRUE(testing::eventually([&] { return bed.clock->sleeping() == 1; }, 10s));
  EXPECT_TRUE(bed.gate->tokens[1]->session_cancelled());
  // The entries go before the wait is over, while the pipeline still runs.
  EXPECT_EQ(bed.module->registry()->size(), 0u);
  bed.clock->advance(34s);
  // 34 s have passed on the manual clock, one short of the limit. The 50 ms are real time,
  // allowing a hook that gives up too early to be noticed.
  EXPECT_EQ(slow.wait_for(50ms), std::future_status::timeout);
  bed.clock->advance(1s);
  ASSERT_EQ(slow.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(bed.gate->ended, 1) << "the task goes on alone";
  // An empty registry returns at once.
  auto empty = asio::co_spawn(bed.io, bed.module->on_disconnect(), asio::use_future);
  EXPECT_EQ(empty.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace tlvn::modules
