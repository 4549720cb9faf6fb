// Release downloads over loopback: nginx serving files as a release endpoint
// would, and a scripted server that counts what it sent, so a refusal can be
// shown to come before the bytes it refuses.
#include "release/release_download.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <thread>

#include "support/test_support.hpp"

extern char** environ;

namespace tlvn::release {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

void send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// True once the client has closed its end (or reset it); false when it is
// still reading after `limit`, which only a faulty client makes the test wait for.
bool client_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[256];
  return ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0;
}

// One connection, one script: the request is read whole, then the script
// writes the answer and counts the body bytes it got out.
class ScriptedServer {
 public:
  using Script = std::function<void(int fd, std::atomic<std::size_t>& body_sent)>;
  explicit ScriptedServer(Script script) : listener_(listen_loopback(port_)) {
    thread_ = std::thread([this, script = std::move(script)] {
      const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      script(conn, body_sent_);
      ::close(conn);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tolvane-worker"; }
  // What the script got out, once it has ended: the client may finish
  // before the script counts the last bytes it sent.
  [[nodiscard]] std::size_t body_sent() {
    if (thread_.joinable()) thread_.join();
    return body_sent_;
  }

 private:
  std::uint16_t port_ = 0;
  int listener_;
  std::atomic<std::size_t> body_sent_{0};
  std::thread thread_;
};

std::string chunk(std::size_t n, char fill) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, fill) + "\r\n";
}

TEST(ReleaseDownload, RefusesAnAnnouncedLengthAboveTheCapBeforeAnyBodyByte) {
  ScriptedServer server([](int fd, std::atomic<std::size_t>& sent) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1001\r\n\r\n");
    if (client_closed(fd)) return;
    send_text(fd, std::string(1001, 'x'));
    sent += 1001;
  });
  const auto got = download_release_artifact_blocking(server.url(), 1000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download " + server.url() + ": body announces 1001 bytes, cap is 1000");
  EXPECT_EQ(server.body_sent(), 0u);
}

// Chunks of 1000 bytes against a 2500-byte cap: the third crosses it, and
// the server goes on only if the client keeps reading.
TEST(ReleaseDownload, UnannouncedBodyFailsAtTheChunkThatCrossesTheCap) {
  ScriptedServer server([](int fd, std::atomic<std::size_t>& sent) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      send_text(fd, chunk(1000, 'a'));
      sent += 1000;
    }
    if (client_closed(fd)) return;
    for (int i = 0; i < 7; ++i) {
      send_text(fd, chunk(1000, 'b'));
      sent += 1000;
    }
    send_text(fd, "0\r\n\r\n");
  });
  const auto got = download_release_artifact_blocking(server.url(), 2500);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "download " + server.url() + ": body exceeds the 2500-byte cap");
  EXPECT_EQ(server.body_sent(), 3000u);
}

TEST(ReleaseDownload, AcceptsABodyOfExactlyTheCap) {
  ScriptedServer server([](int fd, std::atomic<std::size_t>& sent) {
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(1000, 'a') + chunk(1000, 'b') +
                      chunk(500, 'c') + "0\r\n\r\n");
    sent += 2500;
  });
  const auto got = download_release_artifact_blocking(server.url(), 2500);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::string(1000, 'a') + std::string(1000, 'b') + std::string(500, 'c'));
}

using DownloadResult = std::expected<std::string, std::string>;

// Runs the asynchronous download on `io` and gives its result (or, when the
// task ended by cancellation, the exception's text).
std::function<void(std::exception_ptr, DownloadResult)> keep_download(std::optional<DownloadResult>& out) {
  return [&out](std::exception_ptr e, DownloadResult r) {
    if (!e) {
      out = std::move(r);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      out = std::unexpected(std::string("exception: ") + ex.what());
    }
  };
}

