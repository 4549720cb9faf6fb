// How a run ends: launch errors by their form, PCIe errors around a run, the
// program's result, failure classification and the engine's log tail read
// from a real Docker engine.
#include "benchmark/bench_result.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "docker_engine/real_docker_engine.hpp"
#include "fake_gpu_backend/recording_gpu_backend.hpp"
#include "support/test_support.hpp"

namespace tlvn::benchmark {
namespace {

using namespace std::chrono_literals;
using engine::FailureClass;
using engine::FailurePattern;
using link::Json;
using link::ModuleError;
using K = telemetry::ErrorReportKind;

// Checks how the end of a benchmark run is turned into an outcome. Launch errors and engine output
// are matched against failure patterns, and the program's JSON result is combined with PCIe error
// totals read before and after the run. The last step adds a log tail to failures and may
// reclassify them from it. Most tests call these functions on plain values, with a temporary
// folder in place of sysfs; the last one needs a real Docker engine. Launch errors also write to a
// process-wide report store, which has to be emptied before each case.
template <class T>
T run_task(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // The coroutine has finished by the time run() returns, so get() does not block; it returns the
  // value or rethrows what the coroutine threw.
  return done.get();
}

// Order matters, as the first usable pattern wins. The two unusable entries come first so that a
// failure to skip them shows: "Bad-Id" would otherwise claim any text containing "weights" ahead
// of "load.fail".
const std::vector<FailurePattern> kPatterns = {
    {"Bad-Id", FailureClass::ModelLoad, "weights"},    // an upper-case id never takes part
    {"broken", FailureClass::ModelLoad, "(unclosed"},  // nor a pattern that does not compile
    {"load.fail", FailureClass::ModelLoad, "cannot load (weights|model)"},
    {"arg", FailureClass::EngineArg, "unrecognized arguments"},
};

struct LaunchCase {
  std::string name;
  ModuleError error;
  BenchOutcome outcome;
  // Empty means that the store must stay empty for this case.
  std::optional<std::pair<K, std::string_view>> report;  // category and error type
};

TEST(BenchOutcomeFromLaunchError, EachFormOfTheError) {
  // Infrastructure failures each leave one report, while recipe failures and out-of-memory leave
  // none. For a plain error the text decides: in "engine exited\nError: cannot load model shard
  // 3\n" the second line matches "load.fail" and becomes the evidence, with the whole text kept as
  // the message. An error that carries a category, such as "disk full" with StorageDisk, is an
  // infrastructure failure reported under that category.
  const std::vector<LaunchCase> cases = {
      {"capability unavailable", ModuleError::capability_unavailable("docker is not running"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "docker is not running"},
       std::pair{K::EngineLaunch, kBenchEngineLaunchError}},
      {"bad payload", ModuleError::bad_payload("gpuIds must not be empty"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "gpuIds must not be empty"},
       std::pair{K::EngineLaunch, kBenchEngineLaunchError}},
      {"plain, engine pattern", ModuleError::other("engine exited\nError: cannot load model shard 3\n"),
       BenchFailed{BenchFailureKind::Recipe,
                   BenchFailureMatch{"Error: cannot load model shard 3", "load.fail", FailureClass::ModelLoad},
                   "engine exited\nError: cannot load model shard 3\n"},
       std::nullopt},
      {"plain, built-in out of memory", ModuleError::other("torch: CUDA out of memory. Tried 2 GiB"),
       BenchOom{BenchFailureMatch{"torch: CUDA out of memory. Tried 2 GiB", std::nullopt, FailureClass::Oom},
                "torch: CUDA out of memory. Tried 2 GiB"},
       std::nullopt},
      {"plain, no match", ModuleError::other("engine exited during startup"),
       BenchFailed{BenchFailureKind::Recipe, std::nullopt, "engine exited during startup"}, std::nullopt},
      {"node fault: Docker unreachable", ModuleError::other("docker socket unavailable: Socket not found: /x"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "docker socket unavailable: Socket not found: /x"},
       std::pair{K::Docker, kBenchInfrastructureError}},
      {"node fault: no free port", ModuleError::other("no free host port available"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "no free host port available"},
       std::pair{K::EngineLaunch, kBenchEngineLaunchError}},
      {"node fault: port conflict", ModuleError::other("host port conflict"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "host port conflict"},
       std::pair{K::EngineLaunch, kBenchEngineLaunchError}},
      {"node fault: no process command",
       ModuleError::other("TLVN_PROCESS_ENGINE_COMMAND is required for process runtime"),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt,
                   "TLVN_PROCESS_ENGINE_COMMAND is required for process runtime"},
       std::pair{K::EngineLaunch, kBenchEngineLaunchError}},
      {"with a category", ModuleError::other_with_class("disk full", static_cast<std::uint8_t>(K::StorageDisk)),
       BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, "disk full"},
       std::pair{K::StorageDisk, kBenchInfrastructureError}},
  };
  auto& store = telemetry::global_error_reports();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)store.take_all();
    // Besides returning the outcome this call files the report, so the store is read only
    // afterwards.
    EXPECT_EQ(bench_outcome_from_launch_error(c.error, kPatterns), c.outcome);
    auto reports = store.take_all();
    if (!c.report) {
      EXPECT_FALSE(reports);
      continue;
    }
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->entries.size(), 1u);
    EXPECT_EQ(reports->entries[0].kind, c.report->first);
    EXPECT_EQ(reports->entries[0].name, c.report->second);
    // The message is compared with the helper's result for the same kind and text, so this checks
    // that the helper is applied, not its wording.
    EXPECT_EQ(reports->entries[0].message, bench_error_report_message(c.report->first, c.error.text()));
  }
}

