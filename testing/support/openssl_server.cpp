#include "support/openssl_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tlvn::testing {
namespace {

std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

// One log file per server, so that several in one test keep their own output.
std::atomic<int> servers_started{0};

}  // namespace

OpensslServer::OpensslServer(const TempDir& dir, const std::vector<std::string>& args, const std::string& reply)
    : log_(dir / ("s_server." + std::to_string(++servers_started) + ".log")) {
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = free_loopback_port();
    if (!launch(args, reply)) stop();
  }
}

OpensslServer::~OpensslServer() { stop(); }

std::string OpensslServer::output() const { return read_text(log_); }

bool OpensslServer::wait_until_done(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop();
  return true;
}

void OpensslServer::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

bool OpensslServer::launch(const std::vector<std::string>& args, const std::string& reply) {
  std::vector<std::string> argv = {"openssl",  "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                   "-naccept", "1"};
  argv.insert(argv.end(), args.begin(), args.end());
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return false;
  // Nothing allocates after the fork: another thread of the test may hold
  // the allocator's lock, which the child would wait on for ever.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string log_path = log_.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[0], 0);
    const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp("openssl", cargv.data());
    ::_exit(127);
  }
  ::close(pipefd[0]);
  if (pid < 0) {
    ::close(pipefd[1]);
    return false;
  }
  pid_ = pid;
  // Kept open: the reply goes out once a client is connected, and an early
  // end of input would make the server hang up.
  stdin_fd_ = pipefd[1];
  if (::write(stdin_fd_, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return false;
  for (int i = 0; i < 500; ++i) {
    if (output().find("ACCEPT") != std::string::npos) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // e.g. the port was taken in the meantime
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tlvn::testing
