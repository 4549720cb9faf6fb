/*
 * Turns the ways a run can end into one BenchOutcome. A result object from the bench program
 * becomes a success, disqualified or dominated outcome, with PCIe error counters read before and
 * after the run folded into a success. Failures take the other path: a launch error is sorted by
 * its kind and text, and a failed outcome is later finished with the tail of the engine's log,
 * which can still give an unmatched recipe failure its cause. Both failure paths share
 * classify_engine_failure, so the same pattern order decides in each.
 */
#include "benchmark/bench_result.hpp"

#include <algorithm>
#include <limits>

#include "util/text.hpp"

namespace tlvn::benchmark {

namespace {

using link::Json;

// The test subtracts from the maximum instead of adding first, so it cannot wrap itself. With b =
// 3, an a of max - 1 is above max - 3 and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// An absent sum stays absent, which keeps "not readable" apart from zero. A sum of 5,000,000,000
// becomes 4,294,967,295 instead of losing its high bits in the cast.
std::optional<std::uint32_t> clamp_u32(std::optional<std::uint64_t> sum) {
  if (!sum) return std::nullopt;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*sum, std::numeric_limits<std::uint32_t>::max()));
}

// new = after - before (0 when after is smaller), for a counter present in both.
std::optional<std::uint64_t> rise(std::optional<std::uint32_t> before, std::optional<std::uint32_t> after) {
  if (!before || !after) return std::nullopt;
  // The counters are unsigned, so 3 before and 1 after would wrap to 4,294,967,294 without the
  // comparison.
  return *after > *before ? *after - *before : 0;
}

// Compiled once, on the first call, and kept for the life of the process, so the returned pointer
// stays valid. It is null when the expression does not compile, and the caller must check for
// that.
const engine::CompiledFailurePattern* builtin_oom_expression() {
  static const auto compiled = engine::CompiledFailurePattern::compile(kBuiltinOomExpression);
  return compiled ? &*compiled : nullptr;
}

// An absent id tells a match of the built-in expression from one of an engine's own pattern.
BenchFailureMatch match_at(std::string_view text, std::size_t start, std::optional<std::string> id,
                           engine::FailureClass failure_class) {
  return BenchFailureMatch{engine::failure_match_excerpt(text, start), std::move(id), failure_class};
}

// A match of class "oom" makes the outcome Oom; any other keeps it a recipe failure.
BenchOutcome classified(std::string error, std::optional<BenchFailureMatch> match) {
  if (match && match->failure_class == engine::FailureClass::Oom) return BenchOom{std::move(match), std::move(error)};
  return BenchFailed{BenchFailureKind::Recipe, std::move(match), std::move(error)};
}

}  // namespace

BenchOutcome bench_cancelled_outcome() {
  return BenchFailed{BenchFailureKind::Cancelled, std::nullopt, std::string(kBenchCancelledText)};
}

// Walks the report's GPU entries and adds up each counter on its own, so a GPU lacking one counter
// still contributes the others. Entries or fields of an unexpected form are skipped rather than
// failing the whole reading.
std::optional<AerTotals> read_aer_totals(const gpu::GpuBackend& backend, const std::vector<std::int64_t>& gpu_ids,
                                         const std::filesystem::path& sysfs_root) {
  const Json report = gpu::pcie_aer_report(backend, sysfs_root);
  const auto gpus = report.find("gpus");
  if (gpus == report.end() || !gpus->is_array()) return std::nullopt;
  // Each sum stays empty until a first readable value arrives; a counter read as 0 therefore gives
  // 0, not "absent".
  std::optional<std::uint64_t> sums[3];
  constexpr const char* kCounters[3] = {"correctable", "nonfatal", "fatal"};
  for (const auto& entry : *gpus) {
    // With a list given, an entry without an integer index cannot be matched to it and is left
    // out; with an empty list the index is not looked at.
    if (!gpu_ids.empty()) {
      const auto index = entry.find("index");
      if (index == entry.end() || !index->is_number_integer()) continue;
      const auto value = index->get<std::int64_t>();
      if (std::find(gpu_ids.begin(), gpu_ids.end(), value) == gpu_ids.end()) continue;
    }
    const auto exists = entry.find("exists");
    if (exists == entry.end() || !exists->is_boolean() || !exists->get<bool>()) continue;
    for (int c = 0; c < 3; ++c) {
      const auto counter = entry.find(kCounters[c]);
      if (counter == entry.end() || !counter->is_object()) continue;
      const auto total = counter->find("total");
      // Only a total held as an unsigned number counts; negative, fractional and text values are
      // passed over.
      if (total == counter->end() || !total->is_number_unsigned()) continue;
      sums[c] = saturating_add(sums[c].value_or(0), total->get<std::uint64_t>());
    }
  }
  if (!sums[0] && !sums[1] && !sums[2]) return std::nullopt;
  return AerTotals{clamp_u32(sums[0]), clamp_u32(sums[1]), clamp_u32(sums[2])};
}

