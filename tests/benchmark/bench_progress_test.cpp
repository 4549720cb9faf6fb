// Progress reporting on a hand-moved clock: each phase change at once, then
// the reporter every 30 seconds with whatever run the state shows.
#include "benchmark/bench_progress.hpp"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "fake_clock/manual_clock.hpp"
#include "link/commands/task_handle.hpp"
#include "support/test_support.hpp"

namespace tlvn::benchmark {
namespace {

using namespace std::chrono_literals;

// Checks which progress messages are sent, when, and with what content, using a clock the test
// moves by hand. State changes and the periodic reporter send through the context's outbound
// channel; an io_context runs on its own thread, and the test thread drains the receiver into
// `seen`. Time may be advanced only once the reporter is asleep, or the step would pass before its
// wait began. The destructor has to stop and join the thread before the members it uses go away.
struct ProgressBed {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no work is queued.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  link::OutboundReceiver receiver;
  std::shared_ptr<const link::ModuleContext> ctx;
  std::thread runner;
  std::vector<link::WsMessage> seen;

  ProgressBed() {
    auto [sender, r] = link::make_outbound_channel(io.get_executor());
    receiver = r;
    auto context = std::make_shared<link::ModuleContext>();
    context->node_id = "node-1";
    context->outbound = sender;
    context->executor = io.get_executor();
    context->clock = clock;
    context->reconnect = std::make_shared<link::ReconnectSignal>();
    // The context is filled through the mutable pointer first, since `ctx` gives read access only,
    // and the thread starts after that.
    ctx = context;
    runner = std::thread([this] { io.run(); });
  }
  ~ProgressBed() {
    work.reset();
    io.stop();
    runner.join();
  }
  // Messages received so far, once there are `n` of them.
  bool received(std::size_t n) {
    // Each poll drains everything available, so `seen` can end up with more than `n` messages;
    // exact counts need their own check.
    return testing::eventually(
        [&] {
          while (auto m = receiver.try_receive()) seen.push_back(std::move(*m));
          return seen.size() >= n;
        },
        10s);
  }
  void advance_when_sleeping(std::chrono::milliseconds by) {
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
    clock->advance(by);
  }
};

TEST(BenchProgress, LongPhaseRepeatsEveryThirtySecondsAndTicksFollowTheRunSwitch) {
  ProgressBed bed;
  auto state = std::make_shared<BenchProgressState>(bed.ctx, 7, 70, "launching");
  // Setting the phase sends the first message even though the name is unchanged. Creating the
  // state sends nothing.
  set_bench_phase(*state, "launching");
  auto reporter = link::TaskHandle::spawn(bed.io.get_executor(), bench_progress_task(state, bed.clock), "progress");
  ASSERT_TRUE(bed.received(1));

  bed.advance_when_sleeping(30s);
  ASSERT_TRUE(bed.received(2));
  bed.advance_when_sleeping(30s);
  ASSERT_TRUE(bed.received(3));
  bed.advance_when_sleeping(5s);  // the phase ends at 65 s
  state->switch_run(8, 80);
  // Gives the runner thread real time to deliver a wrongly sent message, which the next call would
  // then drain into `seen`.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(bed.received(3));
  EXPECT_EQ(bed.seen.size(), 3u) << "neither a run switch nor a partial period sends anything";
  // 65 s plus 25 s completes the third period at 90 s.
  bed.advance_when_sleeping(25s);
  ASSERT_TRUE(bed.received(4));
  reporter.abort();

  ASSERT_EQ(bed.seen.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bed.seen[i].type, "worker:benchmark_progress");
    EXPECT_EQ(bed.seen[i].payload.dump(),
              R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"phase":"launching","concurrency":null})");
  }
  // The tick reads the state when it fires, so it carries the new run's ids with the old phase.
  EXPECT_EQ(bed.seen[3].payload.dump(),
            R"({"nodeId":"node-1","benchmarkId":8,"resultId":80,"phase":"launching","concurrency":null})");
}

TEST(BenchProgress, PhaseEngineAndConcurrencyChangesAreSentAtOnce) {
  ProgressBed bed;
  // No reporter is started here, so the three messages can come only from the three setters.
  BenchProgressState state(bed.ctx, 7, 70, "launching");
  state.set_phase("point", 16);
  state.set_engine(BenchEngineEndpoint{"c0ffee", 8001});
  state.set_phase("cleanup");
  ASSERT_TRUE(bed.received(3));
  EXPECT_EQ(bed.seen[0].payload["concurrency"], 16);
  EXPECT_FALSE(bed.seen[0].payload.contains("engine"));
  EXPECT_EQ(bed.seen[1].payload["phase"], "point");
  EXPECT_EQ(bed.seen[1].payload["engine"]["apiPort"], 8001);
  // A phase set without a concurrency resets it to null, while the engine stays until it is
  // changed.
  EXPECT_EQ(
      bed.seen[2].payload.dump(),
      R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"phase":"cleanup","concurrency":null,"engine":{"dockerContainerId":"c0ffee","apiPort":8001}})");
}

}  // namespace
}  // namespace tlvn::benchmark
