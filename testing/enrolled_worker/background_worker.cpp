#include "enrolled_worker/background_worker.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tlvn {

std::uint16_t free_tcp_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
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
  ::kill(pid, SIGTERM);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace tlvn
