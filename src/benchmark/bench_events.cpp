/*
 * Turns the outcome of a benchmark run into the JSON events the controller receives, and sends
 * them. Progress events are offered through emit_event and the result is ignored, while complete
 * and not-run events share send_bench_terminal_message, which waits for the send and signals a
 * reconnect when it fails. benchmark_complete_payload picks the keys by the alternative held in
 * the outcome, using small writers for the parts several statuses share. bench_failure_text
 * records an error report and returns the infrastructure failure as an outcome to send.
 */
#include "benchmark/bench_events.hpp"

#include <cmath>

#include "link/session/ws_message.hpp"

namespace tlvn::benchmark {

namespace {

using link::Json;

// Indexed by the value of BenchFailureKind, so the order must follow the enum: Infrastructure is 1
// and gives "infrastructure". A kind added there needs its text here, or the lookup reads past the
// end.
constexpr std::string_view kFailureKindTexts[] = {"recipe", "infrastructure", "cancelled"};

Json endpoint_json(const BenchEngineEndpoint& engine) {
  Json out = Json::object();
  out["dockerContainerId"] = engine.docker_container_id;
  out["apiPort"] = engine.api_port;
  return out;
}

Json telemetry_json(const BenchGpuTelemetry& t) {
  Json out = Json::object();
  out["driverVersion"] = t.driver_version;
  out["powerLimitW"] = t.power_limit_w;
  out["powerMaxLimitW"] = t.power_max_limit_w;
  out["smClockLockedMhz"] = t.sm_clock_locked_mhz ? Json(*t.sm_clock_locked_mhz) : Json(nullptr);
  out["smClockMaxMhz"] = t.sm_clock_max_mhz;
  out["memClockLockedMhz"] = t.mem_clock_locked_mhz ? Json(*t.mem_clock_locked_mhz) : Json(nullptr);
  out["nvlinkPresent"] = t.nvlink_present;
  return out;
}

void write_match(const std::optional<BenchFailureMatch>& match, Json& out) {
  if (!match) return;
  // A match may lack a pattern id; its evidence line is written all the same.
  if (match->pattern_id) out["failurePatternId"] = *match->pattern_id;
  out["failureEvidenceLine"] = match->evidence_line;
}

void write_measured(const Json& columns, const Json& metrics, const BenchRun& run, Json& out) {
  out["metrics"] = metrics;
  // The lifted keys go straight into the event object, beside the status, while the whole metrics
  // object stays nested under its own key.
  lift_bench_metrics(columns, out);
  out["loadProfile"] = run.load_profile;
}

}  // namespace

std::string_view bench_failure_kind_text(BenchFailureKind kind) {
  return kFailureKindTexts[static_cast<std::size_t>(kind)];
}

void lift_bench_metrics(const Json& columns, Json& out) {
  if (!columns.is_object()) return;
  for (const auto& [from, to] : kBenchLiftedMetricKeys) {
    const auto it = columns.find(std::string(from));
    if (it == columns.end()) continue;
    // Only slo_version has to be a string, the others a number; a wrong type becomes null and an
    // absent column adds no key. So ttft_ms 41.5 gives ttftMs 41.5, but the string "41.5" gives
    // null.
    const bool fits = from == "slo_version" ? it->is_string() : it->is_number();
    out[std::string(to)] = fits ? *it : Json(nullptr);
  }
}

double bench_duration_seconds(std::chrono::nanoseconds elapsed) {
  // The cast drops part milliseconds before the rounding: 1125.9 ms becomes 1125, then 112.5
  // hundredths, rounded to 113, so 1.13 seconds.
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // std::round rounds halves away from zero, as the controller expects.
  return std::round(static_cast<double>(millis) / 1000.0 * 100.0) / 100.0;
}

Json benchmark_progress_payload(std::string_view node_id, std::int64_t benchmark_id, std::int64_t result_id,
                                std::string_view phase, std::optional<std::uint64_t> concurrency,
                                const std::optional<BenchEngineEndpoint>& engine) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = benchmark_id;
  out["resultId"] = result_id;
  out["phase"] = phase;
  out["concurrency"] = concurrency ? Json(*concurrency) : Json(nullptr);
  if (engine) out["engine"] = endpoint_json(*engine);
  return out;
}

void send_benchmark_progress(const link::ModuleContext& ctx, std::int64_t benchmark_id, std::int64_t result_id,
                             std::string_view phase, std::optional<std::uint64_t> concurrency,
                             const std::optional<BenchEngineEndpoint>& engine) {
  (void)ctx.outbound.emit_event(link::outbound_message(
      std::string(kBenchmarkProgressKind),
      benchmark_progress_payload(ctx.node_id, benchmark_id, result_id, phase, concurrency, engine)));
}

