#pragma once
// What ends a run: the cancelled outcome, the outcome the bench program's
// result gives (with the PCIe errors that appeared during the run), the tail
// of the engine's log attached to failures, the classification of engine
// output by the engine's failure patterns, and the outcome of a refused
// engine launch.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "benchmark/bench_events.hpp"
#include "docker/docker_client.hpp"
#include "engine/failure_patterns.hpp"
#include "gpu/gpu_backend.hpp"
#include "gpu/pcie_aer.hpp"
#include "link/commands/module.hpp"

namespace tlvn::benchmark {

inline constexpr std::string_view kBenchCancelledText = "Benchmark cancelled";
// The engine log tail: this many lines asked of Docker, this many bytes kept.
inline constexpr std::string_view kBenchLogTailLines = "200";
inline constexpr std::size_t kBenchErrorLogsBytes = 4096;
// The worker's own out-of-memory expression, tried after the engine's patterns.
inline constexpr std::string_view kBuiltinOomExpression = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

// Failed, kind "cancelled", no match; records no error report.
[[nodiscard]] BenchOutcome bench_cancelled_outcome();

// PCIe AER counters summed over the run group's GPUs; a counter is absent
// when no GPU had it readable.
struct AerTotals {
  std::optional<std::uint32_t> correctable;
  std::optional<std::uint32_t> nonfatal;
  std::optional<std::uint32_t> fatal;
  bool operator==(const AerTotals&) const = default;
};
// None when no counter of any GPU could be read. An empty GPU list counts
// every GPU of the inventory.
[[nodiscard]] std::optional<AerTotals> read_aer_totals(const gpu::GpuBackend& backend,
                                                       const std::vector<std::int64_t>& gpu_ids,
                                                       const std::filesystem::path& sysfs_root = gpu::kSysfsPciDevices);

// Success, Disqualified or Dominated from the program's "result" object.
[[nodiscard]] BenchOutcome outcome_from_bench_result(const link::Json& result, const std::optional<AerTotals>& before,
                                                     const std::optional<AerTotals>& after);

// The first usable engine pattern that matches `text`, else the built-in
// out-of-memory expression, else none.
[[nodiscard]] std::optional<BenchFailureMatch> classify_engine_failure(
    std::string_view text, const std::vector<engine::FailurePattern>& patterns);

// The last kBenchErrorLogsBytes of `text`, starting at a character boundary.
[[nodiscard]] std::string bench_error_logs_tail(std::string_view text);

struct FinishedOutcome {
  BenchOutcome outcome;
  std::optional<std::string> error_logs;
};
// For a Failed or Oom outcome: the engine's log tail as the error logs, and a
// recipe failure without a match classified by it. Without Docker, or with
// an empty log, there are no error logs.
[[nodiscard]] boost::asio::awaitable<FinishedOutcome> finish_bench_outcome(
    BenchOutcome outcome, std::string container_id, std::vector<engine::FailurePattern> patterns);
[[nodiscard]] boost::asio::awaitable<FinishedOutcome> finish_bench_outcome(
    BenchOutcome outcome, std::string container_id, std::vector<engine::FailurePattern> patterns,
    std::expected<docker::DockerClient, std::string> docker);

// Both outputs of the container, its last 200 lines, as text; empty on any failure.
[[nodiscard]] boost::asio::awaitable<std::string> read_engine_log_text(docker::DockerClient docker,
                                                                       std::string container_id);
// finish_bench_outcome with the engine's log text already read (empty: none).
[[nodiscard]] FinishedOutcome finish_bench_outcome_with_logs(BenchOutcome outcome, std::string_view log_text,
                                                             const std::vector<engine::FailurePattern>& patterns);

// Plain launch errors that are faults of the node (Docker unreachable, no
// host port, the process runtime without its command): Failed
// "infrastructure" with a report, never blamed on the recipe.
inline constexpr std::string_view kLaunchDockerUnavailablePrefix = "docker socket unavailable: ";
inline constexpr std::string_view kLaunchNoFreePortText = "no free host port available";
inline constexpr std::string_view kLaunchPortConflictText = "host port conflict";
inline constexpr std::string_view kLaunchNoProcessCommandText =
    "TLVN_PROCESS_ENGINE_COMMAND is required for process runtime";

// The outcome of a failed cmd:launch_recipe, by the error's form.
[[nodiscard]] BenchOutcome bench_outcome_from_launch_error(const link::ModuleError& error,
                                                           const std::vector<engine::FailurePattern>& patterns);

}  // namespace tlvn::benchmark