TEST(ClassifyEngineFailure, FirstUsablePatternThenTheBuiltInExpression) {
  // The evidence is the matching line alone, with the spaces at both of its ends removed.
  EXPECT_EQ(classify_engine_failure("x\n  main: unrecognized arguments: --foo  \ny", kPatterns),
            (BenchFailureMatch{"main: unrecognized arguments: --foo", "arg", FailureClass::EngineArg}));
  // The engine's own patterns win over the built-in expression.
  EXPECT_EQ(classify_engine_failure("OOM while trying to load weights: cannot load weights", kPatterns)->pattern_id,
            "load.fail");
  // No patterns are passed, so only the built-in expression can match. The samples also show that
  // it ignores letter case.
  for (const std::string oom : {"OOM", "Out Of GPU Memory", "ran out of memory"}) {
    const auto match = classify_engine_failure("a\n" + oom + " here\n", {});
    ASSERT_TRUE(match) << oom;
    EXPECT_EQ(match->failure_class, FailureClass::Oom);
    // A match without a pattern id is how a caller recognises the built-in expression.
    EXPECT_FALSE(match->pattern_id);
    EXPECT_EQ(match->evidence_line, oom + " here");
  }
  // Near misses: "bloom" has "oom" inside a word, "memoryless" runs on past "memory", "weights"
  // fits only the skipped upper-case id, and the last text is empty.
  for (const std::string no : {"bloom filter", "out of memoryless", "weights", ""})
    EXPECT_FALSE(classify_engine_failure(no, kPatterns)) << no;
}

