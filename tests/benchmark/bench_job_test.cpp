// The job file the bench program reads: keys in order, compact, the optional
// keys absent (not null) when unknown, created without following a link,
// held until its run lets go of it and swept by the next start once nobody
// holds it.
#include "benchmark/bench_job.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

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
    EXPECT_EQ(path->path, dir / "bench-job-71-1234.json") << c.name;
    EXPECT_EQ(testing::read_text(path->path), c.expected) << c.name;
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

// A run cut by SIGTERM or SIGKILL never removes its job file. The next
// start's sweep takes every job file that nobody holds, and only those: the
// file of a run still going (here this process's, in a handover the other
// process's) stays while it is held, and nothing else of the runtime folder
// goes, whatever its name.
TEST(BenchJob, TheSweepTakesOnlyTheJobFilesThatNobodyHolds) {
  testing::TempDir dir;
  const auto payload = job_payload();
  auto running = write_bench_job_file(payload, payload.runs.front(), BenchJobEngine{}, BenchHostFacts{}, std::nullopt,
                                      dir.path(), 1234);
  ASSERT_TRUE(running);
  const auto cut = dir / "bench-job-71-1000.json";
  testing::write_text(cut, "{}");
  // Held by another process's run, through a descriptor of its own.
  const auto other = dir / "bench-job-72-1000.json";
  testing::write_text(other, "{}");
  util::UniqueFd other_hold(::open(other.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(other_hold.get(), LOCK_EX | LOCK_NB), 0);
  const std::vector<std::string> kept_names{"bench-job-71-1000.json.tmp", "bench-job--1000.json", "bench-job-x-1.json",
                                            "bench-job-7.json", "notes.json"};
  for (const auto& name : kept_names) testing::write_text(dir / name, "{}");
  fs::create_directory(dir / "bench-job-73-1000.json");
  testing::write_text(dir / "victim", "victim");
  fs::create_symlink(dir / "victim", dir / "bench-job-74-1000.json");
  testing::write_text(dir / "bench-job-75-1000.json", "{}");
  ASSERT_EQ(::chown((dir / "bench-job-75-1000.json").c_str(), 1001, 1001), 0);

  EXPECT_EQ(remove_unheld_bench_job_files(dir.path()), std::vector<fs::path>{cut});
  EXPECT_TRUE(fs::exists(running->path));
  EXPECT_TRUE(fs::exists(other));
  for (const auto& name : kept_names) EXPECT_TRUE(fs::exists(dir / name)) << name;
  for (const auto* name : {"bench-job-73-1000.json", "bench-job-74-1000.json", "bench-job-75-1000.json", "victim"})
    EXPECT_TRUE(fs::symlink_status(dir / name).type() != fs::file_type::not_found) << name;

  // Once their runs let go, the next sweep takes them.
  running->hold.reset();
  other_hold.reset();
  EXPECT_EQ(remove_unheld_bench_job_files(dir.path()).size(), 2U);
  EXPECT_FALSE(fs::exists(running->path));
  EXPECT_FALSE(fs::exists(other));
}

// A runtime folder that others may write is not swept by name.
TEST(BenchJob, TheSweepLeavesAFolderThatOthersMayWrite) {
  testing::TempDir dir;
  testing::write_text(dir / "bench-job-71-1000.json", "{}");
  fs::permissions(dir.path(), fs::perms(0777));
  EXPECT_TRUE(remove_unheld_bench_job_files(dir.path()).empty());
  EXPECT_TRUE(fs::exists(dir / "bench-job-71-1000.json"));
}

}  // namespace
}  // namespace tlvn::benchmark
