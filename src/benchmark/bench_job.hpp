#pragma once
// The job file that tells the bench program what to measure: one compact JSON
// object per run, "bench-job-<resultId>-<ms>.json" directly in the runtime
// directory, keys in this order (the last six only when known):
//   {"baseUrl":"http://<host>:<port>","model","profile","objective": s|null,
//    "pruning": any|null,"maxParallel","gpuIds":[..],"lockedClockMhz"?,
//    "cpuPhysicalCores"?,"pcieMinGen"?,"pcieMinWidth"?,"pcieBandwidthGbps"?,"corpusDir"?}
// The file is created exclusively and without following a link: the runtime
// directory may be shared, and a name planted there must never be written
// through. It is held as the bench program's copy is (held_run_files.hpp)
// until its run has removed it; a worker that starts removes the job files
// of cut runs that nobody holds. A name such a sweep took moves on by one
// millisecond.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "benchmark/bench_events.hpp"
#include "benchmark/bench_payloads.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

// Facts of the node that every job file of a group carries.
struct BenchHostFacts {
  std::optional<std::uint32_t> locked_clock_mhz;
  std::optional<std::uint32_t> cpu_physical_cores;
  std::optional<std::uint32_t> pcie_min_gen;
  std::optional<std::uint32_t> pcie_min_width;
  std::optional<double> pcie_bandwidth_gbps;
};

struct BenchJobEngine {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// The GPU list of a group: the payload's, or index 0 alone.
[[nodiscard]] std::vector<std::int64_t> bench_gpu_list(const RunBenchmarkPayload& payload);

// The job object, serialised compactly.
[[nodiscard]] std::string bench_job_text(const RunBenchmarkPayload& payload, const BenchRun& run,
                                         const BenchJobEngine& engine, const BenchHostFacts& facts,
                                         const std::optional<std::filesystem::path>& corpus_dir);

// A written job file and the lock that keeps it: whoever ends the run
// removes the file before letting go of it.
struct BenchJobFile {
  std::filesystem::path path;
  util::UniqueFd hold;
};

// Writes the job file; a failure is the run's outcome (category
// "storage.disk", recorded as an error report).
[[nodiscard]] std::expected<BenchJobFile, BenchOutcome> write_bench_job_file(
    const RunBenchmarkPayload& payload, const BenchRun& run, const BenchJobEngine& engine, const BenchHostFacts& facts,
    const std::optional<std::filesystem::path>& corpus_dir, const std::filesystem::path& runtime_dir,
    std::int64_t unix_millis);

// Whether `name` is a job file's: "bench-job-<digits>-<digits>.json".
[[nodiscard]] bool is_bench_job_file_name(std::string_view name);

// Removes the job files of earlier runs that nobody holds from the runtime
// directory (not looked into unless private to the node); the paths removed.
std::vector<std::filesystem::path> remove_unheld_bench_job_files(const std::filesystem::path& runtime_dir);

}  // namespace tlvn::benchmark