// A download of an aborted command stops with it, so the connection's
// teardown does not wait for the transfer to end by itself.
TEST(ReleaseDownload, AsyncDownloadFinishesOrIsAbandonedWithItsCaller) {
  // OpenSSL (under libcurl) set up on the main thread first, as the daemon
  // does with build_info(): set up first on a pool thread it leaves thread
  // memory behind that LeakSanitizer reports.
  (void)download_release_artifact_blocking("http://127.0.0.1:1/", 1);
  {
    ScriptedServer server(
        [](int fd, std::atomic<std::size_t>&) { send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nbytes"); });
    boost::asio::io_context io;
    std::optional<DownloadResult> got;
    boost::asio::co_spawn(io, download_release_artifact(server.url(), 100), keep_download(got));
    io.run();
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no result");
    EXPECT_EQ(**got, "bytes");
  }
  std::atomic<bool> stalled{false};
  std::atomic<bool> client_left{false};
  ScriptedServer server([&](int fd, std::atomic<std::size_t>& sent) {
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100, 'x'));
    sent += 100;
    stalled = true;
    client_left = client_closed(fd, std::chrono::seconds(60));
  });
  boost::asio::io_context io;
  boost::asio::cancellation_signal abort;
  std::optional<DownloadResult> got;
  boost::asio::co_spawn(io, download_release_artifact(server.url(), 1 << 20),
                        boost::asio::bind_cancellation_slot(abort.slot(), keep_download(got)));
  while (!stalled) io.run_one_for(std::chrono::milliseconds(10));
  abort.emit(boost::asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  ASSERT_TRUE(testing::eventually([&] { return client_left.load(); }));
}

// nginx-light with a configuration and paths of its own, as a release endpoint.
class Nginx {
 public:
  Nginx() {
    fs::create_directories(dir_ / "www");
    // nginx cannot report a port it picked: reserve one, free it, hand it over.
    const int probe = listen_loopback(port_);
    ::close(probe);
    const auto d = dir_.path().string();
    testing::write_text(dir_ / "nginx.conf", "daemon off;\nmaster_process off;\nuser root;\npid " + d +
                                                 "/nginx.pid;\nerror_log " + d +
                                                 "/error.log;\nevents { worker_connections 16; }\nhttp {\n"
                                                 "  access_log off;\n"
                                                 "  client_body_temp_path " +
                                                 d +
                                                 "/body;\n"
                                                 "  proxy_temp_path " +
                                                 d +
                                                 "/proxy;\n"
                                                 "  fastcgi_temp_path " +
                                                 d +
                                                 "/fastcgi;\n"
                                                 "  uwsgi_temp_path " +
                                                 d +
                                                 "/uwsgi;\n"
                                                 "  scgi_temp_path " +
                                                 d +
                                                 "/scgi;\n"
                                                 "  server {\n    listen 127.0.0.1:" +
                                                 std::to_string(port_) + ";\n    root " + d +
                                                 "/www;\n"
                                                 "    location = /to-file { return 302 file:///etc/hostname; }\n"
                                                 "  }\n}\n");
    std::vector<std::string> args{"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start nginx (scripts/install-deps installs nginx-light)");
    }
    const bool up = testing::eventually([&] {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port_);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      return ok;
    });
    if (!up) throw std::runtime_error("nginx did not start: " + testing::read_text(dir_ / "error.log"));
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  void serve(const std::string& name, const std::string& bytes) { testing::write_text(dir_ / "www" / name, bytes); }
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST(ReleaseDownload, FetchesFromAnHttpServerAndReportsItsRefusals) {
  Nginx nginx;
  std::string artifact(3 << 20, '\0');
  for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>(i * 7 + (i >> 11));
  nginx.serve("tolvane-worker", artifact);

  const auto whole = download_release_artifact_blocking(nginx.url("/tolvane-worker"), 4 << 20);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_TRUE(*whole == artifact);

  const auto missing = download_release_artifact_blocking(nginx.url("/tolvane-bench"), 4 << 20);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "download " + nginx.url("/tolvane-bench") + ": HTTP 404");

  // Controller-given URLs reach http and https only, after a redirect too.
  const auto redirected = download_release_artifact_blocking(nginx.url("/to-file"), 4 << 20);
  ASSERT_FALSE(redirected);
  EXPECT_TRUE(redirected.error().starts_with("download " + nginx.url("/to-file") + ": ")) << redirected.error();
  EXPECT_NE(redirected.error().find("file"), std::string::npos) << redirected.error();
}

TEST(ReleaseDownload, RefusesOtherSchemesAndUrlsThatDoNotParse) {
  TempDir tmp;
  testing::write_text(tmp / "secret", "local file");
  for (const std::string& url :
       {"file://" + (tmp / "secret").string(), std::string("/tolvane-worker"), std::string("ftp://127.0.0.1/x")}) {
    const auto got = download_release_artifact_blocking(url, 1 << 20);
    ASSERT_FALSE(got) << url;
    EXPECT_TRUE(got.error().starts_with("download " + url + ": ")) << got.error();
  }
}

}  // namespace
}  // namespace tlvn::release
