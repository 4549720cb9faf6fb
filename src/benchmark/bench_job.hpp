#pragma once
// The job file that tells the bench program what to measure: one compact JSON
// object per run, "bench-job-<resultId>-<ms>.json" directly in the runtime
// directory, keys in this order (the last six only when known):
//   {"baseUrl":"http://<host>:<port>","model","profile","objective": s|null,
//    "pruning": any|null,"maxParallel","gpuIds":[..],"lockedClockMhz"?,
//    "cpuPhysicalCores"?,"pcieMinGen"?,"pcieMinWidth"?,"pcieBandwidthGbps"?,"corpusDir"?}
// The file is created exclusively and without following a link: the runtime
// directory may be shared, and a name planted there must never be written
// through.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "benchmark/bench_events.hpp"
#include "benchmark/bench_payloads.hpp"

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

// Writes the job file; a failure is the run's outcome (category
// "storage.disk", recorded as an error report).
[[nodiscard]] std::expected<std::filesystem::path, BenchOutcome> write_bench_job_file(
    const RunBenchmarkPayload& payload, const BenchRun& run, const BenchJobEngine& engine,
    const BenchHostFacts& facts, const std::optional<std::filesystem::path>& corpus_dir,
    const std::filesystem::path& runtime_dir, std::int64_t unix_millis);

}  // namespace tlvn::benchmark
