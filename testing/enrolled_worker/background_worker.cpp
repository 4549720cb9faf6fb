/*
 * Starts the worker binary inside an isolated node and from then on handles it only through its
 * pid. terminate() and kill_now() signal the process and wait for it, while wait_exit() polls
 * without sending anything. The object has no destructor that ends the process, so its owner must
 * do so.
 */
#include "enrolled_worker/background_worker.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace tlvn {

BackgroundWorker::BackgroundWorker(testing::IsolatedNode& node, const std::filesystem::path& log,
                                   std::vector<std::string> env, const std::filesystem::path& binary) {
  // The caller's log settings and systemd socket would change what the worker
  // prints and whom it notifies.
  std::vector<std::string> argv{"env", "-u", "RUST_LOG", "-u", "TLVN_LOG_FORMAT", "-u", "NOTIFY_SOCKET"};
  // env applies its -u options first and the assignments after them, so a caller can still set one
  // of the removed variables anew.
  argv.insert(argv.end(), env.begin(), env.end());
  // The two paths arrive as $0 and $1, so they need no quoting in the script. exec replaces the
  // shell, leaving none between the signals and the worker.
  argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" run 2>\"$1\"", binary.string(), log.string()});
  pid = node.start(argv);
}

int BackgroundWorker::terminate() {
  if (pid <= 0) return -2;  // it already ended and was reaped
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BackgroundWorker::kill_now() {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::optional<int> BackgroundWorker::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      pid = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (got < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tlvn
