#include "benchmark/bench_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "util/atomic_file.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

std::vector<std::int64_t> bench_gpu_list(const RunBenchmarkPayload& payload) {
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

std::string bench_job_text(const RunBenchmarkPayload& payload, const BenchRun& run, const BenchJobEngine& engine,
                           const BenchHostFacts& facts, const std::optional<std::filesystem::path>& corpus_dir) {
  nlohmann::ordered_json job;
  job["baseUrl"] = fmt::format("http://{}:{}", engine.host.empty() ? "127.0.0.1" : engine.host, engine.port);
  job["model"] = payload.model.hf_repo;
  job["profile"] = run.load_profile;
  job["objective"] = payload.objective ? nlohmann::ordered_json(*payload.objective) : nlohmann::ordered_json();
  job["pruning"] = run.pruning.value_or(nlohmann::ordered_json());
  job["maxParallel"] = payload.max_parallel_requests;
  job["gpuIds"] = bench_gpu_list(payload);
  if (facts.locked_clock_mhz) job["lockedClockMhz"] = *facts.locked_clock_mhz;
  if (facts.cpu_physical_cores) job["cpuPhysicalCores"] = *facts.cpu_physical_cores;
  if (facts.pcie_min_gen) job["pcieMinGen"] = *facts.pcie_min_gen;
  if (facts.pcie_min_width) job["pcieMinWidth"] = *facts.pcie_min_width;
  if (facts.pcie_bandwidth_gbps) job["pcieBandwidthGbps"] = *facts.pcie_bandwidth_gbps;
  if (corpus_dir) job["corpusDir"] = corpus_dir->string();
  return job.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<std::filesystem::path, BenchOutcome> write_bench_job_file(
    const RunBenchmarkPayload& payload, const BenchRun& run, const BenchJobEngine& engine,
    const BenchHostFacts& facts, const std::optional<std::filesystem::path>& corpus_dir,
    const std::filesystem::path& runtime_dir, std::int64_t unix_millis) {
  const auto path = runtime_dir / fmt::format("bench-job-{}-{}.json", run.result_id, unix_millis);
  const std::string text = bench_job_text(payload, run, engine, facts, corpus_dir);
  const auto fail = [](const util::IoError& e) {
    return std::unexpected(bench_failure_text(telemetry::ErrorReportKind::StorageDisk, kBenchJobFileError,
                                              "cannot write job file: " + e.display()));
  };
  util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(util::IoError::last());
  if (auto written = util::write_all(fd.get(), text); !written) {
    fd.reset();
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return fail(written.error());
  }
  return path;
}

}  // namespace tlvn::benchmark
