#pragma once
// The update marker's lock as a daemon's task takes it: never in flock on an
// I/O thread, and never for ever. Each try runs on the blocking pool and
// does not wait; between tries the task sleeps on its clock, so the thread
// serves the controller link, heartbeats and commands meanwhile, and the
// wait ends at a deadline that the clock (a test's virtual one) decides.
// The holder is another process (an `apply` or a start counting its boot, a
// stuck or stopped one): a blocking flock could only be ended by its holder.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "core/clock.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

// How long a daemon's task waits for the lock: far beyond what any holder
// takes (an install copies a build of some hundred megabytes and flushes it;
// a start counts its boot), well short of a controller's patience with a
// command.
inline constexpr std::chrono::seconds kUpdateMarkerLockPatience{30};
// How often the lock is tried while another process holds it.
inline constexpr std::chrono::milliseconds kUpdateMarkerLockRetry{200};

struct UpdateMarkerLockFailure {
  util::IoError error;
  // The process that still held the lock when the wait ran out ("?" when
  // /proc/locks names none); empty when the lock could not be tried at all.
  std::string holder;
  std::chrono::milliseconds waited{0};

  [[nodiscard]] bool timed_out() const { return !holder.empty(); }
  // "the update marker's lock on /var/lib/tolvane is still held by process
  // 1234 after 30s" or "cannot lock the update marker: " and the error.
  [[nodiscard]] std::string display(const std::filesystem::path& marker) const;
};

// lock_update_marker (update_marker.hpp) for a task: the held descriptor, or
// the holder once `patience` has passed on `clock`. Logs "waiting for the
// update marker's lock" with the holder once, when the first try finds it
// held. Parameters by value: the caller's frame may go while a try runs.
[[nodiscard]] boost::asio::awaitable<std::expected<util::UniqueFd, UpdateMarkerLockFailure>> await_update_marker_lock(
    std::filesystem::path marker, bool create, ClockPtr clock,
    std::chrono::milliseconds patience = kUpdateMarkerLockPatience);

}  // namespace tlvn::handover
