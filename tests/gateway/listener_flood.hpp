#pragma once
// Hostile hosts on the LAN for the listeners' admission tests: one thread per
// source address (a loopback address of its own) opens connection after
// connection as fast as it can and keeps the newest of them open, each
// connection either silent, with a TLS handshake done (or, on a plain
// listener, a request head begun and never finished), or with a handshake
// and a request head that the listener refuses. A flood goes on until it is
// destroyed, so that every try of a test's genuine caller meets it however
// slowly a loaded machine runs the test; no step of it waits more than a
// second, so it ends soon after.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace tlvn::testing {

enum class FloodPattern {
  silent,        // TCP connects that say nothing
  handshake,     // a TLS handshake (plain listener: a request head begun), then nothing
  refused_head,  // a TLS handshake (plain listener: none) and a head without credentials
};

struct FloodSetup {
  std::uint16_t port = 0;
  std::vector<std::string> sources;  // one thread each
  FloodPattern pattern = FloodPattern::silent;
  bool tls = true;
  std::string refused_head;          // the request of a refused_head connection
  std::size_t keep_open = 8;         // per source: its newest connections stay open
};

class ListenerFlood {
 public:
  explicit ListenerFlood(FloodSetup setup) : setup_(std::move(setup)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    for (const auto& source : setup_.sources) threads_.emplace_back([this, source] { run(source); });
  }
  ~ListenerFlood() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    SSL_CTX_free(ctx_);
  }
  ListenerFlood(const ListenerFlood&) = delete;
  ListenerFlood& operator=(const ListenerFlood&) = delete;

  // Connections opened so far, all sources together.
  [[nodiscard]] std::size_t opened() const { return opened_.load(); }

 private:
  static int connect_from(const std::string& source, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // No wait of the flood outlasts a second: a stalled step gives up and
    // the next connection goes.
    const ::timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The port is chosen with the whole address pair: tens of thousands of
    // connections from one source must not run out of ports.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on);
    ::sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // One connection in the flood's pattern; false when the listener ended it.
  bool speak(int fd) const {
    if (setup_.pattern == FloodPattern::silent) return true;
    if (!setup_.tls) {
      const std::string text = setup_.pattern == FloodPattern::handshake ? std::string("GET / HTTP/1.1\r\nHo")
                                                                          : setup_.refused_head;
      return ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    bool ok = SSL_connect(ssl) == 1;
    if (ok && setup_.pattern == FloodPattern::refused_head) {
      ok = SSL_write(ssl, setup_.refused_head.data(), static_cast<int>(setup_.refused_head.size())) > 0;
    }
    // Freed without a close_notify: the connection stays as the caller left it.
    SSL_free(ssl);
    return ok;
  }

  void run(const std::string& source) {
    // A TLS write to a connection the listener ended raises SIGPIPE on the
    // writing thread: held back there, it never ends the test.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::deque<int> open;
    while (!stop_) {
      const int fd = connect_from(source, setup_.port);
      if (fd < 0) continue;
      opened_.fetch_add(1);
      if (!speak(fd)) {
        ::close(fd);
        continue;
      }
      open.push_back(fd);
      if (open.size() > setup_.keep_open) {
        ::close(open.front());
        open.pop_front();
      }
    }
    for (const int fd : open) ::close(fd);
  }

  FloodSetup setup_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::thread> threads_;
};

// How many times a test's genuine caller tries; TLVN_FLOOD_TRIES asks for
// more where the figure itself is wanted.
inline int genuine_tries() {
  const char* text = std::getenv("TLVN_FLOOD_TRIES");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 6;
}

// What a genuine caller met in its tries under a flood: answers are counted,
// not timed, and the slowest try is only told.
struct FloodTries {
  std::size_t answered = 0;
  std::chrono::milliseconds slowest{0};
};

// Runs `tries` tries of `genuine` (true: answered) under the flood `setup`,
// each meeting a flood that has gone through every slot (`slots`) since the
// last. A try has whatever limit `genuine` gives it: a connect whose SYN the
// flooded backlog dropped is sent again after one, three, seven, fifteen and
// thirty-one seconds.
inline FloodTries tries_under_flood(FloodSetup setup, std::size_t slots, int tries,
                                    const std::function<bool(int)>& genuine) {
  using namespace std::chrono_literals;
  FloodTries out;
  ListenerFlood flood(std::move(setup));
  // Handshakes come slower than the default slots fill on a busy machine.
  const auto warm = std::min<std::size_t>(2 * slots, 64);
  if (!eventually([&] { return flood.opened() >= warm; }, 60s)) {
    ADD_FAILURE() << "the flood never came on";
    return out;
  }
  for (int i = 0; i < tries; ++i) {
    const auto mark = flood.opened();
    if (!eventually([&] { return flood.opened() >= mark + slots; }, 60s)) {
      ADD_FAILURE() << "the flood stopped";
      return out;
    }
    const auto began = std::chrono::steady_clock::now();
    if (genuine(i)) ++out.answered;
    out.slowest = std::max(out.slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                            std::chrono::steady_clock::now() - began));
  }
  return out;
}

}  // namespace tlvn::testing
