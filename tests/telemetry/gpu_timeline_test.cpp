// The GPU timeline task against a scripted backend, time-scaled: events from
// temperature and throttle sequences, backend errors reported once per text,
// and the timeline sent on its tick only when there is something to send.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/commands/task_handle.hpp"
#include "scripted_gpu_backend.hpp"
#include "telemetry/gpu_telemetry.hpp"

namespace tlvn::telemetry {
namespace {

namespace asio = boost::asio;
using link::Json;
using namespace std::chrono_literals;

// Going up takes 80 for hot and 90 for critical, both included; going down takes a reading below
// 77 or 87. Between the limits the stored band decides: 78 leaves a hot GPU hot and a normal one
// normal. A reading can also skip a band, as critical at 76.9 goes straight to normal.
TEST(GpuTimeline, BandsFollowTheHysteresisTable) {
  using B = TemperatureBand;
  struct Case {
    B stored;
    double t;
    B expected;
  };
  const std::vector<Case> cases = {
      {B::Normal, 79.9, B::Normal}, {B::Normal, 80, B::Hot},         {B::Normal, 90, B::Critical},
      {B::Hot, 77, B::Hot},         {B::Hot, 76.9, B::Normal},       {B::Hot, 89.9, B::Hot},
      {B::Hot, 90, B::Critical},    {B::Critical, 87, B::Critical},  {B::Critical, 86.9, B::Hot},
      {B::Critical, 77, B::Hot},    {B::Critical, 76.9, B::Normal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(next_band(c.stored, c.t), c.expected) << band_text(c.stored) << " at " << c.t;
  }
}

// Holds what one run of the timeline task needs. The io_context is declared first so that it is
// destroyed last, after the receiver and the module context whose channel was made on its
// executor.
struct TimelineConnection {
  asio::io_context io;
  link::OutboundReceiver receiver;
  std::shared_ptr<testing::ScriptedGpuBackend> backend = std::make_shared<testing::ScriptedGpuBackend>();
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();

  TimelineConnection() {
    auto [sender, rx] = link::make_outbound_channel(io.get_executor(), 256);
    receiver = rx;
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->gpu = backend;
  }

  // Runs the timeline task with a short period until `done` holds for what
  // was sent (or 10 s pass), then stops it and waits for its end.
  template <class Done>
  std::vector<link::WsMessage> run_until(Done done) {
    TimelineOptions options;
    // With the first tick immediate, three ticks per message put the first timeline about 120 ms
    // after the start and the next ones 180 ms apart.
    options.period = 60ms;
    options.ticks_per_message = 3;
    // No engine samples at all, so only GPU samples can give a timeline something to carry.
    options.scrape = [](std::int64_t) -> asio::awaitable<std::vector<EngineMetricsSample>> {
      co_return std::vector<EngineMetricsSample>{};
    };
    auto task = link::TaskHandle::spawn(io.get_executor(), gpu_timeline_task(ctx, options), "gpu timeline");
    std::vector<link::WsMessage> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done(out) && std::chrono::steady_clock::now() < deadline) {
      // A context that ran out of work stays stopped, and run_for would then return at once
      // without running later handlers; restart clears that state before each slice.
      io.restart();
      io.run_for(10ms);
      while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    }
    // The abort takes effect only while the context runs, so the loop below keeps running it until
    // the task reports its end.
    task.abort();
    // A read on the blocking pool still completes into this context: it must outlive the task.
    while (!task.finished() && std::chrono::steady_clock::now() < deadline + 5s) {
      io.restart();
      io.run_for(5ms);
    }
    EXPECT_TRUE(task.finished());
    while (auto m = receiver.try_receive()) out.push_back(std::move(*m));
    // Includes what was sent after done held and during the stop, so callers can get more messages
    // than they waited for and compare timeline counts with at least.
    return out;
  }
};

// Keeps the sending order, on which the checks of event sequences rely.
std::vector<Json> of_type(const std::vector<link::WsMessage>& sent, std::string_view type) {
  std::vector<Json> out;
  for (const auto& m : sent) {
    if (m.type == type) out.push_back(m.payload);
  }
  return out;
}

gpu::ThrottleSample throttle(std::vector<std::string> reasons) {
  gpu::ThrottleSample t;
  t.index = 0;
  t.reasons = std::move(reasons);
  t.sampled_at_ms = 1;
  return t;
}

TEST(GpuTimeline, TemperatureAndThrottleSequencesGiveTheirEvents) {
  TimelineConnection conn;
  conn.backend->script_count({1u});
  std::deque<gpu::GpuResult<std::vector<gpu::GpuStats>>> temps;
  // Traced from normal: 85 gives hot, 78 stays hot, 76.9 gives normal, 95 jumps to critical, 86.9
  // gives hot, and the second 86.9 changes nothing. Six readings make four band events.
  for (double t : {85.0, 78.0, 76.9, 95.0, 86.9, 86.9}) temps.push_back(std::vector{testing::gpu_at(0, t)});
  conn.backend->script_stats(temps);
  using Readings = std::vector<gpu::ThrottleSample>;
  // The repeated reading on the second tick must give no event; the start belongs to the first
  // tick and the end to the third, when the reasons are empty.
  conn.backend->script_throttle({Readings{throttle({"hw_slowdown", "sw_thermal_slowdown"})},
                                 Readings{throttle({"hw_slowdown", "sw_thermal_slowdown"})}, Readings{throttle({})}});

  // The last scripted values repeat after the sixth tick, so waiting longer changes nothing.
  auto sent = conn.run_until([&](const std::vector<link::WsMessage>& out) {
    // Eight reads go two past the six scripted temperatures, so an event wrongly raised by a
    // repeated value would show up in the list.
    return of_type(out, "worker:gpu_timeline").size() >= 2 && conn.backend->stats_reads() >= 8;
  });
  std::vector<std::string> seen;
  for (const auto& e : of_type(sent, "worker:gpu_event")) {
    EXPECT_EQ(e["gpuIndex"], 0);
    std::string kind = e["kind"];
    if (kind == "temp_band") kind += ":" + e["band"].get<std::string>() + "@" + e["temp"].dump();
    if (kind.starts_with("throttle")) kind += ":" + e["reasons"].dump();
    seen.push_back(kind);
  }
  // Within one tick the throttle event precedes the band event: tick 1 gives throttle_start then
  // hot, tick 3 throttle_end then normal.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(throttle_start:["hw_slowdown","sw_thermal_slowdown"])",
                      "temp_band:hot@85.0",
                      "throttle_end:[]",
                      "temp_band:normal@76.9",
                      "temp_band:critical@95.0",
                      "temp_band:hot@86.9",
                  }));

  auto timelines = of_type(sent, "worker:gpu_timeline");
  ASSERT_GE(timelines.size(), 1u);
  const auto& first = timelines[0]["samples"];
  ASSERT_EQ(first.size(), 3u) << "sent on the third tick with one sample per tick";
  // The NVML bit mask of both reasons: hardware slowdown is 8 and software thermal slowdown is 32.
  EXPECT_EQ(first[0]["throttleBits"], 40);
  EXPECT_EQ(first[0]["temp"], 85.0);
  EXPECT_EQ(first[2]["throttleBits"], 0);
  EXPECT_FALSE(timelines[0].contains("health"));
}

