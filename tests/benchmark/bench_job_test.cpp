// The job file the bench program reads: keys in order, compact, the optional
// keys absent (not null) when unknown, created without following a link.
#include "benchmark/bench_job.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace tlvn::benchmark {
namespace {

namespace fs = std::filesystem;

RunBenchmarkPayload job_payload() {
  RunBenchmarkPayload p;
  p.model.hf_repo = "org/model";
  p.max_parallel_requests = 16;
  p.runs.push_back(BenchRun{7, 71, "chat_short", std::nullopt, std::nullopt});
  return p;
}

TEST(BenchJob, WritesTheJobInKeyOrderWithTheKnownFactsOnly) {
  struct Case {
    std::string name;
    std::function<void(RunBenchmarkPayload&, BenchRun&, BenchHostFacts&)> change;
    std::optional<fs::path> corpus;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"bare: null objective and pruning, GPU 0, no probe", [](auto&, auto&, auto&) {}, std::nullopt,
       R"({"baseUrl":"http://10.0.0.5:8011","model":"org/model","profile":"chat_short","objective":null,)"
       R"("pruning":null,"maxParallel":16,"gpuIds":[0]})"},
      {"every fact",
       [](RunBenchmarkPayload& p, BenchRun& r, BenchHostFacts& f) {
         p.objective = "throughput";
         p.gpu_ids = std::vector<std::int64_t>{2, 3};
         r.pruning = nlohmann::ordered_json{{"rung", 2}};
         f = BenchHostFacts{1410, 32, 4, 16, 24.5};
       },
       fs::path("/var/lib/tolvane/prompt-corpus/0123456789abcdef"),
       R"({"baseUrl":"http://10.0.0.5:8011","model":"org/model","profile":"chat_short","objective":"throughput",)"
       R"("pruning":{"rung":2},"maxParallel":16,"gpuIds":[2,3],"lockedClockMhz":1410,"cpuPhysicalCores":32,)"
       R"("pcieMinGen":4,"pcieMinWidth":16,"pcieBandwidthGbps":24.5,)"
       R"("corpusDir":"/var/lib/tolvane/prompt-corpus/0123456789abcdef"})"},
      {"cores only: the probe was off", [](auto&, auto&, BenchHostFacts& f) { f.cpu_physical_cores = 8; },
       std::nullopt,
       R"({"baseUrl":"http://10.0.0.5:8011","model":"org/model","profile":"chat_short","objective":null,)"
       R"("pruning":null,"maxParallel":16,"gpuIds":[0],"cpuPhysicalCores":8})"},
  };
  for (const auto& c : cases) {
    auto payload = job_payload();
    auto run = payload.runs.front();
    BenchHostFacts facts;
    c.change(payload, run, facts);
    testing::TempDir dir;
    const auto path =
        write_bench_job_file(payload, run, BenchJobEngine{"10.0.0.5", 8011}, facts, c.corpus, dir.path(), 1234);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(*path, dir / "bench-job-71-1234.json") << c.name;
    EXPECT_EQ(testing::read_text(*path), c.expected) << c.name;
  }
}

TEST(BenchJob, RefusesToWriteThroughALinkPlantedAtItsName) {
  testing::TempDir dir;
  testing::write_text(dir / "victim", "victim");
  std::filesystem::create_symlink(dir / "victim", dir / "bench-job-71-1234.json");
  const auto payload = job_payload();
  const auto path = write_bench_job_file(payload, payload.runs.front(), BenchJobEngine{}, BenchHostFacts{},
                                         std::nullopt, dir.path(), 1234);
  ASSERT_FALSE(path);
  const auto* failed = std::get_if<BenchFailed>(&path.error());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->kind, BenchFailureKind::Infrastructure);
  EXPECT_EQ(failed->error, "cannot write job file: File exists (os error 17)");
  EXPECT_EQ(testing::read_text(dir / "victim"), "victim");
}

}  // namespace
}  // namespace tlvn::benchmark