// Only "disqualified" and "dominated" have their own outcomes, and both return before the PCIe
// readings are looked at. A missing status, one that is not a string, or any other word leads to
// success.
BenchOutcome outcome_from_bench_result(const Json& result, const std::optional<AerTotals>& before,
                                       const std::optional<AerTotals>& after) {
  // Gives null for a missing key and for a result that is not an object, so the code below needs
  // no separate checks. It returns a copy, which may be changed and moved while the result stays
  // const.
  auto member = [&](const char* key) -> Json {
    if (!result.is_object()) return nullptr;
    const auto it = result.find(key);
    return it == result.end() ? Json(nullptr) : *it;
  };
  Json columns = member("columns");
  Json metrics = member("metrics");
  const Json status_value = member("status");
  const std::string status = status_value.is_string() ? status_value.get<std::string>() : "ok";
  if (status == "disqualified") {
    const Json reason = member("disqualified_reason");
    return BenchDisqualified{std::move(columns), std::move(metrics),
                             reason.is_string() ? std::optional(reason.get<std::string>()) : std::nullopt};
  }
  if (status == "dominated") return BenchDominated{std::move(columns), std::move(metrics)};

  std::vector<std::string> warnings;
  if (const Json listed = member("env_warnings"); listed.is_array()) {
    for (const auto& w : listed)
      if (w.is_string()) warnings.push_back(w.get<std::string>());
  }
  // Stays empty unless both readings exist and share a counter. With nonfatal going from 2 to 5
  // and fatal present only afterwards, the rise is 3 and fatal adds nothing.
  std::optional<std::uint64_t> new_errors;
  if (before && after) {
    // Correctable errors are corrected by the link itself and do not count.
    const auto nonfatal = rise(before->nonfatal, after->nonfatal);
    const auto fatal = rise(before->fatal, after->fatal);
    if (nonfatal || fatal) new_errors = saturating_add(nonfatal.value_or(0), fatal.value_or(0));
    // The search keeps "pcie_errors" from being listed twice when the program has already reported
    // it.
    if (new_errors && *new_errors > 0 && std::find(warnings.begin(), warnings.end(), "pcie_errors") == warnings.end())
      warnings.emplace_back("pcie_errors");
  }
  if (metrics.is_object()) {
    // Replaces the program's own list with the string entries kept above plus any PCIe warning, so
    // the metrics and the outcome's warnings agree. Metrics that are not an object stay untouched.
    metrics["env_warnings"] = warnings;
    if (after) {
      if (!metrics.contains("env_quality")) metrics["env_quality"] = Json::object();
      Json& quality = metrics["env_quality"];
      // An env_quality of another type is left as the program wrote it.
      if (quality.is_object()) {
        Json totals = Json::object();
        if (after->correctable) totals["correctable"] = *after->correctable;
        if (after->nonfatal) totals["nonfatal"] = *after->nonfatal;
        if (after->fatal) totals["fatal"] = *after->fatal;
        if (!totals.empty()) quality["pcie_errors"] = std::move(totals);
        if (new_errors) quality["pcie_new_errors"] = *new_errors;
      }
    }
  }
  return BenchSuccess{std::move(columns), std::move(metrics), std::move(warnings)};
}

// Patterns are tried in list order and the first hit wins, so an engine's pattern can give text a
// class other than Oom even where the built-in expression would match too. Unusable patterns are
// skipped without ending the search, but they still use up a place among the kMaxFailurePatterns
// considered.
std::optional<BenchFailureMatch> classify_engine_failure(std::string_view text,
                                                         const std::vector<engine::FailurePattern>& patterns) {
  const std::size_t considered = std::min(patterns.size(), engine::kMaxFailurePatterns);
  for (std::size_t i = 0; i < considered; ++i) {
    const auto& p = patterns[i];
    if (!engine::is_valid_failure_pattern_id(p.id)) continue;
    if (p.pattern.empty() || p.pattern.size() > engine::kMaxFailurePatternBytes) continue;
    const auto compiled = engine::CompiledFailurePattern::compile(p.pattern);
    if (!compiled) continue;
    if (const auto found = engine::failure_pattern_regex_find(*compiled, text))
      return match_at(text, found->first, p.id, p.failure_class);
  }
  if (const auto* oom = builtin_oom_expression()) {
    if (const auto found = engine::failure_pattern_regex_find(*oom, text))
      return match_at(text, found->first, std::nullopt, engine::FailureClass::Oom);
  }
  return std::nullopt;
}

std::string bench_error_logs_tail(std::string_view text) {
  if (text.size() <= kBenchErrorLogsBytes) return std::string(text);
  // A cut inside a UTF-8 character moves forward past its continuation bytes (10xxxxxx). For 5000
  // bytes the start is 904; if bytes 904 and 905 are continuations it becomes 906 and 4094 bytes
  // remain.
  std::size_t start = text.size() - kBenchErrorLogsBytes;
  while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  return std::string(text.substr(start));
}

