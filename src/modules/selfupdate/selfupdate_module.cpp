/*
 * Runs the worker's side of a process handover: it reports the status, drains or aborts from the
 * replacement process, and finalizes an abort in the old one. Handlers take the generation from
 * the payload, do file and process work in blocking jobs, and turn typed handover errors into
 * command errors. Two background coroutines outlast a single command: one reports barrier failures
 * until the handover completes, the other waits for an aborted replacement to exit before cleaning
 * up. The record in the runtime directory is what the jobs and coroutines share.
 */
#include "modules/selfupdate/selfupdate_module.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <exception>

#include "core/engine_runtime.hpp"
#include "core/command_state.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "handover/handover_commands.hpp"
#include "handover/handover_prepare.hpp"
#include "handover/handover_store.hpp"
#include "handover/update_marker.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/ws_message.hpp"
#include "modules/common/payload_member.hpp"

namespace tlvn::modules {

namespace {

namespace fs = std::filesystem;
constexpr log::Logger kSelfUpdateModuleLog{"tolvane_worker::selfupdate"};

// --- Blocking jobs (named: see spawn_blocking) -------------------------------

struct HandoverRecordRead {
  fs::path path;
  // A failed read comes back as a value, so each caller decides whether to skip it, log it or fall
  // back.
  handover::HandoverResult<handover::HandoverRecord> operator()() const { return handover::read_handover_record(path); }
};

// cmd:handover_status's reply, from the handover's typed status.
link::Json handover_status_json(const handover::HandoverStatus& status) {
  // Stays null when there is no handover record, while the other three keys of the reply are still
  // filled in.
  link::Json handover_json = nullptr;
  if (const auto& r = status.record) {
    handover_json = {{"generation", r->generation},
                     {"state", handover::handover_state_name(r->state)},
                     {"oldPid", r->old_pid},
                     {"replacementPid", r->replacement_pid ? link::Json(*r->replacement_pid) : link::Json(nullptr)},
                     {"oldGatewayPort", r->old_gateway_port},
                     {"gatewayPort", r->gateway_port},
                     {"activeStreams", r->active_streams},
                     {"systemdBarrierFailures", r->systemd_barrier_failures},
                     {"createdAtMs", r->created_at_ms}};
  }
  const auto& check = status.systemd;
  return {{"handover", std::move(handover_json)},
          {"systemdHandover", {{"required", check.required}, {"ready", check.ready}, {"detail", check.detail}}},
          {"localActiveStreams", status.local_active_streams},
          {"ownsKernelLock", status.owns_kernel_lock}};
}

// The drain and the abort of a replacement.
struct ReplacementStepJob {
  fs::path runtime_dir;
  std::string generation;
  bool abort = false;
  handover::HandoverResult<void> operator()() const {
    // The handover environment is read when the job runs. Both steps receive it along with the
    // generation, and the flag alone picks between them.
    const auto start = handover::read_handover_env();
    return abort ? handover::request_handover_abort(runtime_dir, start, generation)
                 : handover::authorize_handover_drain(runtime_dir, start, generation);
  }
};

// Moves the old side to the finalized state and returns the identity of the replacement, which is
// what the waiting task then watches.
struct OldAbortFinalizeJob {
  fs::path runtime_dir;
  std::string generation;
  handover::HandoverResult<handover::ReplacementIdentity> operator()() const {
    return handover::finalize_old_side_abort(runtime_dir, generation);
  }
};

struct BarrierFailuresRead {
  fs::path runtime_dir;
  std::uint64_t operator()() const { return handover::recorded_barrier_failures(runtime_dir); }
};

// Holds its own copy of the identity, so the check does not depend on the coroutine that started
// it.
struct ReplacementAliveCheck {
  handover::ReplacementIdentity replacement;
  bool operator()() const { return handover::replacement_still_running(replacement); }
};

struct AbortCleanupJob {
  fs::path runtime_dir;
  std::string generation;
  handover::HandoverResult<void> operator()() const {
    return handover::clean_finalized_abort(runtime_dir, generation);
  }
};

// --- Events -------------------------------------------------------------------

void emit_handover_metric(const link::OutboundSender& out, const std::string& node_id, const std::string& generation,
                          std::uint64_t failures) {
  link::Json payload = {{"nodeId", node_id}, {"generation", generation}, {"systemdBarrierFailures", failures}};
  (void)out.emit_event(link::outbound_message("worker:handover_metric", std::move(payload)));
}

void emit_handover_complete(const link::OutboundSender& out, const std::string& node_id,
                            const std::string& generation, bool aborted, std::uint64_t failures) {
  link::Json payload = {{"nodeId", node_id}, {"generation", generation}};
  // The key appears only for an abort; a normal completion leaves it out rather than sending
  // false.
  if (aborted) payload["aborted"] = true;
  payload["systemdBarrierFailures"] = failures;
  (void)out.emit_event(link::outbound_message("worker:handover_complete", std::move(payload)));
}

// --- Tasks --------------------------------------------------------------------

// One per connection of a replacement whose handover has not completed: each
// new unacknowledged MainPID transfer, then the completion, as events.
boost::asio::awaitable<void> send_handover_metric(std::string generation,
                                                  std::shared_ptr<const link::ModuleContext> ctx) {
  const fs::path path = ctx->runtime_dir / handover::kRecordFileName;
  // Starting at zero means a record without failures sends no metric. Readings of 0, 2, 2, 3 give
  // two events, with 2 and 3.
  std::uint64_t last_sent = 0;
  for (;;) {
    auto reading = spawn_blocking(HandoverRecordRead{path});
    auto record = co_await std::move(reading);
    // A record that cannot be read is passed over, and the next tick tries again. The count is
    // cumulative, so several failures between two ticks arrive as one event with the newest total.
    if (record && record->systemd_barrier_failures > last_sent) {
      last_sent = record->systemd_barrier_failures;
      emit_handover_metric(ctx->outbound, ctx->node_id, generation, last_sent);
    }
    // Tested after the metric step, so a rise seen in this round is reported before the
    // completion.
    if (handover_completed()) {
      // The record is read again because the count may have risen between the first read and the
      // completion flag. If this read fails, the event carries 0.
      auto rereading = spawn_blocking(HandoverRecordRead{path});
      auto final_record = co_await std::move(rereading);
      emit_handover_complete(ctx->outbound, ctx->node_id, generation, false,
                             final_record ? final_record->systemd_barrier_failures : 0);
      co_return;
    }
    auto nap = ctx->clock->sleep(kHandoverMetricTick);
    co_await std::move(nap);
  }
}

// Everything the waiting task needs, held by value, since the command that starts it replies and
// ends long before the task does.
struct AbortFinalization {
  std::string generation;
  handover::ReplacementIdentity replacement;
  std::uint64_t barrier_failures = 0;
  std::string node_id;
  link::OutboundSender outbound;
  ClockPtr clock;
  fs::path runtime_dir;
};

// Waits (at most 300 s) for the aborted replacement to exit, then removes the
// record and reports the abort done. A failure is logged; the controller may
// send the command again.
boost::asio::awaitable<void> finalize_handover_abort(AbortFinalization job) {
  // Captures the job by reference, which holds because the job is a parameter kept in this
  // coroutine's own frame.
  const auto fail = [&job](const std::string& error) {
    kSelfUpdateModuleLog.error("could not clean the finalized worker handover abort",
                               {{"error", error}, {"generation", job.generation}});
  };
  // Fixed once before the loop, so time spent in the checks counts towards the limit as well.
  const auto deadline = job.clock->steady_now() + kAbortFinalizeLimit;
  for (;;) {
    bool alive = false;
    // An identity that cannot be traced counts as gone, so cleanup follows at once without any
    // waiting.
    if (job.replacement.traceable()) {
      auto checking = spawn_blocking(ReplacementAliveCheck{job.replacement});
      alive = co_await std::move(checking);
    }
    if (!alive) break;
    // The time is looked at only after the process check, so a replacement that exits during the
    // last nap still counts as finished and not as a timeout.
    const auto now = job.clock->steady_now();
    if (now >= deadline) {
      // The record is read for its state, which the timeout message includes. If it cannot be
      // read, that error is logged in place of the timeout. Either way the task ends without
      // cleanup and without an event.
      auto reading = spawn_blocking(HandoverRecordRead{job.runtime_dir / handover::kRecordFileName});
      auto record = co_await std::move(reading);
      if (!record) {
        fail(record.error().display());
      } else {
        fail(handover::HandoverError::timeout(job.generation, kAbortFinalizeLimit,
                                              "the aborted replacement process to exit",
                                              "inspect the replacement process and retry abort finalization after "
                                              "it exits",
                                              record->state)
                 .display());
      }
      co_return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The nap never reaches past the deadline: with 200 ms left it lasts 200 ms at most, and the
    // last check falls close to the limit. The cast rounds down, so 0.4 ms left gives a nap of 0
    // ms.
    auto nap = job.clock->sleep(std::min(kAbortFinalizePoll, left));
    co_await std::move(nap);
  }
  auto cleaning = spawn_blocking(AbortCleanupJob{job.runtime_dir, job.generation});
  auto cleaned = co_await std::move(cleaning);
  // A failed cleanup sends no completion event; the log entry is its only trace.
  if (!cleaned) {
    fail(cleaned.error().display());
    co_return;
  }
  emit_handover_complete(job.outbound, job.node_id, job.generation, true, job.barrier_failures);
}

link::ModuleError handover_command_error(const handover::HandoverError& e) {
  return link::ModuleError::other(e.display());
}

// The generation a handover command names.
std::expected<std::string, link::ModuleError> handover_generation(const link::Json& payload) {
  // A missing key and a value that is not a string get the same refusal. An empty string is
  // accepted here and passed on.
  const auto* generation_member = payload_member(payload, "generation");
  if (generation_member == nullptr || !generation_member->is_string()) {
    return std::unexpected(link::ModuleError::bad_payload("handover command requires generation"));
  }
  return generation_member->get<std::string>();
}

// cmd:handover_drain, or with `abort` cmd:handover_abort, in the replacement.
boost::asio::awaitable<link::ModuleResult> step_replacement(fs::path runtime_dir, const link::Json& payload,
                                                            bool abort) {
  // The payload is a reference into the calling handler's frame. Both callers await this coroutine
  // to its end, which keeps the reference valid.
  auto requested = handover_generation(payload);
  if (!requested) co_return std::unexpected(std::move(requested).error());
  const std::string generation = std::move(*requested);
  // The job gets copies of the directory and the generation, and the generation is needed once
  // more for the reply.
  auto stepping = spawn_blocking(ReplacementStepJob{runtime_dir, generation, abort});
  auto stepped = co_await std::move(stepping);
  if (!stepped) co_return std::unexpected(handover_command_error(stepped.error()));
  link::Json reply = {{"ok", true}, {"generation", generation}};
  // Only an abort tells the controller that the old process is taking up work again.
  if (abort) reply["oldResuming"] = true;
  co_return reply;
}

}  // namespace

SelfUpdateModule::SelfUpdateModule(std::optional<std::string> update_key, fs::path marker_path, fs::path cgroup_file)
    : update_key_(std::move(update_key)), marker_path_(std::move(marker_path)), cgroup_file_(std::move(cgroup_file)) {}

boost::asio::awaitable<link::ModuleResult> SelfUpdateModule::handover_status(
    link::CommandPayload, std::shared_ptr<const link::ModuleContext> ctx) {
  // The job captures copies of both paths instead of this or ctx, so it can run on the blocking
  // pool without relying on the module's lifetime.
  auto reading = spawn_blocking([runtime_dir = fs::path(ctx->runtime_dir), cgroup_file = cgroup_file_] {
    return handover::read_handover_status(runtime_dir, cgroup_file);
  });
  auto status = co_await std::move(reading);
  co_return handover_status_json(status);
}

boost::asio::awaitable<link::ModuleResult> SelfUpdateModule::handover_drain(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto step = step_replacement(ctx->runtime_dir, payload.value, false);
  co_return co_await std::move(step);
}

boost::asio::awaitable<link::ModuleResult> SelfUpdateModule::handover_abort(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto step = step_replacement(ctx->runtime_dir, payload.value, true);
  co_return co_await std::move(step);
}

// In the old process. A generation finalized before (say, its task timed out)
// starts a new task without a second transition.
boost::asio::awaitable<link::ModuleResult> SelfUpdateModule::handover_abort_finalize(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  const fs::path runtime_dir = ctx->runtime_dir;
  auto requested = handover_generation(payload.value);
  if (!requested) co_return std::unexpected(std::move(requested).error());
  const std::string generation = std::move(*requested);
  handover::ReplacementIdentity replacement;
  // The slot belongs to the command state reached through the context and not to this module, so
  // it does not depend on this module object.
  auto& finalized_slot = ctx->state->part<handover::AbortFinalizationSlot>();
  // A generation found here already went through the transition, so only its waiting task is
  // started again, with the stored identity.
  if (auto known = finalized_slot.find(generation)) {
    replacement = *known;
  } else {
    auto finalizing = spawn_blocking(OldAbortFinalizeJob{runtime_dir, generation});
    auto finalized = co_await std::move(finalizing);
    if (!finalized) co_return std::unexpected(handover_command_error(finalized.error()));
    replacement = *finalized;
    // Stored only after the transition succeeded. A failed attempt leaves no entry, so sending the
    // command again runs the transition again.
    finalized_slot.store(generation, replacement);
  }
  // Counted now and carried in the job, because the completion event is sent only after the
  // cleanup has run.
  auto counting = spawn_blocking(BarrierFailuresRead{runtime_dir});
  const std::uint64_t failures = co_await std::move(counting);
  // Not tied to the command or the connection: the event goes out through
  // this connection's sender as long as it lives.
  AbortFinalization job{generation, replacement, failures, ctx->node_id, ctx->outbound, ctx->clock, runtime_dir};
  // Runs on a strand of its own and is not awaited, so the reply below means that finalization has
  // begun, not that it is done. The end is announced by the completion event.
  boost::asio::co_spawn(boost::asio::make_strand(ctx->executor), finalize_handover_abort(std::move(job)),
                        [](std::exception_ptr e) {
                          // The handler receives a null pointer when the task returns normally. An
                          // exception has no caller to go to, so it is logged here and goes no
                          // further.
                          if (!e) return;
                          try {
                            std::rethrow_exception(e);
                          } catch (const std::exception& ex) {
                            kSelfUpdateModuleLog.error("handover abort finalization task failed",
                                                       {{"error", ex.what()}});
                          } catch (...) {
                            kSelfUpdateModuleLog.error("handover abort finalization task failed", {});
                          }
                        });
  link::Json reply = {{"ok", true}, {"generation", generation}};
  co_return reply;
}

std::vector<link::TaskHandle> SelfUpdateModule::start(std::shared_ptr<const link::ModuleContext> ctx) {
  std::vector<link::TaskHandle> tasks;
  // Without a pending handover the module runs no task at all.
  if (auto generation = handover::pending_handover_generation()) {
    // Copied out before ctx is moved: the order in which a call's arguments are evaluated is not
    // fixed, so reading ctx->executor inside the call could meet an emptied pointer.
    auto executor = ctx->executor;
    tasks.push_back(link::TaskHandle::spawn(executor, send_handover_metric(std::move(*generation), std::move(ctx)),
                                            "handover metric"));
  }
  return tasks;
}

// The checks run from the strongest reason to the weakest. A process runtime or a missing key
// makes the module unavailable; the marker only changes the text of an available one.
link::ModuleStatus SelfUpdateModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "self-update unavailable in immutable process runtime"};
  if (!update_key_) return {kName, false, "not configured (no TLVN_UPDATE_PUBKEY embedded)"};
  const auto marker = handover::read_update_marker(marker_path_);
  // A marker that is absent, or in neither of the two states tested here, leads to the plain text
  // at the end.
  if (marker && marker->state == handover::kMarkerRolledBack) {
    return {kName, true, "rolled back after crash loop: " + marker->rollback_reason.value_or("")};
  }
  // A fresh marker means that an update has been put in place but not yet confirmed.
  if (marker && marker->state == handover::kMarkerFresh) {
    return {kName, true, "signing key present; update pending confirmation"};
  }
  return {kName, true, "signing key present"};
}

}  // namespace tlvn::modules
