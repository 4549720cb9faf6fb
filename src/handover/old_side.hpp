#pragma once
// The old process's side of a self-update handover: keep the old data gateway
// serving until the controller authorises the drain, drain it, pass systemd's
// MainPID to the replacement and end with status 0. A replacement that dies,
// a record taken over or a failed step abandons the handover (the install
// taken back, the replacement ended); an operator's abort resumes the old
// generation, its install taken back too.
#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handover/handover_store.hpp"
#include "handover/handover_wait.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

inline constexpr std::chrono::milliseconds kDrainTick{100};
inline constexpr std::chrono::seconds kMainPidRetry{1};
// How long an abandoned replacement gets after SIGTERM before SIGKILL.
inline constexpr std::chrono::seconds kReplacementStopGrace{5};

// The replacement process, watched through its pidfd so that a signal never
// reaches a process that reused its id. Reaped once.
class ReplacementChild {
 public:
  ReplacementChild(pid_t pid, util::UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status text once the child has ended (reaped then), else nothing.
  // An error when it cannot be watched.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> poll_exit();
  // SIGTERM, SIGKILL after `grace`, and the reap; nothing when already reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_;
  util::UniqueFd pidfd_;
  std::optional<std::string> exit_text_;
};

// Gateway admission of this process's data gateway, handed in from the
// gateway area.
struct GatewayAdmission {
  std::function<void()> stop;    // admit no new inference streams
  std::function<void()> resume;  // admit them again
  std::function<std::uint64_t()> active_streams;
};

struct OldSideInputs {
  HandoverOldContext context;
  std::shared_ptr<ReplacementChild> replacement;
  std::filesystem::path executable;   // the install that undo_install takes back
  std::filesystem::path marker_path;
  GatewayAdmission admission;
  ClockPtr clock = real_clock();
  // How the process ends once the replacement is the main process.
  std::function<void(int status)> exit_process;
  // The MainPID transfer; systemd_transfer_main_pid in production.
  std::function<HandoverResult<void>(pid_t)> transfer_main_pid;
  // Before the commit: this process's controller link answers what is in
  // flight and closes (close_link_for_commit in production). Unset: nothing.
  std::function<boost::asio::awaitable<void>(ClockPtr)> close_link;
};

// How long the commit waits for the controller link to have closed: the
// link's own bound for the replies in flight, and some room.
inline constexpr std::chrono::seconds kLinkCloseBound{15};

// Raises handover_committing (the link then answers the commands already
// running, refuses new ones and closes) and waits, at most kLinkCloseBound on
// `clock`, until the connection manager has parked the link.
[[nodiscard]] boost::asio::awaitable<void> close_link_for_commit(ClockPtr clock);

// Runs to one of three ends: process exit 0, the old generation resumed, or
// the handover abandoned. Start it on a strand of its own, not tied to the
// controller connection.
[[nodiscard]] boost::asio::awaitable<void> drive_old_side_handover(OldSideInputs inputs);

// OperatorAborted resumes; every other error abandons with its text. Each
// takes the install back (await_undo_install: the marker lock is awaited on
// `inputs.clock`, at most its patience, never on this thread) and goes on
// when it cannot, logging why. `inputs` lives in the caller's frame.
[[nodiscard]] boost::asio::awaitable<void> handle_handover_failure(OldSideInputs& inputs, HandoverError error);
[[nodiscard]] boost::asio::awaitable<void> abandon_failed_handover(OldSideInputs& inputs, std::string reason);
[[nodiscard]] boost::asio::awaitable<void> resume_after_handover_abort(OldSideInputs& inputs);

}  // namespace tlvn::handover