TEST(GpuTimeline, TheSameBackendErrorGivesOneEventAndNoTimelineIsSentWithoutSamples) {
  TimelineConnection conn;
  // Three failing counts with one text give a single gpu_error; the fourth answers 0 GPUs, which
  // clears it and still leaves no samples to send.
  conn.backend->script_count({std::unexpected(std::string("NVML is not loaded")),
                              std::unexpected(std::string("NVML is not loaded")),
                              std::unexpected(std::string("NVML is not loaded")), 0u});
  // The stats go on failing after the count has recovered, and the exact total of two events
  // checks that this raises no new error when there are 0 GPUs.
  conn.backend->script_stats({std::unexpected(std::string("NVML is not loaded"))});

  // Past the sixth tick: two sending ticks, the second one after the recovery.
  auto sent = conn.run_until([&](const std::vector<link::WsMessage>&) { return conn.backend->stats_reads() >= 7; });
  auto events = of_type(sent, "worker:gpu_event");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0]["gpuIndex"].is_null());
  EXPECT_EQ(events[0]["kind"], "gpu_error");
  EXPECT_EQ(events[0]["error"], "NVML is not loaded");
  EXPECT_EQ(events[1]["kind"], "gpu_error_cleared");
  EXPECT_FALSE(events[1].contains("error"));
  EXPECT_TRUE(of_type(sent, "worker:gpu_timeline").empty()) << "nothing to say, nothing sent";
}

}  // namespace
}  // namespace tlvn::telemetry
