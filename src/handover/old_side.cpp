/*
 * Drives the old worker through a handover: it waits for permission to drain, lets the active
 * streams run out, hands systemd's MainPID to the replacement and exits. State changes go through
 * advance_handover_as_old, so an operator's abort can surface from a write as well as from a
 * polled read. Failures end in one of two ways. abandon_failed_handover stops the replacement,
 * undoes the install and removes the record, while resume_after_handover_abort undoes the install
 * and records OldResumed. Admission stops when the drain begins and has to be resumed on the paths
 * that keep this process serving.
 */
#include "handover/old_side.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <mutex>
#include <thread>
#include <variant>

#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "core/runtime.hpp"
#include "handover/self_update_install.hpp"
#include "handover/systemd_notify.hpp"
#include "handover/update_marker.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kOldSideLog{"tolvane_worker::handover::old_side"};
constexpr std::chrono::milliseconds kChildPoll{250};

// Turns a raw waitpid status into log text, for example "exit status: 1" for a child that returned
// 1.
std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal: {} ({})", WTERMSIG(status), ::strsignal(WTERMSIG(status)));
  return fmt::format("wait status {}", status);
}

// The replacement's exit as a reason, or nothing while it lives; polled on
// the clock so the first of this and another branch wins.
boost::asio::awaitable<std::string> replacement_exit(std::shared_ptr<ReplacementChild> child, ClockPtr clock,
                                                     std::string exited_prefix, std::string unwatched_prefix) {
  for (;;) {
    auto exited = child->poll_exit();
    // A child that cannot be watched ends the wait like one that exited; the two prefixes keep the
    // cases apart in the reason.
    if (!exited) co_return unwatched_prefix + exited.error();
    if (*exited) co_return exited_prefix + **exited;
    auto nap = clock->sleep(kChildPoll);
    co_await std::move(nap);
  }
}

// The wait of phase A. Path and generation are copied into it, so the wait holds no reference to
// the inputs.
HandoverRecordWait drain_authorization_wait(const OldSideInputs& in) {
  return HandoverRecordWait{
      in.context.record_path,
      in.context.record.generation,
      "controller authorization to drain the old gateway",
      "keep both gateways active, inspect proxy quorum, then retry or abort from the controller",
      kHandoverWaitSlice,
      kHandoverRecordPoll,
      [](HandoverState s) {
        switch (s) {
          case HandoverState::Prepared:
          case HandoverState::Claimed:
          case HandoverState::ReplacementReady:
            return HandoverWaitVerdict::wait();
          case HandoverState::DrainAuthorized:
            return HandoverWaitVerdict::done();
          case HandoverState::AbortRequested:
            // This error kind makes handle_handover_failure choose the resume path instead of
            // abandoning the handover.
            return HandoverWaitVerdict::fail(HandoverError::operator_aborted());
          default:
            return HandoverWaitVerdict::fail(HandoverError::state(
                fmt::format("handover state {} cannot wait for drain authorization", handover_state_name(s))));
        }
      }};
}

// Success is inverted here: Done means that an abort was requested, and a Timeout means that a
// whole slice passed without one.
HandoverRecordWait abort_watch(const OldSideInputs& in) {
  return HandoverRecordWait{
      in.context.record_path,
      in.context.record.generation,
      "an operator abort request while the old gateway drains",
      "inspect active inference streams and retry or finalize the handover from the controller",
      kHandoverWaitSlice,
      kHandoverRecordPoll,
      [](HandoverState s) {
        switch (s) {
          case HandoverState::DrainAuthorized:
          case HandoverState::Draining:
            return HandoverWaitVerdict::wait();
          case HandoverState::AbortRequested:
            return HandoverWaitVerdict::done();
          // The drain writes Committing itself and then leaves its loop, so a watcher that still
          // reads this state produces a failure that the loop no longer collects.
          case HandoverState::Committing:
          case HandoverState::Complete:
            return HandoverWaitVerdict::fail(HandoverError::state("worker handover can no longer be aborted"));
          default:
            return HandoverWaitVerdict::fail(HandoverError::state(
                fmt::format("handover state {} cannot wait for an abort request", handover_state_name(s))));
        }
      }};
}

