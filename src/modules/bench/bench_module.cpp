/*
 * Checks benchmark commands and passes them to the run registry, which links starting with
 * cancelling. A start hands the registry to a new run group and replies without waiting for any
 * measurement; the cancel commands later look in the same registry by id. Refused input comes back
 * as a bad-payload error, while a busy GPU or a cancellation that found nothing is an ordinary
 * reply with a false flag. The module's availability depends on the signing key alone.
 */
#include "modules/bench/bench_module.hpp"

#include "benchmark/bench_payloads.hpp"
#include "core/log.hpp"
#include "engine/failure_patterns.hpp"
#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

namespace {

constexpr log::Logger kBenchModuleLog{"tolvane_worker::bench"};
constexpr std::string_view kCancelKind = "cmd:cancel_benchmark";
constexpr std::string_view kCancelSessionKind = "cmd:cancel_benchmark_session";

// Does no waiting itself, so the caller can return its result directly. The checks run from the
// payload's shape to its content, and nothing has been started when one of them fails.
ModuleResult start_benchmark(const link::CommandPayload& payload, const std::optional<std::string>& signing_key,
                             const std::shared_ptr<benchmark::BenchRunRegistry>& registry,
                             std::shared_ptr<const link::ModuleContext> ctx, const benchmark::BenchPipeline& pipeline) {
  auto request = link::read_payload<benchmark::RunBenchmarkPayload>(payload);
  if (!request) return std::unexpected(std::move(request).error());
  // The validator returns a text only when a pattern is bad; an empty result means that the list
  // passed.
  if (auto invalid = engine::validate_failure_patterns(request->engine.failure_patterns))
    return std::unexpected(ModuleError::bad_payload(std::move(*invalid)));
  // Must come before the call below, which moves the request away.
  if (request->runs.empty())
    return std::unexpected(ModuleError::bad_payload("cmd:run_benchmark carries no run to measure"));
  const auto started =
      benchmark::start_benchmark_run_group(registry, std::move(*request), signing_key, std::move(ctx), pipeline);
  if (!started) return std::unexpected(started.error());
  // {"started":true}, or {"started":false,"reason":"gpu_busy"}.
  link::Json reply = link::Json::object();
  // A busy GPU is not an error result, so the controller has to look at this flag and not just at
  // the command's success.
  reply["started"] = *started == benchmark::BenchGroupStart::Started;
  if (*started == benchmark::BenchGroupStart::GpuBusy) reply["reason"] = "gpu_busy";
  return reply;
}

ModuleResult cancel_benchmark_run(const link::CommandPayload& payload,
                                  const std::shared_ptr<benchmark::BenchRunRegistry>& registry) {
  auto request = link::read_payload<benchmark::CancelBenchmarkPayload>(payload);
  if (!request) {
    kBenchModuleLog.warn("rejected benchmark cancellation",
                         {{"command", kCancelKind}, {"error", request.error().display()}});
    return std::unexpected(std::move(request).error());
  }
  // A benchmark id of 0 is accepted here, but a result id must be above 0: benchmarkId 0 with
  // resultId 5 passes, while 0 with 0 is refused. The session command below is stricter and
  // refuses benchmarkId 0 as well.
  if (request->benchmark_id < 0 || request->result_id <= 0) {
    kBenchModuleLog.warn(
        "rejected benchmark cancellation",
        {{"command", kCancelKind}, {"benchmark_id", request->benchmark_id}, {"result_id", request->result_id}});
    return std::unexpected(ModuleError::bad_payload("benchmarkId must be non-negative and resultId must be positive"));
  }
  Json reply = Json::object();
  // The registry's answer goes out as it is.
  reply["cancelled"] = registry->cancel_result(request->benchmark_id, request->result_id);
  return reply;
}

}  // namespace

asio::awaitable<ModuleResult> BenchModule::run_benchmark(link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext> ctx) {
  co_return start_benchmark(payload, signing_key_, registry_, std::move(ctx), pipeline_);
}

asio::awaitable<ModuleResult> BenchModule::cancel_benchmark(link::CommandPayload payload,
                                                            std::shared_ptr<const link::ModuleContext>) {
  co_return cancel_benchmark_run(payload, registry_);
}

asio::awaitable<ModuleResult> BenchModule::cancel_benchmark_session(link::CommandPayload payload,
                                                                    std::shared_ptr<const link::ModuleContext>) {
  auto request = link::read_payload<benchmark::CancelBenchmarkSessionPayload>(payload);
  if (!request) {
    kBenchModuleLog.warn("rejected benchmark session cancellation",
                         {{"command", kCancelSessionKind}, {"error", request.error().display()}});
    co_return std::unexpected(std::move(request).error());
  }
  // A session is found by this id alone, so 0, which is valid when cancelling a single result, is
  // refused here.
  if (request->benchmark_id <= 0) {
    kBenchModuleLog.warn("rejected benchmark session cancellation",
                         {{"command", kCancelSessionKind}, {"benchmark_id", request->benchmark_id}});
    co_return std::unexpected(ModuleError::bad_payload("benchmarkId must identify a managed benchmark session"));
  }
  auto cancel = benchmark::cancel_benchmark_session(registry_, request->benchmark_id);
  // The reply is held back until the session's cancellation has finished, unlike that of a single
  // result, which is answered without a wait.
  const bool cancelled = co_await std::move(cancel);
  Json reply = Json::object();
  reply["cancelled"] = cancelled;
  co_return reply;
}

// Only the presence of the key counts; its content is not examined here.
link::ModuleStatus BenchModule::status(const link::ModuleContext&) const {
  if (signing_key_) return {kName, true, "signing key present; bench binary verified before every exec"};
  return {kName, false, "unavailable: no TLVN_UPDATE_PUBKEY embedded \u2014 cannot verify the bench binary"};
}

// Reaches the groups through registry_, the same object that run_benchmark hands to them. If that
// pointer were replaced while groups run, they would be missed here and by the cancel commands.
asio::awaitable<void> BenchModule::on_disconnect() {
  auto cancel = benchmark::cancel_all_benchmark_sessions(registry_);
  co_await std::move(cancel);
}

}  // namespace tlvn::modules
