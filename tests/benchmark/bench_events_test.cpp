// The two benchmark events: the complete event of every outcome with its keys
// in order, and how both events behave against a full outbound channel.
#include "benchmark/bench_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.hpp"

namespace tlvn::benchmark {
namespace {

using namespace std::chrono_literals;
using link::Json;

const BenchRun kRun{7, 70, "chat", std::nullopt, std::nullopt};
const std::string kHead = R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"durationSeconds":1.23,)";

struct CompleteCase {
  std::string name;
  BenchOutcome outcome;
  std::optional<std::string> error_logs;
  std::string rest;  // the keys after durationSeconds
};

// Compares the dumped text and not parsed objects, so a key that moves fails the test just as a
// missing one does.
TEST(BenchmarkComplete, EveryVariantWritesItsKeysInOrder) {
  // with_id also goes into an out-of-memory case, where failureClass stays oom although the match
  // says EngineArg: there the match adds only the pattern id and the evidence line.
  const BenchFailureMatch with_id{"CUDA error: invalid argument", "bad-arg", engine::FailureClass::EngineArg};
  const BenchFailureMatch without_id{"torch.OutOfMemoryError: out of memory", std::nullopt, engine::FailureClass::Oom};
  // ttft_ms is lifted to the top level as ttftMs; the column named other is not a known one and is
  // dropped.
  const Json columns = {{"ttft_ms", 12}, {"other", 1}};
  // Logs are passed to the success and dominated rows as well, to show that those outcomes do not
  // write errorLogs. Null metrics are written as null, while an absent error or pattern id leaves
  // its key out.
  const std::vector<CompleteCase> cases = {
      {"success", BenchSuccess{columns, {{"m", 1}}, {"w"}}, "logs",
       R"("status":"success","metrics":{"m":1},"ttftMs":12,"loadProfile":"chat","envWarnings":["w"]})"},
      {"disqualified without reason", BenchDisqualified{nullptr, nullptr, std::nullopt}, std::nullopt,
       R"("status":"disqualified","failureKind":"recipe","metrics":null,"loadProfile":"chat"})"},
      {"disqualified with reason", BenchDisqualified{columns, {{"m", 2}}, "too slow"}, std::nullopt,
       R"("status":"disqualified","failureKind":"recipe","metrics":{"m":2},"ttftMs":12,"loadProfile":"chat","error":"too slow"})"},
      {"dominated, columns not an object", BenchDominated{Json::array({1}), {{"m", 3}}}, "logs",
       R"("status":"dominated","metrics":{"m":3},"loadProfile":"chat"})"},
      {"failed without match", BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "no job file"}, std::nullopt,
       R"("status":"failed","failureKind":"infrastructure","error":"no job file"})"},
      {"failed with match and logs", BenchFailed{BenchFailureKind::Recipe, with_id, "engine exited"}, "tail",
       R"("status":"failed","failureKind":"recipe","failureClass":"engine_arg","failurePatternId":"bad-arg","failureEvidenceLine":"CUDA error: invalid argument","error":"engine exited","errorLogs":"tail"})"},
      {"failed, match without pattern id", BenchFailed{BenchFailureKind::Recipe, without_id, "x"}, std::nullopt,
       R"("status":"failed","failureKind":"recipe","failureClass":"oom","failureEvidenceLine":"torch.OutOfMemoryError: out of memory","error":"x"})"},
      {"cancelled", BenchFailed{BenchFailureKind::Cancelled, std::nullopt, "Benchmark cancelled"}, "tail",
       R"("status":"failed","failureKind":"cancelled","error":"Benchmark cancelled","errorLogs":"tail"})"},
      {"oom without match", BenchOom{std::nullopt, "killed"}, std::nullopt,
       R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"killed"})"},
      {"oom with match and logs", BenchOom{with_id, "killed"}, "tail",
       R"("status":"oom","failureClass":"oom","failureKind":"recipe","error":"killed","failurePatternId":"bad-arg","failureEvidenceLine":"CUDA error: invalid argument","errorLogs":"tail"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(benchmark_complete_payload("node-1", c.outcome, 1234ms, c.error_logs, kRun, std::nullopt).dump(),
              kHead + c.rest);
  }

  // The locked memory clock is left unset and is written as null, not omitted. Without telemetry,
  // as in the cases above, the whole gpuTelemetry object is absent.
  BenchGpuTelemetry telemetry;
  telemetry.driver_version = "550.54";
  telemetry.power_limit_w = 300;
  telemetry.power_max_limit_w = 350.5;
  telemetry.sm_clock_locked_mhz = 1400;
  telemetry.sm_clock_max_mhz = 2100;
  EXPECT_EQ(
      benchmark_complete_payload("node-1", BenchOom{std::nullopt, "e"}, 1234ms, std::nullopt, kRun, telemetry).dump(),
      kHead +
          R"("gpuTelemetry":{"driverVersion":"550.54","powerLimitW":300.0,"powerMaxLimitW":350.5,"smClockLockedMhz":1400,"smClockMaxMhz":2100,"memClockLockedMhz":null,"nvlinkPresent":false},"status":"oom","failureClass":"oom","failureKind":"recipe","error":"e"})");

  // A profile that never started still gets a result: zero duration, notRun set, and the given
  // reason appended to a fixed text.
  EXPECT_EQ(
      benchmark_not_run_payload("node-1", kRun, "the engine container is gone").dump(),
      R"({"nodeId":"node-1","benchmarkId":7,"resultId":70,"status":"failed","failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,"error":"engine session ended before this profile ran: the engine container is gone"})");
}