// A sysfs PCI devices folder and the inventory of two GPUs in it.
struct AerBed {
  testing::TempDir dir;
  std::shared_ptr<testing::RecordingGpuBackend> backend = std::make_shared<testing::RecordingGpuBackend>();
  AerBed() {
    gpu::GpuInventoryEntry a;
    a.index = 0;
    // The inventory writes the PCI domain with eight digits and the device folders below use four,
    // so 00000000:01:00.0 has to be found as 0000:01:00.0.
    a.pci_bus_id = "00000000:01:00.0";
    gpu::GpuInventoryEntry b;
    b.index = 1;
    b.pci_bus_id = "00000000:02:00.0";
    backend->set_inventory(std::vector<gpu::GpuInventoryEntry>{a, b});
  }
  // Writes one device's counter files, replacing earlier values. A `fatal` of nullopt writes no
  // such file, which stands for a counter that cannot be read.
  void counters(const std::string& address, std::uint64_t correctable, std::uint64_t nonfatal,
                std::optional<std::uint64_t> fatal) {
    const auto d = dir.path() / address;
    std::filesystem::create_directories(d);
    testing::write_text(d / "aer_dev_correctable", "RxErr " + std::to_string(correctable) + "\nBadTLP 0\n");
    // The count is on the second line here and on the first in the other files, so a reader has to
    // look past the first line.
    testing::write_text(d / "aer_dev_nonfatal", "Undefined 0\nDLP " + std::to_string(nonfatal) + "\n");
    if (fatal) testing::write_text(d / "aer_dev_fatal", "Undefined " + std::to_string(*fatal) + "\n");
  }
};

TEST(AerTotalsAroundARun, NewNonFatalErrorsWarnCorrectableOnesDoNot) {
  AerBed bed;
  EXPECT_FALSE(read_aer_totals(*bed.backend, {}, bed.dir.path()));  // no device folder: nothing readable
  bed.counters("0000:01:00.0", 1, 3, 0);
  const auto before = read_aer_totals(*bed.backend, {0}, bed.dir.path());
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, (AerTotals{1, 3, 0}));

  // Non-fatal errors go from 3 to 5, which gives the 2 new errors expected below. The rise from 1
  // to 9 correctable ones must not add to that.
  bed.counters("0000:01:00.0", 9, 5, 0);
  const auto after = read_aer_totals(*bed.backend, {0}, bed.dir.path());
  // The number among the warnings is there to be dropped, as only strings are kept, and the
  // existing `k` has to survive the merge.
  const Json result = {{"status", "ok"},
                       {"columns", {{"ttft_ms", 3}}},
                       {"metrics", {{"env_quality", {{"k", 1}}}}},
                       {"env_warnings", {"thermal", 5}}};
  const auto outcome = std::get<BenchSuccess>(outcome_from_bench_result(result, before, after));
  EXPECT_EQ(outcome.env_warnings, (std::vector<std::string>{"thermal", "pcie_errors"}));
  EXPECT_EQ(
      outcome.metrics.dump(),
      R"({"env_quality":{"k":1,"pcie_errors":{"correctable":9,"nonfatal":5,"fatal":0},"pcie_new_errors":2},"env_warnings":["thermal","pcie_errors"]})");

  // Correctable errors alone: a count of 0, no warning.
  bed.counters("0000:01:00.0", 50, 5, 0);
  const auto later = read_aer_totals(*bed.backend, {0}, bed.dir.path());
  // `after` now serves as the starting point. Non-fatal errors stay at 5, and the empty warning
  // list is still written into the metrics.
  const auto quiet = std::get<BenchSuccess>(outcome_from_bench_result({{"metrics", Json::object()}}, after, later));
  EXPECT_TRUE(quiet.env_warnings.empty());
  EXPECT_EQ(
      quiet.metrics.dump(),
      R"({"env_warnings":[],"env_quality":{"pcie_errors":{"correctable":50,"nonfatal":5,"fatal":0},"pcie_new_errors":0}})");
}

