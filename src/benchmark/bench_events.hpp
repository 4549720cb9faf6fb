#pragma once
// The outcome of one benchmark run and the two events that report runs:
// worker:benchmark_progress (offered, dropped when the channel is full) and
// worker:benchmark_complete (one per run, sent with the terminal wait).
//
// worker:benchmark_progress payload, keys in order:
//   {"nodeId","benchmarkId","resultId","phase","concurrency": n|null,
//    "engine"?: {"dockerContainerId","apiPort"}}   (engine once the launch answered)
// worker:benchmark_complete payload: "nodeId","benchmarkId","resultId",
//   "durationSeconds","gpuTelemetry"? and then by status:
//   success      "status","metrics",<lifted>,"loadProfile","envWarnings"
//   disqualified "status","failureKind":"recipe","metrics",<lifted>,"loadProfile","error"?
//   dominated    "status","metrics",<lifted>,"loadProfile"
//   failed       "status","failureKind","failureClass"?,"failurePatternId"?,
//                "failureEvidenceLine"?,"error","errorLogs"?
//   oom          "status","failureClass":"oom","failureKind":"recipe","error",
//                "failurePatternId"?,"failureEvidenceLine"?,"errorLogs"?
// The not-run form: "nodeId","benchmarkId","resultId","status":"failed",
//   "failureKind":"infrastructure","notRun":true,"durationSeconds":0.0,"error".
#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "benchmark/bench_payloads.hpp"
#include "engine/failure_patterns.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/commands/module_context.hpp"
#include "link/json_dom.hpp"
#include "telemetry/error_reports.hpp"

namespace tlvn::benchmark {

inline constexpr std::string_view kBenchmarkProgressKind = "worker:benchmark_progress";
inline constexpr std::string_view kBenchmarkCompleteKind = "worker:benchmark_complete";

enum class BenchFailureKind : std::uint8_t { Recipe, Infrastructure, Cancelled };
[[nodiscard]] std::string_view bench_failure_kind_text(BenchFailureKind kind);

// The failure pattern that matched the engine's output.
struct BenchFailureMatch {
  std::string evidence_line;
  std::optional<std::string> pattern_id;
  engine::FailureClass failure_class = engine::FailureClass::Unknown;
  bool operator==(const BenchFailureMatch&) const = default;
};

struct BenchSuccess {
  link::Json columns;
  link::Json metrics;
  std::vector<std::string> env_warnings;
  bool operator==(const BenchSuccess&) const = default;
};
struct BenchDisqualified {
  link::Json columns;
  link::Json metrics;
  std::optional<std::string> reason;
  bool operator==(const BenchDisqualified&) const = default;
};
struct BenchDominated {
  link::Json columns;
  link::Json metrics;
  bool operator==(const BenchDominated&) const = default;
};
struct BenchFailed {
  BenchFailureKind kind = BenchFailureKind::Recipe;
  std::optional<BenchFailureMatch> failure_match;
  std::string error;
  bool operator==(const BenchFailed&) const = default;
};
struct BenchOom {
  std::optional<BenchFailureMatch> failure_match;
  std::string error;
  bool operator==(const BenchOom&) const = default;
};
using BenchOutcome = std::variant<BenchSuccess, BenchDisqualified, BenchDominated, BenchFailed, BenchOom>;

struct BenchEngineEndpoint {
  std::string docker_container_id;
  std::uint16_t api_port = 0;
  bool operator==(const BenchEngineEndpoint&) const = default;
};

using BenchGpuTelemetry = gpu::BenchGpuTelemetry;

// Error type names of infrastructure failures, by where they arise.
inline constexpr std::string_view kBenchEngineLaunchError = "BenchEngineLaunchError";
inline constexpr std::string_view kBenchInfrastructureError = "BenchInfrastructureError";
inline constexpr std::string_view kBenchCorpusError = "BenchCorpusError";
inline constexpr std::string_view kBenchJobFileError = "BenchJobFileError";
inline constexpr std::string_view kBenchArtifactError = "BenchArtifactError";
inline constexpr std::string_view kBenchHarnessError = "BenchHarnessError";

// The columns keys lifted to the top level of the complete event, in order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kBenchLiftedMetricKeys = {{
    {"ttft_ms", "ttftMs"},
    {"tokens_per_sec_single", "tokensPerSecSingle"},
    {"tokens_per_sec_multi", "tokensPerSecMulti"},
    {"ttft_p50_ms", "ttftP50Ms"},
    {"ttft_p99_ms", "ttftP99Ms"},
    {"itl_p50_ms", "itlP50Ms"},
    {"itl_p99_ms", "itlP99Ms"},
    {"e2e_p50_ms", "e2eP50Ms"},
    {"e2e_p99_ms", "e2eP99Ms"},
    {"goodput_rps", "goodputRps"},
    {"goodput_concurrency", "goodputConcurrency"},
    {"slo_version", "sloVersion"},
    {"avg_power_w", "avgPowerW"},
    {"max_power_w", "maxPowerW"},
    {"c_slo_max", "cSloMax"},
    {"kv_capacity", "kvCapacity"},
    {"cv_primary", "cvPrimary"},
    {"error_rate_max", "errorRateMax"},
    {"completion_integrity", "completionIntegrity"},
    {"vram_peak_gb", "vramPeakGb"},
    {"pruned_rung", "prunedRung"},
    {"pruned_bar_metric", "prunedBarMetric"},
    {"pruned_bar_value", "prunedBarValue"},
    {"incumbent_benchmark_id", "incumbentBenchmarkId"},
}};

