/*
 * Runs nginx as a child process that serves a folder on a loopback port. Each try picks a port,
 * writes a config into the object's own folder, forks and then polls until the port accepts a
 * connection. pid_ tells whether a server runs: it is set once the port answers, and stop() clears
 * it.
 */
#include "gateway_fixture/nginx_server.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <thread>

namespace tlvn::testing {

namespace fs = std::filesystem;

namespace {

// Port 0 has the system pick. The acceptor closes on return, which frees the port for nginx but
// also for others, hence the retries in the constructor.
std::uint16_t nginx_free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

bool accepts(std::uint16_t port) {
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

NginxServer::NginxServer(const fs::path& root, bool access_log) {
  // If no try succeeds, the constructor returns normally and pid_ stays negative, so stop() does
  // nothing.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = nginx_free_port();
    const auto d = dir_.path().string();
    // Started as root, nginx would by default run its workers as another user, who may not be able
    // to read the test's folders. "daemon off" keeps nginx the forked process itself, so waitpid
    // and the signals reach it. The temp paths avoid default folders that may not be writable.
    write_text(dir_ / "nginx.conf", std::string(::geteuid() == 0 ? "user root;\n" : "") + "worker_processes 1;\npid " +
                                        d + "/nginx.pid;\nerror_log " + d +
                                        "/error.log;\ndaemon off;\nevents { worker_connections 256; }\nhttp {\n" +
                                        (access_log ? "  log_format ranges '$status $http_range $bytes_sent';\n"
                                                      "  access_log " +
                                                          d + "/access.log ranges;\n"
                                                    : std::string("  access_log off;\n")) +
                                        "  client_body_temp_path " + d +
                                        "/body;\n"
                                        "  proxy_temp_path " +
                                        d + "/proxy;\n  fastcgi_temp_path " + d +
                                        "/fastcgi;\n"
                                        "  uwsgi_temp_path " +
                                        d + "/uwsgi;\n  scgi_temp_path " + d +
                                        "/scgi;\n"
                                        "  default_type application/octet-stream;\n"
                                        "  server { listen 127.0.0.1:" +
                                        std::to_string(port_) + "; root " + root.string() + "; }\n}\n");
    // Nothing allocates after the fork: another thread of the test may hold
    // the allocator's lock, which the child would wait on for ever.
    const std::string config = (dir_ / "nginx.conf").string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execlp("nginx", "nginx", "-c", config.c_str(), "-p", d.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up (port taken)
      if (accepts(port_)) {
        pid_ = pid;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

NginxServer::~NginxServer() { stop(); }

void NginxServer::stop() {
  // SIGQUIT lets nginx finish the requests it is serving, so the wait lasts until they are done.
  // Clearing pid_ makes a second call, such as the destructor's, do nothing.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGQUIT);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tlvn::testing