TEST(BenchmarkComplete, LiftsOnlyPresentKeysWithTheirTypes) {
  // A column that is present with the wrong type becomes null, as with the text in cv_primary and
  // the true in pruned_bar_metric; a listed column that is absent gets no key.
  const Json columns = {{"cv_primary", "x"},  {"slo_version", "beta"},     {"ttft_ms", 12},
                        {"kv_capacity", 1.5}, {"pruned_bar_metric", true}, {"unlisted", 3}};
  Json out = Json::object();
  lift_bench_metrics(columns, out);
  // Table order, not the order of the columns.
  EXPECT_EQ(out.dump(),
            R"({"ttftMs":12,"sloVersion":"beta","kvCapacity":1.5,"cvPrimary":null,"prunedBarMetric":null})");
  Json untouched = Json::object();
  lift_bench_metrics(Json("text"), untouched);
  EXPECT_TRUE(untouched.empty());
  // slo_version is expected to be text, so here the number is the wrong type.
  Json wrong_slo = Json::object();
  lift_bench_metrics({{"slo_version", 2}}, wrong_slo);
  EXPECT_EQ(wrong_slo.dump(), R"({"sloVersion":null})");
}

TEST(BenchmarkComplete, DurationIsWholeMillisecondsRoundedToHundredths) {
  // Time is first cut to whole milliseconds, so 999999 ns counts as 0. Halves then round up: 12345
  // ms is 1234.5 hundredths and gives 12.35, 5 ms is 0.5 and gives 0.01, 4 ms is 0.4 and gives 0.
  const std::pair<std::chrono::nanoseconds, double> cases[] = {
      {12345ms, 12.35}, {1234ms, 1.23}, {5ms, 0.01}, {4ms, 0.0}, {999999ns, 0.0}, {0ns, 0.0}, {90s, 90.0}};
  for (const auto& [elapsed, seconds] : cases) EXPECT_EQ(bench_duration_seconds(elapsed), seconds) << elapsed.count();
  EXPECT_EQ(Json(bench_duration_seconds(12345ms)).dump(), "12.35");
}