Json benchmark_complete_payload(std::string_view node_id, const BenchOutcome& outcome, std::chrono::nanoseconds elapsed,
                                const std::optional<std::string>& error_logs, const BenchRun& run,
                                const std::optional<BenchGpuTelemetry>& telemetry) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = run.benchmark_id;
  out["resultId"] = run.result_id;
  out["durationSeconds"] = bench_duration_seconds(elapsed);
  if (telemetry) out["gpuTelemetry"] = telemetry_json(*telemetry);
  // The last branch takes whatever the earlier ones do not, which is BenchOom alone. An
  // alternative added to BenchOutcome needs its own branch before it, or it would be reported as
  // oom or fail to compile.
  std::visit(
      [&](const auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, BenchSuccess>) {
          out["status"] = "success";
          write_measured(o.columns, o.metrics, run, out);
          out["envWarnings"] = o.env_warnings;
        } else if constexpr (std::is_same_v<T, BenchDisqualified>) {
          out["status"] = "disqualified";
          // A disqualified run was measured, so it carries metrics as well as a failure kind.
          out["failureKind"] = bench_failure_kind_text(BenchFailureKind::Recipe);
          write_measured(o.columns, o.metrics, run, out);
          if (o.reason) out["error"] = *o.reason;
        } else if constexpr (std::is_same_v<T, BenchDominated>) {
          out["status"] = "dominated";
          write_measured(o.columns, o.metrics, run, out);
        } else if constexpr (std::is_same_v<T, BenchFailed>) {
          out["status"] = "failed";
          out["failureKind"] = bench_failure_kind_text(o.kind);
          // The class comes from the match, so a failure without one sends no failureClass key.
          if (o.failure_match) out["failureClass"] = engine::failure_class_text(o.failure_match->failure_class);
          write_match(o.failure_match, out);
          out["error"] = o.error;
          if (error_logs) out["errorLogs"] = *error_logs;
        } else {
          out["status"] = "oom";
          // The class is fixed for this status: it is sent even without a match, and the class
          // inside a match is not read.
          out["failureClass"] = engine::failure_class_text(engine::FailureClass::Oom);
          out["failureKind"] = bench_failure_kind_text(BenchFailureKind::Recipe);
          out["error"] = o.error;
          write_match(o.failure_match, out);
          if (error_logs) out["errorLogs"] = *error_logs;
        }
      },
      outcome);
  return out;
}

Json benchmark_not_run_payload(std::string_view node_id, const BenchRun& run, std::string_view reason) {
  Json out = Json::object();
  out["nodeId"] = node_id;
  out["benchmarkId"] = run.benchmark_id;
  out["resultId"] = run.result_id;
  out["status"] = "failed";
  out["failureKind"] = bench_failure_kind_text(BenchFailureKind::Infrastructure);
  // The status is "failed" here too, so this key is what tells a run that did not start from one
  // that ran and failed.
  out["notRun"] = true;
  out["durationSeconds"] = 0.0;
  out["error"] = "engine session ended before this profile ran: " + std::string(reason);
  return out;
}

boost::asio::awaitable<void> send_bench_terminal_message(std::shared_ptr<const link::ModuleContext> ctx,
                                                         std::string kind, Json payload) {
  // The kind is not moved because the failure report below still needs it. The payload is moved
  // away, so nothing is left here to send again after a failed send.
  auto message = link::outbound_message(kind, std::move(payload));
  auto send = ctx->outbound.send_terminal_message(std::move(message));
  const bool queued = co_await std::move(send);
  if (!queued) link::report_terminal_failure(kind, *ctx->reconnect);
}

// The outcome, logs and run are taken by value so that the coroutine owns them even if it outlives
// the caller's own variables.
boost::asio::awaitable<void> build_benchmark_complete_message(std::shared_ptr<const link::ModuleContext> ctx,
                                                              BenchOutcome outcome, std::chrono::nanoseconds elapsed,
                                                              std::optional<std::string> error_logs, BenchRun run,
                                                              std::optional<BenchGpuTelemetry> telemetry) {
  Json payload = benchmark_complete_payload(ctx->node_id, outcome, elapsed, error_logs, run, telemetry);
  auto send = send_bench_terminal_message(ctx, std::string(kBenchmarkCompleteKind), std::move(payload));
  co_await std::move(send);
}

boost::asio::awaitable<void> send_benchmark_not_run(std::shared_ptr<const link::ModuleContext> ctx, BenchRun run,
                                                    std::string reason) {
  Json payload = benchmark_not_run_payload(ctx->node_id, run, reason);
  auto send = send_bench_terminal_message(ctx, std::string(kBenchmarkCompleteKind), std::move(payload));
  co_await std::move(send);
}

std::string bench_error_report_message(telemetry::ErrorReportKind category, std::string_view text) {
  using K = telemetry::ErrorReportKind;
  // Only BenchArtifact puts the failure's own text in the report; a category not listed falls to
  // the general sentence at the end.
  switch (category) {
    case K::Docker:
      return "Tolvane could not access Docker for a benchmark";
    case K::EngineLaunch:
      return "Tolvane could not launch the benchmark workload";
    case K::BenchArtifact:
      return std::string(text);
    case K::ModelTransfer:
      return "Tolvane could not stage the benchmark model";
    case K::StorageDisk:
      return "Tolvane could not prepare local benchmark storage";
    default:
      return "Tolvane could not prepare benchmark infrastructure";
  }
}

// The report gets the category's sentence while the outcome keeps the full text as its error. The
// text is read for the report first because the return moves it away.
BenchOutcome bench_failure_text(telemetry::ErrorReportKind category, std::string_view type_name, std::string text) {
  (void)telemetry::record_error_report(category, type_name, bench_error_report_message(category, text));
  return BenchFailed{BenchFailureKind::Infrastructure, std::nullopt, std::move(text)};
}

BenchOutcome bench_missing_endpoint_outcome() {
  return bench_failure_text(telemetry::ErrorReportKind::EngineLaunch, kBenchEngineLaunchError,
                            "engine launch returned no container id / port");
}

}  // namespace tlvn::benchmark