// Writes the lifted keys of `columns` into `out` (nothing when it is no object).
void lift_bench_metrics(const link::Json& columns, link::Json& out);

// Whole milliseconds of `elapsed`, in seconds, rounded half away from zero to
// two decimals.
[[nodiscard]] double bench_duration_seconds(std::chrono::nanoseconds elapsed);

[[nodiscard]] link::Json benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id,
                                                    std::int64_t result_id, std::string_view phase,
                                                    std::optional<std::uint64_t> concurrency,
                                                    const std::optional<BenchEngineEndpoint>& engine);
// Offers worker:benchmark_progress without waiting; a full channel drops it
// with the warning, a closed one silently.
void send_benchmark_progress(const link::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineEndpoint>& engine);

[[nodiscard]] link::Json benchmark_complete_payload(std::string_view node_id, const BenchOutcome& outcome,
                                                    std::chrono::nanoseconds elapsed,
                                                    const std::optional<std::string>& error_logs, const BenchRun& run,
                                                    const std::optional<BenchGpuTelemetry>& telemetry);
[[nodiscard]] link::Json benchmark_not_run_payload(std::string_view node_id, const BenchRun& run,
                                                   std::string_view reason);

// Queues one message within the terminal wait; when it cannot be queued, logs
// "terminal worker event could not be queued — reconnecting" and wakes the
// connection's reconnect signal. The caller is not told.
[[nodiscard]] boost::asio::awaitable<void> send_bench_terminal_message(std::shared_ptr<const link::ModuleContext> ctx,
                                                                       std::string kind, link::Json payload);
// Builds worker:benchmark_complete and sends it with the terminal send.
[[nodiscard]] boost::asio::awaitable<void> build_benchmark_complete_message(
    std::shared_ptr<const link::ModuleContext> ctx, BenchOutcome outcome, std::chrono::nanoseconds elapsed,
    std::optional<std::string> error_logs, BenchRun run, std::optional<BenchGpuTelemetry> telemetry);
// The not-run form for a run the ended engine session never measured.
[[nodiscard]] boost::asio::awaitable<void> send_benchmark_not_run(std::shared_ptr<const link::ModuleContext> ctx,
                                                                  BenchRun run, std::string reason);

// The message of the error report an infrastructure failure of `category`
// records (`text` is the failure's own text, used for "bench.artifact").
[[nodiscard]] std::string bench_error_report_message(telemetry::ErrorReportKind category, std::string_view text);
// Records the error report, then yields Failed, kind "infrastructure", no
// match, `text` as the error.
[[nodiscard]] BenchOutcome bench_failure_text(telemetry::ErrorReportKind category, std::string_view type_name,
                                              std::string text);
// A launch reply without its container id or port.
[[nodiscard]] BenchOutcome bench_missing_endpoint_outcome();

}  // namespace tlvn::benchmark
