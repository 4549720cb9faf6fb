/*
 * Turns one benchmark run into a JSON job file and clears away such files that ended runs left
 * behind. The writer serialises the payload, run and host facts first, then creates the file,
 * takes its hold, fills it, and returns path and hold together. The sweep lists the folder, picks
 * files by the writer's name pattern and removes those without a holder, so both sides depend on
 * the same name parts and the same hold.
 */
#include "benchmark/bench_job.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "benchmark/bench_files.hpp"
#include "benchmark/held_run_files.hpp"
#include "core/log.hpp"
#include "util/atomic_file.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {

namespace {

const log::Logger kBenchJobLog("bench.job");

constexpr std::string_view kBenchJobPrefix = "bench-job-";
constexpr std::string_view kBenchJobSuffix = ".json";
// A name a starting worker's sweep took moves on by one millisecond, this many times.
constexpr int kJobNameAttempts = 1000;

}  // namespace

std::vector<std::int64_t> bench_gpu_list(const RunBenchmarkPayload& payload) {
  // Only an absent list becomes {0}; a list that is present but empty is passed on empty.
  return payload.gpu_ids.value_or(std::vector<std::int64_t>{0});
}

std::string bench_job_text(const RunBenchmarkPayload& payload, const BenchRun& run, const BenchJobEngine& engine,
                           const BenchHostFacts& facts, const std::optional<std::filesystem::path>& corpus_dir) {
  nlohmann::ordered_json job;
  job["baseUrl"] = fmt::format("http://{}:{}", engine.host.empty() ? "127.0.0.1" : engine.host, engine.port);
  job["model"] = payload.model.hf_repo;
  job["profile"] = run.load_profile;
  // A default ordered_json is null, so objective and pruning keep their keys even when unset,
  // while the host facts below drop theirs.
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
  // Bytes that are not valid UTF-8 become U+FFFD; the default handler would throw from dump
  // instead.
  return job.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<BenchJobFile, BenchOutcome> write_bench_job_file(const RunBenchmarkPayload& payload, const BenchRun& run,
                                                               const BenchJobEngine& engine,
                                                               const BenchHostFacts& facts,
                                                               const std::optional<std::filesystem::path>& corpus_dir,
                                                               const std::filesystem::path& runtime_dir,
                                                               std::int64_t unix_millis) {
  const std::string text = bench_job_text(payload, run, engine, facts, corpus_dir);
  const auto fail = [](const util::IoError& e) {
    return std::unexpected(bench_failure_text(telemetry::ErrorReportKind::StorageDisk, kBenchJobFileError,
                                              "cannot write job file: " + e.display()));
  };
  // Creation and clean-up below go through this descriptor, so they act on one folder even if its
  // path is renamed meanwhile.
  util::UniqueFd dir(::open(runtime_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(util::IoError::last());
  // Run 7 at 1000 ms tries bench-job-7-1000.json, then bench-job-7-1001.json. Only a name lost to
  // a sweep moves on; any other failure, an existing name included, ends the call.
  for (int attempt = 0; attempt < kJobNameAttempts; ++attempt) {
    const std::string name =
        fmt::format("{}{}-{}{}", kBenchJobPrefix, run.result_id, unix_millis + attempt, kBenchJobSuffix);
    util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(util::IoError::last());
    // Held before its first byte, so no worker that starts meanwhile takes
    // it for a leftover of a cut run.
    auto hold = hold_new_run_file(dir.get(), name, fd.get());
    // Two layers: an error means the hold could not be taken, an empty value that the file was
    // lost before it was held.
    if (!hold) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);
      return fail(hold.error());
    }
    if (!*hold) continue;  // a starting worker's sweep took it: the next name
    if (auto written = util::write_all(fd.get(), text); !written) {
      (void)::unlinkat(dir.get(), name.c_str(), 0);
      return fail(written.error());
    }
    return BenchJobFile{runtime_dir / name, std::move(**hold)};
  }
  return fail(util::IoError(std::string("every name is taken")));
}

bool is_bench_job_file_name(std::string_view name) {
  // The prefix has no dot and the suffix starts with one, so they cannot overlap and both cuts
  // below stay in range.
  if (!name.starts_with(kBenchJobPrefix) || !name.ends_with(kBenchJobSuffix)) return false;
  name.remove_prefix(kBenchJobPrefix.size());
  name.remove_suffix(kBenchJobSuffix.size());
  // bench-job-12-1700.json leaves 12-1700, split at index 2 into 12 and 1700. A further dash lands
  // in the second part and fails the digit test, as does an empty part.
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const auto digits = [](std::string_view part) {
    return !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

std::vector<std::filesystem::path> remove_unheld_bench_job_files(const std::filesystem::path& runtime_dir) {
  std::vector<std::filesystem::path> removed;
  // A folder that others may write holds nothing the sweep may take by its name.
  auto dir = open_private_dir(runtime_dir);
  if (!dir) return removed;
  auto names = util::dir_names_at(dir->get());
  if (!names) return removed;
  for (const auto& name : *names) {
    // The name is tested first, so other files in the folder are not offered for removal.
    if (is_bench_job_file_name(name) && remove_run_file_when_unheld(dir->get(), name)) {
      removed.push_back(runtime_dir / name);
      kBenchJobLog.info("removed a bench job file that an ended run left behind",
                        {{"path", (runtime_dir / name).string()}});
    }
  }
  return removed;
}

}  // namespace tlvn::benchmark
