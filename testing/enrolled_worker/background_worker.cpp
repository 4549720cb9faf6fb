#include "enrolled_worker/background_worker.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <mutex>
#include <set>
#include <thread>

namespace tlvn {

std::uint16_t free_tcp_port() {
  // A test takes several ports before the worker binds any of them, and the
  // kernel may give a port just closed to the next bind: the worker's
  // health endpoint then held the port meant for its model-transfer
  // listener. So no port is handed out twice in one test process.
  static std::mutex mutex;
  static std::set<std::uint16_t> given;
  const std::lock_guard hold(mutex);
  boost::asio::io_context io;
  for (;;) {
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t port = a.local_endpoint().port();
    if (given.insert(port).second) return port;
  }
}

BackgroundWorker::BackgroundWorker(testing::IsolatedNode& node, const std::filesystem::path& log,
                                   std::vector<std::string> env, const std::filesystem::path& binary) {
  // The caller's log settings and systemd socket would change what the worker
  // prints and whom it notifies.
  std::vector<std::string> argv{"env", "-u", "RUST_LOG", "-u", "TLVN_LOG_FORMAT", "-u", "NOTIFY_SOCKET"};
  argv.insert(argv.end(), env.begin(), env.end());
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