// The abort watcher of the drain: one bounded wait that keeps running across
// drain ticks; the drain loop looks at its result each tick.
struct AbortWatcher {
  boost::asio::cancellation_signal cancel;
  std::mutex mu;
  std::optional<HandoverResult<void>> result;
  bool running = false;

  // Call this for the first wait, or after take() has returned a result, when the previous wait
  // has ended. The handler holds `self`, which keeps the signal, the mutex and the result alive
  // until the wait finishes, even if the drain's frame is gone by then.
  void arm(const boost::asio::any_io_executor& executor, HandoverRecordWait wait, ClockPtr clock,
           const std::shared_ptr<AbortWatcher>& self) {
    running = true;
    auto task = await_handover_record(std::move(wait), std::move(clock));
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(cancel.slot(), [self](std::exception_ptr e, HandoverResult<void> r) {
          std::lock_guard lock(self->mu);
          self->running = false;
          // A wait that ends in an exception stores nothing, so take() does not report it as an
          // abort or a failure.
          if (!e) self->result = std::move(r);
        }));
  }
  // Moves the result out, so one finished wait is acted on once. Empty means there is nothing new
  // to handle.
  std::optional<HandoverResult<void>> take() {
    std::lock_guard lock(mu);
    return std::exchange(result, std::nullopt);
  }
  bool is_running() {
    std::lock_guard lock(mu);
    return running;
  }
};

// Commit means that Committing is on record and admission is still stopped. Left means that the
// failure or abort has been dealt with in full, and the caller just returns.
enum class DrainEnd { Commit, Left };

boost::asio::awaitable<DrainEnd> drain_old_gateway(OldSideInputs& in) {
  auto& admission = in.admission;
  // Admission stops before Draining is recorded. Each path below that returns Left resumes it
  // before the cleanup, which may take seconds.
  admission.stop();
  if (auto moved = advance_handover_as_old(in.context, HandoverState::Draining, admission.active_streams()); !moved) {
    admission.resume();
    auto failed = handle_handover_failure(in, moved.error());
    co_await std::move(failed);
    co_return DrainEnd::Left;
  }
  std::uint64_t written = admission.active_streams();
  const auto executor = co_await boost::asio::this_coro::executor;
  auto watcher = std::make_shared<AbortWatcher>();
  watcher->arm(executor, abort_watch(in), in.clock, watcher);
  // Ends the watcher on every way out of this coroutine, including an exception or the destruction
  // of its frame. Otherwise it could go on polling the record for the rest of its 300 s slice.
  struct StopWatcher {
    std::shared_ptr<AbortWatcher> w;
    ~StopWatcher() {
      if (w->is_running()) w->cancel.emit(boost::asio::cancellation_type::terminal);
    }
  } stop_watcher{watcher};

  for (;;) {
    const std::uint64_t count = admission.active_streams();
    // A write costs a lock and a file replacement, so it happens on a change: counts of 3, 3, 2
    // cause one write, at the 2. The write also checks for an abort, which may therefore show up
    // here before the watcher reports it.
    if (count != written) {
      if (auto moved = advance_handover_as_old(in.context, HandoverState::Draining, count); !moved) {
        admission.resume();
        auto failed = handle_handover_failure(in, moved.error());
        co_await std::move(failed);
        co_return DrainEnd::Left;
      }
      written = count;
    }
    if (count == 0) {
      // Zero streams is the way to a commit. The watcher has not been consulted in this tick, but
      // an abort already on record makes this locked change fail with OperatorAborted, so it is
      // not overrun.
      if (auto moved = advance_handover_as_old(in.context, HandoverState::Committing, 0); !moved) {
        admission.resume();
        auto failed = handle_handover_failure(in, moved.error());
        co_await std::move(failed);
        co_return DrainEnd::Left;
      }
      co_return DrainEnd::Commit;
    }
    auto exited = in.replacement->poll_exit();
    // `exited` without a value means the child could not be watched; a value holding text means it
    // ended. Both abandon the handover, since nothing would be there to take over.
    if (!exited || *exited) {
      const std::string reason = exited ? "replacement worker exited during inference drain: " + **exited
                                        : "cannot monitor replacement worker during inference drain: " + exited.error();
      admission.resume();
      auto abandoned = abandon_failed_handover(in, reason);
      co_await std::move(abandoned);
      co_return DrainEnd::Left;
    }
    if (auto watched = watcher->take()) {
      // A successful watch is the operator's abort, so the old worker goes back to service.
      if (*watched) {
        admission.resume();
        auto resumed = resume_after_handover_abort(in);
        co_await std::move(resumed);
        co_return DrainEnd::Left;
      }
      // Errors other than Timeout, such as a record of another generation, end the drain. A
      // Timeout just marks the end of one slice, and the drain itself has no time limit.
      if (watched->error().kind() != HandoverError::Kind::Timeout) {
        admission.resume();
        auto failed = handle_handover_failure(in, watched->error());
        co_await std::move(failed);
        co_return DrainEnd::Left;
      }
      kOldSideLog.warn("old gateway is still draining; rearming the bounded abort watcher",
                       {{"error", watched->error().display()}, {"generation", in.context.record.generation}});
      watcher->arm(executor, abort_watch(in), in.clock, watcher);
    }
    auto tick = in.clock->sleep(kDrainTick);
    co_await std::move(tick);
  }
}

