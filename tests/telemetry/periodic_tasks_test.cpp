// The connection's periodic tasks on a virtual clock, at their real periods:
// heartbeat 10 s, error reports 30 s, GPU timeline 5 s with one message per
// 12 ticks. The first tick of each is immediate.
#include <gtest/gtest.h>

#include "fake_clock/fake_clock.hpp"
#include "telemetry/error_reports.hpp"
#include "telemetry/gpu_telemetry.hpp"
#include "test_connection.hpp"

namespace tlvn::telemetry {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kStart = 1'700'000'000'000;

TEST(PeriodicTasks, HeartbeatBeatsAtOnceThenEveryTenSecondsAndARefusedBeatIsNotRepeated) {
  testing::TestConnection conn(1);  // room for one beat: the second is refused
  conn.collect_while_running = false;
  auto clock = std::make_shared<testing::FakeClock>(kStart);
  conn.ctx->clock = clock;
  conn.backend->script_count({std::unexpected(std::string("NVML is not loaded")), 2u});
  // Beat 0 fills the channel and beat 1 is refused; the test takes beat 0 out
  // during the second wait and beat 2 during the third.
  clock->on_sleep([&](std::size_t index, std::chrono::milliseconds) {
    if (index == 1 || index == 2) conn.collect();
  });

  auto task = link::TaskHandle::spawn(conn.io.get_executor(), heartbeat_task(conn.ctx), "heartbeat");
  conn.run_until([&] { return clock->sleeps().size() >= 3; });
  conn.stop(task);

  auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 3u);
  for (auto d : sleeps) EXPECT_EQ(d, 10s);
  auto beats = conn.payloads("worker:heartbeat");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[0]["seq"], 0);
  EXPECT_EQ(beats[0]["gpuError"], "NVML is not loaded");
  EXPECT_EQ(beats[0]["nodeId"], "node-1");
  EXPECT_EQ(beats[1]["seq"], 2) << "the refused beat is lost, the next carries the next seq";
  EXPECT_TRUE(beats[1]["gpuError"].is_null());
  EXPECT_EQ(beats[1]["digests"].dump(), R"({"containers":"","cache":""})");
}

// After a reconnect the first beats can be held up: the GPU count waits for
// a blocking pool full of the connection's start-up work, or the task wakes
// late. Each beat still comes a full period after the one before it, never
// early because an earlier one was late.
TEST(PeriodicTasks, HeartbeatHeldUpKeepsTheFullPeriodToTheNextBeat) {
  testing::TestConnection conn;
  auto clock = std::make_shared<testing::FakeClock>(kStart);
  conn.ctx->clock = clock;
  std::vector<std::int64_t> beat_times;  // the count is read right before each beat goes out
  conn.backend->on_count([&] {
    if (beat_times.empty()) clock->advance(2400ms);  // the pool is busy at the connection's start
    beat_times.push_back(clock->unix_millis());
  });
  clock->on_sleep([&](std::size_t index, std::chrono::milliseconds) {
    if (index == 1) clock->advance(300ms);  // a late wake-up
  });

  auto task = link::TaskHandle::spawn(conn.io.get_executor(), heartbeat_task(conn.ctx), "heartbeat");
  conn.run_until([&] { return conn.payloads("worker:heartbeat").size() >= 5; });
  conn.stop(task);

  ASSERT_GE(beat_times.size(), 5u);
  EXPECT_EQ(beat_times[0], kStart + 2400);
  std::vector<std::int64_t> gaps;
  for (std::size_t i = 1; i < 5; ++i) gaps.push_back(beat_times[i] - beat_times[i - 1]);
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{10'000, 10'300, 10'000, 10'000}));
}

TEST(PeriodicTasks, ErrorReportsDrainAtOnceThenEveryThirtySeconds) {
  (void)global_error_reports().take_all();
  testing::TestConnection conn;
  auto clock = std::make_shared<testing::FakeClock>(kStart);
  conn.ctx->clock = clock;
  ASSERT_TRUE(record_error_report(ErrorReportKind::Docker, "pull", "before start"));
  std::vector<std::size_t> sent_before_wait;
  clock->on_sleep([&](std::size_t index, std::chrono::milliseconds) {
    conn.collect();
    sent_before_wait.push_back(conn.sent.size());
    if (index == 0) record_error_report(ErrorReportKind::Docker, "pull", "during the first wait");
  });

  auto task = link::TaskHandle::spawn(conn.io.get_executor(), error_report_task(conn.ctx), "error reports");
  conn.run_until([&] { return clock->sleeps().size() >= 3; });
  conn.stop(task);

  for (auto d : clock->sleeps()) EXPECT_EQ(d, 30s);
  ASSERT_GE(sent_before_wait.size(), 3u);
  EXPECT_EQ(sent_before_wait[0], 1u) << "the first drain does not wait";
  EXPECT_EQ(sent_before_wait[1], 2u) << "what came in meanwhile goes out after one period";
  EXPECT_EQ(sent_before_wait[2], 2u);
  auto reports = conn.payloads("worker:error_report");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["message"], "before start");
  EXPECT_EQ(reports[1]["message"], "during the first wait");
}