TEST(AerTotalsAroundARun, SumsTheListedGpusSaturatingAndClamped) {
  AerBed bed;
  // Each count fits 32 bits but their sum, 6,000,000,000, does not, so the total stops at
  // 4,294,967,295. The missing fatal files leave that total empty instead of 0.
  bed.counters("0000:01:00.0", 3'000'000'000, 1, std::nullopt);
  bed.counters("0000:02:00.0", 3'000'000'000, 2, std::nullopt);
  // An empty index list selects the whole inventory.
  EXPECT_EQ(read_aer_totals(*bed.backend, {}, bed.dir.path()), (AerTotals{4'294'967'295u, 3, std::nullopt}));
  EXPECT_EQ(read_aer_totals(*bed.backend, {1}, bed.dir.path()), (AerTotals{3'000'000'000u, 2, std::nullopt}));
  // An index the inventory does not have yields no totals at all, not zeros.
  EXPECT_FALSE(read_aer_totals(*bed.backend, {5}, bed.dir.path()));
}

TEST(OutcomeFromBenchResult, StatusAndMetricsShapes) {
  // An unknown status, or one that is not a string, counts as success, and so does a missing one.
  for (const Json& status : {Json("ok"), Json("whatever"), Json(3)}) {
    EXPECT_TRUE(std::holds_alternative<BenchSuccess>(outcome_from_bench_result({{"status", status}}, {}, {})));
  }
  EXPECT_TRUE(std::holds_alternative<BenchSuccess>(outcome_from_bench_result(Json::object(), {}, {})));
  // Absent columns and metrics come out as JSON null, and an absent reason as an empty optional.
  EXPECT_EQ(outcome_from_bench_result({{"status", "disqualified"}, {"columns", {{"a", 1}}}}, {}, {}),
            BenchOutcome(BenchDisqualified{{{"a", 1}}, nullptr, std::nullopt}));
  EXPECT_EQ(outcome_from_bench_result({{"status", "disqualified"}, {"disqualified_reason", "slow"}}, {}, {}),
            BenchOutcome(BenchDisqualified{nullptr, nullptr, "slow"}));
  EXPECT_EQ(outcome_from_bench_result({{"status", "dominated"}, {"metrics", {1}}}, {}, {}),
            BenchOutcome(BenchDominated{nullptr, {1}}));
  // An array of metrics is left alone; the warnings still travel.
  const AerTotals before{0, 0, 0};
  const AerTotals after{0, 1, 0};
  const auto array = std::get<BenchSuccess>(outcome_from_bench_result({{"metrics", {1, 2}}}, before, after));
  EXPECT_EQ(array.metrics.dump(), "[1,2]");
  EXPECT_EQ(array.env_warnings, (std::vector<std::string>{"pcie_errors"}));
  // A present env_quality that is no object is kept as it is.
  const auto odd = std::get<BenchSuccess>(outcome_from_bench_result({{"metrics", {{"env_quality", 4}}}}, {}, after));
  // Without totals from before the run there is nothing to compare, so no warning is raised
  // although `after` holds a non-fatal error.
  EXPECT_EQ(odd.metrics.dump(), R"({"env_quality":4,"env_warnings":[]})");
}

TEST(BenchErrorLogsTail, KeepsTheLastBytesFromACharacterBoundary) {
  EXPECT_EQ(bench_error_logs_tail("short"), "short");
  // These four bytes put every character at an even offset. With 4200 bytes of characters and the
  // final "!" the text has 4205 bytes, so 4096 from the end is offset 109, the second byte of a
  // character. The tail starts at 110 and is 4095 bytes long.
  std::string text = "head";
  for (int i = 0; i < 2100; ++i) text += "\xc3\xa9";  // 2-byte characters
  text += "!";
  // 4096 bytes back from the end falls inside a character: the tail starts at the next one.
  const auto tail = bench_error_logs_tail(text);
  EXPECT_EQ(tail.size(), 4095u);
  EXPECT_EQ(tail.substr(0, 2), "\xc3\xa9");
  EXPECT_TRUE(tail.ends_with("\xc3\xa9!"));
}

TEST(FinishBenchOutcome, EngineLogTailFromARealEngine) {
  testing::TempDir dir;
  auto started = testing::RealDockerEngine::start(dir.path());
  if (!started) GTEST_SKIP() << started.error();
  auto& engine = **started;
  ASSERT_TRUE(engine.import_busybox_image().has_value());
  // 250 short lines, then (once they are surely in the log) the engine's
  // out-of-memory line on standard error.
  const auto ran =
      engine.docker({"run", "--name", "engine-oom", std::string(testing::RealDockerEngine::kBusyboxImage), "sh", "-c",
                     "i=1; while [ $i -le 250 ]; do printf 'l%03d\\n' $i; i=$((i+1)); done; sleep 1; "
                     "echo 'RuntimeError: CUDA out of memory. Tried to allocate 2 GiB' >&2"});
  // The container runs in the foreground, so this is the script's own exit code. It is 0: the
  // out-of-memory error exists only in the log text.
  ASSERT_EQ(ran.exit_code, 0) << ran.err;
  // The engine copies the container's two streams into its log on its own time.
  ASSERT_TRUE(testing::eventually(
      [&] {
        // `docker logs` keeps the container's streams apart, so the line written to standard error
        // is looked for in `err`.
        return engine.docker({"logs", "engine-oom"}).err.find("Tried to allocate") != std::string::npos;
      },
      30s));
  docker::DockerClientSettings settings;
  settings.socket_path = engine.proxy_socket();
  // Makes a new connection for each call below.
  auto docker = [&] { return docker::connect_docker(settings); };

  // A recipe failure: the tail of the last 200 lines, and the built-in expression makes it Oom.
  auto oom = run_task(finish_bench_outcome(BenchFailed{BenchFailureKind::Recipe, std::nullopt, "engine exited"},
                                           "engine-oom", kPatterns, docker()));
  ASSERT_TRUE(oom.error_logs);
  // The log has 250 numbered lines and the error line, 251 in all. The last 200 start at the 52nd,
  // and at about 1 KB they stay under the 4096-byte limit.
  EXPECT_TRUE(oom.error_logs->starts_with("l052\n")) << oom.error_logs->substr(0, 20);
  EXPECT_TRUE(oom.error_logs->ends_with("Tried to allocate 2 GiB\n"));
  // The log changes the kind of outcome and supplies the evidence, but the original message
  // "engine exited" is kept.
  EXPECT_EQ(oom.outcome,
            BenchOutcome(BenchOom{BenchFailureMatch{"RuntimeError: CUDA out of memory. Tried to allocate 2 GiB",
                                                    std::nullopt, FailureClass::Oom},
                                  "engine exited"}));

  // A cancelled run and an infrastructure failure get the tail, unclassified.
  for (const auto kind : {BenchFailureKind::Cancelled, BenchFailureKind::Infrastructure}) {
    const BenchOutcome failed = BenchFailed{kind, std::nullopt, "e"};
    auto finished = run_task(finish_bench_outcome(failed, "engine-oom", kPatterns, docker()));
    // The same log holds an out-of-memory line, so an unchanged outcome shows that only recipe
    // failures are reclassified.
    EXPECT_EQ(finished.outcome, failed);
    EXPECT_TRUE(finished.error_logs);
  }
  // A measured run gets no logs; nor does anything when Docker cannot be reached or the container is unknown.
  auto success = run_task(finish_bench_outcome(BenchSuccess{}, "engine-oom", kPatterns, docker()));
  EXPECT_FALSE(success.error_logs);
  const BenchOutcome recipe = BenchFailed{BenchFailureKind::Recipe, std::nullopt, "e"};
  // A failed connection is passed in as a value. It costs the run its logs but must leave the
  // outcome as it was.
  auto unreachable = run_task(finish_bench_outcome(recipe, "engine-oom", kPatterns, std::unexpected("no docker")));
  EXPECT_FALSE(unreachable.error_logs);
  EXPECT_EQ(unreachable.outcome, recipe);
  auto unknown = run_task(finish_bench_outcome(recipe, "no-such-container", kPatterns, docker()));
  EXPECT_FALSE(unknown.error_logs);
  EXPECT_EQ(unknown.outcome, recipe);
  (void)engine.docker({"rm", "-f", "engine-oom"});
}

}  // namespace
}  // namespace tlvn::benchmark