// Connects to Docker and hands the result on unopened: a failed connection is not an error here,
// it only means no logs.
boost::asio::awaitable<FinishedOutcome> finish_bench_outcome(BenchOutcome outcome, std::string container_id,
                                                             std::vector<engine::FailurePattern> patterns) {
  auto finish =
      finish_bench_outcome(std::move(outcome), std::move(container_id), std::move(patterns), docker::connect_docker());
  co_return co_await std::move(finish);
}

boost::asio::awaitable<std::string> read_engine_log_text(docker::DockerClient docker, std::string container_id) {
  docker::ContainerLogsOptions options;
  options.follow = false;
  options.timestamps = false;
  options.tail = std::string(kBenchLogTailLines);
  auto open = docker.container_logs(std::move(container_id), std::move(options));
  auto opened = co_await std::move(open);
  std::string text;
  // A log that cannot be opened leaves the text empty, which the callers treat as having no logs.
  if (opened) {
    for (;;) {
      auto next = opened->next_log_frame();
      auto frame = co_await std::move(next);
      if (!frame || !*frame) break;  // a broken stream ends the tail where it broke
      // Past 65,536 bytes the text is cut to its last 8,192, twice what bench_error_logs_tail
      // keeps, so a character split by that cut falls outside the final tail.
      text += util::lossy_utf8((*frame)->bytes);
      // Only the end is kept: cut early so a run of long lines cannot grow memory.
      if (text.size() > 16 * kBenchErrorLogsBytes) text.erase(0, text.size() - 2 * kBenchErrorLogsBytes);
    }
  }
  co_return text;
}

FinishedOutcome finish_bench_outcome_with_logs(BenchOutcome outcome, std::string_view log_text,
                                               const std::vector<engine::FailurePattern>& patterns) {
  const bool failed = std::holds_alternative<BenchFailed>(outcome) || std::holds_alternative<BenchOom>(outcome);
  if (!failed || log_text.empty()) return FinishedOutcome{std::move(outcome), std::nullopt};
  std::string logs = bench_error_logs_tail(log_text);
  // Cancelled and infrastructure failures keep their kind whatever the log says, and a match found
  // earlier is not replaced. The search runs on the trimmed tail, the same text that is attached.
  if (auto* f = std::get_if<BenchFailed>(&outcome); f && f->kind == BenchFailureKind::Recipe && !f->failure_match) {
    // f points into outcome, so the error is moved out into classified's parameter before the
    // assignment replaces the value it came from.
    if (auto match = classify_engine_failure(logs, patterns))
      outcome = classified(std::move(f->error), std::move(match));
  }
  return FinishedOutcome{std::move(outcome), std::move(logs)};
}

boost::asio::awaitable<FinishedOutcome> finish_bench_outcome(BenchOutcome outcome, std::string container_id,
                                                             std::vector<engine::FailurePattern> patterns,
                                                             std::expected<docker::DockerClient, std::string> docker) {
  const bool failed = std::holds_alternative<BenchFailed>(outcome) || std::holds_alternative<BenchOom>(outcome);
  // Leaves before any log is read, so outcomes other than Failed and Oom cost no Docker request
  // here.
  if (!failed || !docker) co_return FinishedOutcome{std::move(outcome), std::nullopt};
  auto read = read_engine_log_text(std::move(*docker), std::move(container_id));
  const std::string text = co_await std::move(read);
  co_return finish_bench_outcome_with_logs(std::move(outcome), text, patterns);
}

// The error's kind decides first; only a plain Other error is judged by its text, where the node's
// faults are ruled out before the recipe is considered.
BenchOutcome bench_outcome_from_launch_error(const link::ModuleError& error,
                                             const std::vector<engine::FailurePattern>& patterns) {
  using Kind = link::ModuleError::Kind;
  switch (error.kind()) {
    case Kind::CapabilityUnavailable:
    case Kind::BadPayload:
      return bench_failure_text(telemetry::ErrorReportKind::EngineLaunch, kBenchEngineLaunchError, error.text());
    case Kind::OtherWithClass:
      // An error without a class number is reported under the kind whose value is 0.
      return bench_failure_text(static_cast<telemetry::ErrorReportKind>(error.failure_class().value_or(0)),
                                kBenchInfrastructureError, error.text());
    case Kind::Other:
      break;
  }
  // The launch's plain errors that are the node's fault, not the recipe's:
  // blaming the recipe would send the controller after the wrong cause.
  const auto& text = error.text();
  if (text.starts_with(kLaunchDockerUnavailablePrefix))
    return bench_failure_text(telemetry::ErrorReportKind::Docker, kBenchInfrastructureError, text);
  // These texts are compared whole, while the Docker one is matched by prefix because details
  // follow it. A change of wording at the launch must be made in the constants too, or the error
  // falls through to the recipe.
  if (text == kLaunchNoFreePortText || text == kLaunchPortConflictText || text == kLaunchNoProcessCommandText)
    return bench_failure_text(telemetry::ErrorReportKind::EngineLaunch, kBenchEngineLaunchError, text);
  // Without a match this is a recipe failure with no cause, the form that
  // finish_bench_outcome_with_logs can still classify from the log.
  return classified(text, classify_engine_failure(text, patterns));
}

}  // namespace tlvn::benchmark