TEST(BenchmarkEvents, FullChannelDropsProgressAndTimesOutTheCompleteEventOnce) {
  testing::LogCapture logs;
  boost::asio::io_context io;
  constexpr auto kWait = 300ms;  // the terminal wait (2 s in production)
  // Room for one message only, so the filler sent below fills the channel; nothing is received
  // until the end, which keeps it full for both events.
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor(), 1, kWait);
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender);
  ASSERT_TRUE(ctx->outbound.emit_event(link::outbound_message("worker:filler", Json::object())));

  const auto before_progress = std::chrono::steady_clock::now();
  send_benchmark_progress(*ctx, 7, 70, "launching", std::nullopt, std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before_progress, kWait);
  EXPECT_EQ(logs.count("outbound WS channel full \u2014 dropping event"), 1u) << logs.all();
  EXPECT_EQ(logs.count("worker:benchmark_progress"), 1u) << logs.all();

  // Taken before io.run(), since the spawned coroutine makes no progress until then.
  const auto before = std::chrono::steady_clock::now();
  auto done = boost::asio::co_spawn(
      io, build_benchmark_complete_message(ctx, BenchOom{std::nullopt, "e"}, 1s, std::nullopt, kRun, std::nullopt),
      boost::asio::use_future);
  // Returns once the coroutine has given up waiting, so done.get() does not block; it would
  // rethrow an exception from the coroutine.
  io.run();
  done.get();
  EXPECT_GE(std::chrono::steady_clock::now() - before, kWait);
  EXPECT_EQ(logs.count("terminal worker event could not be queued \u2014 reconnecting"), 1u) << logs.all();
  EXPECT_EQ(logs.matching("terminal worker event").at(0).find("worker:benchmark_complete") != std::string::npos, true);
  // The timeout leaves exactly one reconnect request: the first call takes it, the second finds
  // none.
  EXPECT_TRUE(ctx->reconnect->try_consume());
  EXPECT_FALSE(ctx->reconnect->try_consume());
  // Only the filler is queued.
  EXPECT_EQ(receiver.try_receive()->type, "worker:filler");
  EXPECT_FALSE(receiver.try_receive());
}

TEST(BenchmarkEvents, ProgressKeysAndTheEngineOnceKnown) {
  // An unknown concurrency is written as null, but an unknown engine leaves its key out.
  EXPECT_EQ(benchmark_progress_payload("n", 7, 70, "launching", std::nullopt, std::nullopt).dump(),
            R"({"nodeId":"n","benchmarkId":7,"resultId":70,"phase":"launching","concurrency":null})");
  EXPECT_EQ(
      benchmark_progress_payload("n", 7, 70, "point", 16, BenchEngineEndpoint{"c0ffee", 8001}).dump(),
      R"({"nodeId":"n","benchmarkId":7,"resultId":70,"phase":"point","concurrency":16,"engine":{"dockerContainerId":"c0ffee","apiPort":8001}})");
}

TEST(BenchFailureText, RecordsOneReportWithTheCategorysMessage) {
  struct Case {
    telemetry::ErrorReportKind category;
    std::string_view type;
    std::string message;
  };
  using K = telemetry::ErrorReportKind;
  // The reported message is a fixed text per category, apart from BenchArtifact, which reports the
  // failure text itself. The returned outcome keeps the original text in every row.
  const Case cases[] = {
      {K::Docker, kBenchInfrastructureError, "Tolvane could not access Docker for a benchmark"},
      {K::EngineLaunch, kBenchEngineLaunchError, "Tolvane could not launch the benchmark workload"},
      {K::BenchArtifact, kBenchArtifactError, "the failure text 3"},
      {K::ModelTransfer, kBenchCorpusError, "Tolvane could not stage the benchmark model"},
      {K::StorageDisk, kBenchJobFileError, "Tolvane could not prepare local benchmark storage"},
      {K::StorageOrigin, kBenchInfrastructureError, "Tolvane could not prepare benchmark infrastructure"},
  };
  // The store is global, so reports left by earlier tests are taken out first; otherwise the count
  // and the indexes below could be off.
  auto& store = telemetry::global_error_reports();
  (void)store.take_all();
  for (const auto& c : cases) {
    const auto outcome = bench_failure_text(c.category, c.type, "the failure text 3");
    EXPECT_EQ(outcome, BenchOutcome(BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "the failure text 3"}));
  }
  // Also records a report, under the category and type of the launch row, so it raises that
  // entry's occurrences to 2 and adds no new entry.
  EXPECT_EQ(bench_missing_endpoint_outcome(),
            BenchOutcome(BenchFailed{BenchFailureKind::Infrastructure, std::nullopt,
                                     "engine launch returned no container id / port"}));
  auto drained = store.take_all();
  ASSERT_TRUE(drained);
  ASSERT_EQ(drained->entries.size(), std::size(cases));  // the missing endpoint merged with the launch one
  // Entries come back in the order they were first recorded, so one index serves for both lists.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(drained->entries[i].kind, cases[i].category);
    EXPECT_EQ(drained->entries[i].name, cases[i].type);
    EXPECT_EQ(drained->entries[i].message, cases[i].message);
  }
  EXPECT_EQ(drained->entries[1].occurrences, 2u);
}

}  // namespace
}  // namespace tlvn::benchmark