// The job shares the child: the handover's frame may go while it waits.
struct StopReplacementJob {
  std::shared_ptr<ReplacementChild> child;
  void operator()() const { child->stop(kReplacementStopGrace); }
};

// Owns copies of the callable and the pid, so the pool thread does not reach into the coroutine's
// inputs.
struct MainPidJob {
  std::function<HandoverResult<void>(pid_t)> transfer;
  pid_t pid;
  HandoverResult<void> operator()() const { return transfer(pid); }
};

}  // namespace

// Three outcomes: an error when the child cannot be watched, an empty optional while it runs, and
// the exit text once it has ended. The text is cached because waitpid reaps the child, and a
// second waitpid for it would fail.
std::expected<std::optional<std::string>, std::string> ReplacementChild::poll_exit() {
  if (exit_text_) return exit_text_;
  // A pidfd becomes readable when its process ends, and the zero timeout makes this a plain check
  // that does not block.
  pollfd p{pidfd_.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, 0);
  if (ready < 0) return std::unexpected(std::string(std::strerror(errno)));
  if (ready == 0) return std::optional<std::string>{};
  int status = 0;
  pid_t got = 0;
  do {
    // Needs no WNOHANG: the pidfd has already reported the end, so the status is ready to collect.
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(std::string(std::strerror(errno)));
  exit_text_ = wait_status_text(status);
  return exit_text_;
}

// Blocks for up to the grace period and, after SIGKILL, until the process is gone, so it belongs
// on the blocking pool. A child whose exit is already cached gets no signal. Signals go through
// the pidfd, which cannot hit an unrelated process that reused the pid.
void ReplacementChild::stop(std::chrono::milliseconds grace) {
  if (exit_text_) return;
  (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGTERM, nullptr, 0);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto exited = poll_exit();
    // A polling error also ends the wait, without going on to SIGKILL.
    if (!exited || *exited) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0);
      // SIGKILL cannot be caught or ignored, so this wait has no bound. The poll_exit after it
      // reaps the child and caches its status.
      pollfd p{pidfd_.get(), POLLIN, 0};
      (void)::poll(&p, 1, -1);
      (void)poll_exit();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Picks the cleanup by error kind. An operator's abort keeps the record and moves it to
// OldResumed; other errors stop the replacement and remove the record.
boost::asio::awaitable<void> handle_handover_failure(OldSideInputs& inputs, HandoverError error) {
  if (error.kind() == HandoverError::Kind::OperatorAborted) {
    auto resumed = resume_after_handover_abort(inputs);
    co_await std::move(resumed);
    co_return;
  }
  auto abandoned = abandon_failed_handover(inputs, error.display());
  co_await std::move(abandoned);
}

// The order matters: the replacement is stopped before the executable is put back, and the record
// is removed last, because that step also lowers the flags that hold back this process's link.
boost::asio::awaitable<void> abandon_failed_handover(OldSideInputs& inputs, std::string reason) {
  kOldSideLog.error("replacement failed; abandoning worker handover", {{"reason", reason}});
  // A replacement left running would keep the node's identity connected and
  // later take the node lock on the new code while the old executable is back.
  // Its end is waited for on the pool: the grace before SIGKILL is seconds.
  auto stopping = spawn_blocking(StopReplacementJob{inputs.replacement});
  co_await std::move(stopping);
  // The executable, its backup and the marker as they were before the
  // update; a new build that cannot be taken back stays under probation.
  auto undo = await_undo_install(inputs.executable, inputs.marker_path, inputs.clock);
  // The optional carries an error text, so a value means failure. It is logged and the cleanup
  // goes on, because the link has to resume in either case.
  if (auto undone = co_await std::move(undo)) {
    kOldSideLog.error("cannot restore worker backup after failed handover", {{"error", *undone}});
  }
  remove_aborted_handover(inputs.context);
}

// Undoes the install before writing OldResumed, so the state is announced after the attempt to
// restore the old executable. Unlike abandon_failed_handover, it sends the replacement no signal.
boost::asio::awaitable<void> resume_after_handover_abort(OldSideInputs& inputs) {
  auto undo = await_undo_install(inputs.executable, inputs.marker_path, inputs.clock);
  if (auto undone = co_await std::move(undo)) {
    kOldSideLog.error("cannot restore worker backup after handover abort", {{"error", *undone}});
  }
  // OldResumed is the one target that an operator's abort does not override. The stream count is
  // written as 0.
  if (auto resumed = advance_handover_as_old(inputs.context, HandoverState::OldResumed, 0); !resumed) {
    kOldSideLog.error("cannot resume old worker generation after handover abort",
                      {{"error", resumed.error().display()}});
    co_return;
  }
  // Reached once OldResumed is on record; lowering the flags lets this process's link come back.
  set_handover_link_parked(false);
  set_handover_active(false);
}

boost::asio::awaitable<void> close_link_for_commit(ClockPtr clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Raised before the parked flag is checked, so the commit is already announced while this waits
  // for the link.
  set_handover_committing(true);
  if (handover_link_parked()) co_return;
  auto parked = wait_until_flag([] { return handover_link_parked(); });
  auto bound = clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kLinkCloseBound));
  (void)co_await tlvn::race(std::move(parked), std::move(bound));
  // Reads the flag again instead of the race's winner, so a link that parked just as the bound ran
  // out still counts as closed. A link that stays open delays the commit but does not stop it.
  if (!handover_link_parked()) {
    kOldSideLog.warn("controller link did not close before the handover commit; committing anyway");
  }
}