// Runs the timeline task with its production period and message tick; each
// wait notes how many timelines had gone out before it.
struct TimelineRun {
  testing::TestConnection conn;
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kStart);
  std::vector<std::size_t> timelines_before_wait;
  bool with_engine = true;

  TimelineRun() {
    conn.ctx->clock = clock;
    clock->on_sleep([this](std::size_t, std::chrono::milliseconds) {
      conn.collect();
      timelines_before_wait.push_back(conn.payloads("worker:gpu_timeline").size());
    });
  }

  void run(std::size_t waits) {
    TimelineOptions options;
    ASSERT_EQ(options.period, 5s);
    ASSERT_EQ(options.ticks_per_message, 12u);
    options.scrape = [engine =
                          with_engine](std::int64_t ts) -> boost::asio::awaitable<std::vector<EngineMetricsSample>> {
      std::vector<EngineMetricsSample> out;
      if (engine) out.push_back(EngineMetricsSample{ts, "engine-a", {0}, 50.0, 2, std::nullopt});
      co_return out;
    };
    auto task = link::TaskHandle::spawn(conn.io.get_executor(), gpu_timeline_task(conn.ctx, options), "gpu timeline");
    conn.run_until([&] { return clock->sleeps().size() >= waits; });
    conn.stop(task);
    conn.collect();
  }
};

TEST(PeriodicTasks, TimelineGoesOutAtTheTwelfthTickThenEveryMinute) {
  TimelineRun t;
  t.conn.backend->script_count({1u});
  t.conn.backend->script_stats({std::vector<gpu::GpuStats>{testing::gpu_at(0, 40)}});
  gpu::GpuHealthSample health;
  health.gpu_index = 0;
  t.conn.backend->set_health({health});
  t.run(25);

  for (auto d : t.clock->sleeps()) EXPECT_EQ(d, 5s);
  // Before wait i, ticks 1 to i + 1 have run: the 12th tick precedes wait 11.
  ASSERT_GE(t.timelines_before_wait.size(), 24u);
  EXPECT_EQ(t.timelines_before_wait[10], 0u);
  EXPECT_EQ(t.timelines_before_wait[11], 1u) << "the first timeline goes out 55 s after the start";
  EXPECT_EQ(t.timelines_before_wait[22], 1u);
  EXPECT_EQ(t.timelines_before_wait[23], 2u) << "then one a minute";

  auto timelines = t.conn.payloads("worker:gpu_timeline");
  ASSERT_GE(timelines.size(), 2u);
  const auto& first = timelines[0];
  std::vector<std::string> keys;
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "samples", "engineSamples", "health", "ramUsedGb", "ramFreeGb",
                                            "resourcesSampledAt"}));
  ASSERT_EQ(first["samples"].size(), 12u);
  ASSERT_EQ(first["engineSamples"].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(first["samples"][i]["ts"], kStart + static_cast<std::int64_t>(i) * 5000);
    EXPECT_EQ(first["engineSamples"][i]["ts"], kStart + static_cast<std::int64_t>(i) * 5000);
  }
  EXPECT_EQ(first["samples"][0].dump(),
            R"({"ts":1700000000000,"gpuIndex":0,"util":0.0,"utilMem":0.0,"vramUsed":0,"ours":false,"temp":40.0,)"
            R"("power":0.0,"powerLimit":0.0,"clockSm":1200,"throttleBits":0})");
  ASSERT_EQ(first["health"].size(), 1u);
  EXPECT_EQ(first["health"][0]["gpuIndex"], 0);
  EXPECT_EQ(first["resourcesSampledAt"], kStart + 55000);
  ASSERT_EQ(timelines[1]["samples"].size(), 12u);
  EXPECT_EQ(timelines[1]["samples"][0]["ts"], kStart + 60000);
  EXPECT_TRUE(t.conn.payloads("worker:gpu_event").empty()) << "a cool, unthrottled GPU gives no event";
}

TEST(PeriodicTasks, WithoutGpusTheTimelineCarriesEngineSamplesOnlyAndWithoutEitherIsNeverSent) {
  for (bool engine : {true, false}) {
    SCOPED_TRACE(engine ? "with an engine" : "without engines");
    TimelineRun t;
    t.with_engine = engine;
    t.conn.backend->script_count({0u});
    t.conn.backend->script_stats({std::vector<gpu::GpuStats>{}});
    t.run(25);
    auto timelines = t.conn.payloads("worker:gpu_timeline");
    if (!engine) {
      EXPECT_TRUE(timelines.empty());
      continue;
    }
    ASSERT_GE(timelines.size(), 2u);
    EXPECT_TRUE(timelines[0]["samples"].empty());
    EXPECT_EQ(timelines[0]["engineSamples"].size(), 12u);
    EXPECT_FALSE(timelines[0].contains("health"));
    EXPECT_TRUE(t.conn.payloads("worker:gpu_event").empty());
  }
}

}  // namespace
}  // namespace tlvn::telemetry
