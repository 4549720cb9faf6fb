/*
 * Takes a replacement process through its half of a handover, each stage checked against the
 * shared on-disk record. The claim comes first and can succeed once per claim file; completion
 * follows when the node lock is held, and readiness is reported once the gateway port is bound.
 * After an operator's abort, a separate wait keeps the gateway serving until the record says the
 * abort is final, and only then drains it. Failures come back to the caller as errors, except in
 * completion, which logs them and raises a process-wide flag that handover_given_up reads.
 */
#include "handover/replacement.hpp"
#include "core/race.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "handover/handover_store.hpp"
#include "handover/systemd_notify.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kReplacementLog{"tolvane_worker::handover"};

// Raised only when the move to Complete fails; a failed MainPID transfer alone leaves it false.
std::atomic<bool> g_handover_given_up{false};

// Every field must agree, so a record of another generation, token, port or executable is refused.
// The deadline is inclusive: with expires_at_ms 5000, a claim at 5000 passes and one at 5001
// fails. The start ticks tell the old process from a later one that reused its pid.
bool authorized(const HandoverRecord& r, const HandoverStart& start, const ClaimContext& context) {
  return r.state == HandoverState::Prepared && r.expires_at_ms >= context.now_ms && r.generation == start.generation &&
         r.token == start.token && static_cast<std::int64_t>(r.old_pid) == start.old_pid &&
         r.gateway_port == start.gateway_port && r.expected_artifact_sha256 == context.artifact_sha256 &&
         pid_start_ticks_match(static_cast<pid_t>(r.old_pid), r.old_start_ticks);
}

HandoverResult<void> write_claim(int fd) {
  const std::string text = std::to_string(::getpid()) + "\n";
  // A view into `text`, shortened by what each write accepted, so a short write continues where it
  // stopped.
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(HandoverError::record_io("persist handover claim", util::IoError::last()));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR)
      return std::unexpected(HandoverError::record_io("persist handover claim", util::IoError::last()));
  }
  return {};
}

}  // namespace

HandoverResult<void> claim_handover_at_start(const HandoverStart& start, const ClaimContext& context) {
  const auto& dir = context.runtime_dir;
  // Held until the return, so the check, the claim file and the move to Claimed happen under one
  // lock.
  auto state_lock = lock_handover_state(dir);
  if (!state_lock) return std::unexpected(std::move(state_lock).error());

  auto record_fd = open_handover_record_file(dir / kRecordFileName);
  if (!record_fd) return std::unexpected(std::move(record_fd).error());
  auto record = read_handover_record_from(record_fd->get());
  if (!record) return std::unexpected(std::move(record).error());
  record_fd->reset();

  if (!authorized(*record, start, context)) {
    return std::unexpected(
        HandoverError::state("handover authorization does not match the live lock holder and replacement"));
  }

  // O_EXCL makes the claim single-use: of two processes with the same valid hints, the second
  // fails here. Nothing below removes the file, so an error after this point still uses up the
  // claim. Any other open failure gets the same message, with errno telling them apart.
  util::UniqueFd claim(
      ::open((dir / kClaimFileName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim) {
    return std::unexpected(
        HandoverError::record_io("handover authorization was already claimed", util::IoError::last()));
  }
  // The pid is flushed before the record moves, so a record never says Claimed ahead of the
  // claim's contents.
  if (auto written = write_claim(claim.get()); !written) return written;
  return claim_handover_as_replacement(dir, start, HandoverState::Claimed);
}

bool complete_handover_after_node_lock(const HandoverStart& start, const std::filesystem::path& runtime_dir) {
  // Not fatal: the record is still completed when systemd cannot be told.
  if (auto moved = systemd_transfer_main_pid(::getpid()); !moved) {
    kReplacementLog.error("replacement acquired the node lock but could not refresh systemd MainPID",
                          {{"error", moved.error().display()}});
  }
  if (auto done = advance_handover_as_replacement(runtime_dir, start, HandoverState::Complete); !done) {
    kReplacementLog.error("replacement owns the node lock but could not complete its handover record",
                          {{"error", done.error().display()}});
    g_handover_given_up.store(true);
    return false;
  }
  set_handover_completed();
  return true;
}

boost::asio::awaitable<std::expected<void, std::string>> await_replacement_gateway_readiness(
    ClockPtr clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Port 0 means not bound yet; an already bound gateway skips the wait.
  if (gateway_bound_port() == 0) {
    auto bound = wait_until_flag([] { return gateway_bound_port() != 0; });
    auto deadline = clock->sleep(kReplacementReadyDeadline);
    (void)co_await tlvn::race(std::move(bound), std::move(deadline));
    // The port decides, not which side won: a bind at the deadline counts.
    if (gateway_bound_port() == 0) {
      co_return std::unexpected("replacement data gateway did not bind before the readiness deadline");
    }
  }
  if (auto ready = load_handover_replacement(HandoverState::ReplacementReady); !ready) {
    co_return std::unexpected(ready.error().display());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> await_handover_abort_finalization(
    ClockPtr clock, std::function<boost::asio::awaitable<void>()> drain_gateway) {
  const auto fatal = [](const std::string& text) {
    return std::unexpected("replacement cannot finish the handover abort: " + text);
  };
  const auto start = read_handover_env();
  if (!start) co_return fatal("this worker is not a handover replacement");
  HandoverRecordWait wait{
      .record_path = runtime_dir() / kRecordFileName,
      .generation = start->generation,
      .operation = "the old generation to finalize the abort",
      .remediation = "keep the replacement gateway active and retry finalization from the controller",
      .slice = kAbortFinalizationSlice,
      .poll = kHandoverRecordPoll,
      .classify = [](HandoverState state) {
        // AbortRequested and OldResumed are steps on the way to AbortFinalized; any other state
        // cannot lead there and fails the wait.
        if (state == HandoverState::AbortFinalized) return HandoverWaitVerdict::done();
        if (state == HandoverState::AbortRequested || state == HandoverState::OldResumed) {
          return HandoverWaitVerdict::wait();
        }
        return HandoverWaitVerdict::fail(HandoverError::state(
            "handover state " + std::string(handover_state_name(state)) + " cannot wait for abort finalization"));
      }};
  // Has no overall limit: a timeout only reports and starts another slice, so an abort finalized
  // after five minutes has logged twice, at about 120 and 240 seconds.
  for (;;) {
    auto slice = await_handover_record(wait, clock);
    auto finalized = co_await std::move(slice);
    if (finalized) break;
    if (finalized.error().kind() != HandoverError::Kind::Timeout) co_return fatal(finalized.error().display());
    kReplacementLog.error("replacement abort is not finalized; keeping its gateway active",
                          {{"error", finalized.error().display()}});
    (void)sd_notify_status("Worker handover abort still awaits controller finalization: " +
                           finalized.error().display());
  }
  // Reached only through the break above, so no error path drains the gateway.
  auto drained = drain_gateway();
  co_await std::move(drained);
  co_return std::expected<void, std::string>{};
}

bool handover_given_up() { return g_handover_given_up.load() || replacement_aborting(); }

}  // namespace tlvn::handover
