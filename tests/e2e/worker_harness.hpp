#pragma once
// Running the built worker in the background of an isolated node, and
// reaching its health endpoint.
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::uint16_t free_tcp_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// The health endpoint's body, or empty when it does not answer.
inline std::string health(std::uint16_t port) {
  try {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(s, asio::buffer(std::string("GET / HTTP/1.1\r\n\r\n")));
    std::string out;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(out), ec);
    const auto at = out.find("\r\n\r\n");
    return at == std::string::npos ? std::string() : out.substr(at + 4);
  } catch (const std::exception&) {
    return {};
  }
}

inline std::string wait_for_health(std::uint16_t port, const std::string& want, std::chrono::milliseconds limit = 30s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string body;
  while (std::chrono::steady_clock::now() < until) {
    body = health(port);
    if (body == want) break;
    std::this_thread::sleep_for(20ms);
  }
  return body;
}

// A worker running in the background inside `node`, its log in a file.
struct BackgroundWorker {
  BackgroundWorker(testing::IsolatedNode& node, const fs::path& log, std::vector<std::string> env,
                   const fs::path& binary = testing::worker_binary()) {
    std::vector<std::string> argv{"env", "-u", "RUST_LOG", "-u", "TLVN_LOG_FORMAT", "-u", "NOTIFY_SOCKET"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" run 2>\"$1\"", binary.string(), log.string()});
    pid = node.start(argv);
  }
  // SIGTERM, then the exit status (-1 when killed by a signal).
  int terminate() {
    ::kill(pid, SIGTERM);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid = -1;
};

}  // namespace tlvn
