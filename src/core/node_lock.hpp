#pragma once
// The node lock: at most one tolvane-worker daemon per node, enforced by an
// exclusive flock on one fixed file that holds the holder's process id.
//
// Lock file format: "<pid>\n" (decimal), a regular file with one link, mode
// 0644, owned by root or the daemon's effective user. Other processes (the
// self-update's holder check) read the pid; the flock is what excludes.
//
// A handover replacement starts while the old process still holds the lock:
// it keeps an empty NodeLockState and a keeper task polls until the old
// process lets go, then moves the new descriptor into that shared state.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/worker_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn {

// "/run/lock/tolvane-worker.lock"; deliberately not configurable.
[[nodiscard]] std::string node_lock_path();

// The one descriptor that holds the lock, or none while a replacement waits.
// Closing the descriptor (when the last shared reference goes) frees the lock;
// the file itself is never deleted.
class NodeLockState {
 public:
  NodeLockState() = default;
  explicit NodeLockState(util::UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] bool held() const;
  // Moves the descriptor out, leaving the state empty.
  [[nodiscard]] util::UniqueFd take();
  // Stores fd, closing whatever descriptor was held before.
  void replace(util::UniqueFd fd);

 private:
  mutable std::mutex mu_;
  util::UniqueFd fd_;
};

struct NodeLockHandle {
  std::string path;
  std::shared_ptr<NodeLockState> state;
};

// Takes the lock without waiting. Another holder gives AlreadyRunning(path);
// every other failure (including a lock file that is a symbolic link, has a
// second link, a foreign owner or a mode that cannot be made 0644) gives
// NodeLock(path, cause), and the lock is then not kept.
//
// A process that may not write the lock file still locks it read-only; it then
// leaves the holder record as it was rather than failing on the truncate.
[[nodiscard]] WorkerResult<NodeLockHandle> acquire_node_lock(const std::string& path);

struct NodeLockKeeperOptions {
  std::chrono::milliseconds retry_interval{100};
  // Runs on the blocking pool once the lock is stored in the shared state
  // (systemd MainPID refresh, handover record completion).
  std::function<void()> on_lock_taken;
  // Ends the process; replaceable so tests can watch the status-70 exit.
  std::function<void(int status)> exit_process;
  // True once the handover this keeper serves was aborted or given up: the
  // lock is then never taken, and once the old side has ended too, nothing
  // is left for this process to do (it ends with 0). Unset: never.
  std::function<bool()> handover_given_up;
  // Whether the handover's old side (the one process the lock may pass
  // from) still runs. When it has ended while the lock stays held, another
  // worker owns the node: the keeper ends the process with 70 rather than
  // wait to take the lock from it. Unset: the keeper only sees the lock.
  std::function<bool()> old_side_alive;
  // How many tries in a row must find the lock held with the old side gone
  // before the holder counts as another worker (a passing probe of the lock
  // is no owner).
  int foreign_holder_tries = 10;
};

// A replacement's keeper: retries the lock every retry_interval while the
// handover's old side holds it, with no limit; once taken, the lock belongs to
// `shared` (the command line's state). See the options for the ends of an
// aborted handover and of a node that another worker took meanwhile. Any other failure logs "replacement could not
// acquire the node lock after old generation exit" and ends the process with 70.
boost::asio::awaitable<void> node_lock_keeper(std::string path, std::shared_ptr<NodeLockState> shared,
                                              NodeLockKeeperOptions options);

}  // namespace tlvn