// Takes the inputs by value: this frame owns them while the helpers use references, and each
// helper is awaited before the frame ends.
boost::asio::awaitable<void> drive_old_side_handover(OldSideInputs in) {
  using namespace boost::asio::experimental::awaitable_operators;
  // An empty transfer or exit callback gets the real implementation. close_link has no such
  // default, and leaving it empty skips that step in phase C.
  if (!in.transfer_main_pid) in.transfer_main_pid = [](pid_t pid) { return systemd_transfer_main_pid(pid); };
  if (!in.exit_process) in.exit_process = [](int status) { exit_process_now(status); };
  const std::string& generation = in.context.record.generation;

  // Phase A: the controller's authorisation to drain, until the record
  // expires: a replacement that hangs before it is ready must not park this
  // process (and the node) for good. The record's wall-clock expiry becomes a
  // deadline on the handover clock.
  const auto now_unix_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // A record that expires in 90 s gives a deadline 90 s ahead; one already expired is clamped to 0
  // and abandoned in the first round, before a read. Later changes to the wall clock do not move
  // this deadline.
  const auto expiry = in.clock->steady_now() + std::chrono::milliseconds(
                                           std::max<std::int64_t>(0, in.context.record.expires_at_ms - now_unix_ms));
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(expiry - in.clock->steady_now());
    if (left <= std::chrono::milliseconds::zero()) {
      auto abandoned =
          abandon_failed_handover(in, "replacement worker was not authorised to take over before the handover expired");
      co_await std::move(abandoned);
      co_return;
    }
    auto exit_branch =
        replacement_exit(in.replacement, in.clock,
                         "replacement worker exited before proxy quorum: ", "cannot wait for replacement worker: ");
    auto wait = drain_authorization_wait(in);
    // The last slice is cut to the time left: with 700 s until expiry the waits last 300, 300 and
    // about 100 s.
    wait.slice = std::min(wait.slice, left);
    auto record_branch = await_handover_record(std::move(wait), in.clock);
    auto race = tlvn::race(std::move(exit_branch), std::move(record_branch));
    auto first = co_await std::move(race);
    // Index 0 is the child's exit, index 1 the record's verdict, in the order the branches were
    // given to race.
    if (first.index() == 0) {
      auto abandoned = abandon_failed_handover(in, std::get<0>(first));
      co_await std::move(abandoned);
      co_return;
    }
    auto& waited = std::get<1>(first);
    if (waited) break;
    if (waited.error().kind() != HandoverError::Kind::Timeout) {
      auto failed = handle_handover_failure(in, waited.error());
      co_await std::move(failed);
      co_return;
    }
    // The timeout was the expiry itself, so the top of the loop abandons the handover without
    // first logging that it is still pending.
    if (in.clock->steady_now() >= expiry) continue;
    kOldSideLog.warn("proxy quorum is still pending; keeping both worker gateways active",
                     {{"error", waited.error().display()}, {"generation", generation}});
  }

  // Phase B: the drain.
  auto drained = drain_old_gateway(in);
  // On Left the cleanup has already run, and a second one here would repeat it.
  if (co_await std::move(drained) != DrainEnd::Commit) co_return;

  // Phase C. Nothing may stay connected beside the replacement under this
  // node's identity, nor be cut off mid-command: the link answers what is
  // in flight and closes first.
  if (in.close_link) {
    auto closed = in.close_link(in.clock);
    co_await std::move(closed);
  }
  // Then the MainPID transfer, retried until it is acknowledged or the
  // replacement dies.
  const pid_t replacement_pid = in.replacement->pid();
  // No retry limit: the loop ends when the transfer is acknowledged or the replacement is found to
  // have ended. Until then admission stays stopped and the record stays at Committing.
  for (;;) {
    auto transfer = spawn_blocking(MainPidJob{in.transfer_main_pid, replacement_pid});
    auto transferred = co_await std::move(transfer);
    if (transferred) {
      // Nothing takes the install back any more: the ready copy of the old
      // build becomes the backup that a crash loop of the new one restores.
      auto settle = await_settle_update_leftovers(in.executable, in.marker_path, in.clock);
      // A failure is just logged, because MainPID has already moved and this process has to exit
      // anyway.
      if (auto settled = co_await std::move(settle); !settled) {
        kOldSideLog.warn("handed over, but cannot settle the install's rollback backup", {{"error", settled.error()}});
      }
      // The record stays "committing": the replacement completes it once it
      // holds the node lock.
      in.exit_process(0);
      // Matters when a supplied exit_process returns: without it the loop would go on after a
      // completed transfer.
      co_return;
    }
    (void)record_systemd_barrier_failure(in.context);
    kOldSideLog.error("could not transfer systemd MainPID; keeping both generations alive",
                      {{"error", transferred.error().display()}, {"replacement_pid", std::to_string(replacement_pid)}});
    auto exit_branch = replacement_exit(in.replacement, in.clock, "replacement worker exited before systemd handoff: ",
                                        "cannot monitor replacement worker before systemd handoff: ");
    auto pause = in.clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kMainPidRetry));
    // The pause between attempts doubles as a watch on the child, so its death is noticed without
    // waiting for the next transfer. If the pause wins, the loop tries again.
    auto race = tlvn::race(std::move(exit_branch), std::move(pause));
    auto first = co_await std::move(race);
    if (first.index() == 0) {
      // drain_old_gateway left admission stopped when it returned Commit, so it must be resumed
      // here for this process to serve again.
      in.admission.resume();
      auto abandoned = abandon_failed_handover(in, std::get<0>(first));
      co_await std::move(abandoned);
      co_return;
    }
  }
}

}  // namespace tlvn::handover
