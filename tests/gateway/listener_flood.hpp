#pragma once
// Hostile hosts on the LAN for the listeners' admission tests: one thread per
// source address (a loopback address of its own) opens connection after
// connection as fast as it can and keeps the newest of them open, each
// connection either silent, with a TLS handshake done (or, on a plain
// listener, a request head begun and never finished), or with a handshake
// and a request head that the listener refuses. A flood goes on until it is
// destroyed, so that every try of a test's genuine caller meets it however
// slowly a loaded machine runs the test; no step of it waits more than a
// second, so it ends soon after. And hosts with credentials that keep their
// connections alive between requests, as a client with a large pool does.
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gateway/serve/listener_limits.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

enum class FloodPattern {
  silent,        // TCP connects that say nothing
  handshake,     // a TLS handshake (plain listener: a request head begun), then nothing
  refused_head,  // a TLS handshake (plain listener: none) and a head without credentials
  client_hello,  // the same ClientHello sent again on every connection, then nothing (TLS only)
};

// A TCP connection to the listener on 127.0.0.1:`port` from `source` (a
// loopback address of its own), whose reads and writes each give up after
// `limit`; -1 when it could not be made.
inline int connect_from_source(const std::string& source, std::uint16_t port, std::chrono::seconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const ::timeval tv{static_cast<time_t>(limit.count()), 0};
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

// Holds SIGPIPE back on the calling thread: a write to a connection the
// listener ended never ends the test.
inline void hold_sigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

struct FloodSetup {
  std::uint16_t port = 0;
  std::vector<std::string> sources;  // one thread each, unless `threads`
  FloodPattern pattern = FloodPattern::silent;
  bool tls = true;
  std::string refused_head;          // the request of a refused_head connection
  std::size_t keep_open = 8;         // per thread: its newest connections stay open
  // When not 0, this many threads share the sources, each taking them in
  // turn, one connection from each.
  std::size_t threads = 0;
};

// `count` loopback addresses from 127.0.`third`.1 on, for a flood from
// many sources.
inline std::vector<std::string> loopback_sources(std::size_t count, unsigned third = 1) {
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < count; ++i) {
    sources.push_back("127.0." + std::to_string(third + i / 250) + "." + std::to_string(1 + i % 250));
  }
  return sources;
}

class ListenerFlood {
 public:
  explicit ListenerFlood(FloodSetup setup) : setup_(std::move(setup)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    if (setup_.pattern == FloodPattern::client_hello) client_hello_ = canned_client_hello();
    if (setup_.threads == 0) {
      for (const auto& source : setup_.sources) threads_.emplace_back([this, source] { run({source}); });
    } else {
      std::vector<std::vector<std::string>> shares(setup_.threads);
      for (std::size_t i = 0; i < setup_.sources.size(); ++i) shares[i % shares.size()].push_back(setup_.sources[i]);
      for (auto& share : shares) threads_.emplace_back([this, share] { run(share); });
    }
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
  // A ClientHello as the client library writes it, made once: each
  // connection of the flood costs the listener a whole server flight (its
  // key exchange and signature) and its sender only a write.
  std::string canned_client_hello() const {
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    (void)SSL_connect(ssl);  // wants the server's answer
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(std::max(0L, size)));
    SSL_free(ssl);
    return hello;
  }

  // One connection in the flood's pattern; false when the listener ended it.
  bool speak(int fd) const {
    if (setup_.pattern == FloodPattern::silent) return true;
    if (setup_.pattern == FloodPattern::client_hello) {
      return ::send(fd, client_hello_.data(), client_hello_.size(), MSG_NOSIGNAL) ==
             static_cast<ssize_t>(client_hello_.size());
    }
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

  void run(const std::vector<std::string>& sources) {
    // A TLS write to a connection the listener ended raises SIGPIPE on the
    // writing thread.
    hold_sigpipe();
    std::deque<int> open;
    for (std::size_t turn = 0; !stop_; ++turn) {
      // No wait of the flood outlasts a second: a stalled step gives up and
      // the next connection goes.
      const int fd = connect_from_source(sources[turn % sources.size()], setup_.port, std::chrono::seconds(1));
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
  std::string client_hello_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::vector<std::thread> threads_;
};

// Hosts on the LAN with credentials that keep connections alive, as a
// client library with a large pool of kept connections does: one thread per
// source address keeps `per_source` connections, each sending its request
// again every `refresh` and reading the whole answer, and opening a new
// connection at its next turn when the listener closed it. Every answer is
// checked whole, and every close of a kept connection between its requests
// is told clean (a FIN, under TLS after a close_notify) or not. A test may
// pause them, so that nothing of theirs meets its own caller's try.
struct KeptAliveSetup {
  std::uint16_t port = 0;
  std::vector<std::string> sources;  // one thread each
  bool tls = true;
  std::string request;  // with credentials, keeping its connection (HTTP/1.1)
  std::size_t per_source = 3;
  std::chrono::milliseconds refresh{8000};
};

class KeptAliveHosts {
 public:
  explicit KeptAliveHosts(KeptAliveSetup setup) : setup_(std::move(setup)) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    const std::lock_guard lock(pause_mutex_);  // threads_ is whole before a thread counts itself resting
    for (const auto& source : setup_.sources) threads_.emplace_back([this, source] { run(source); });
  }
  ~KeptAliveHosts() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    SSL_CTX_free(ctx_);
  }
  KeptAliveHosts(const KeptAliveHosts&) = delete;
  KeptAliveHosts& operator=(const KeptAliveHosts&) = delete;

  // Connections open now that have had an answer.
  [[nodiscard]] std::size_t held() const { return held_.load(); }
  // Whole answers with status 200.
  [[nodiscard]] std::size_t answered() const { return answered_.load(); }
  // Answers begun and not finished, or not 200.
  [[nodiscard]] std::size_t cut() const { return cut_.load(); }
  // Kept connections that the listener closed between their requests.
  [[nodiscard]] std::size_t closed_clean() const { return closed_clean_.load(); }
  [[nodiscard]] std::size_t closed_unclean() const { return closed_unclean_.load(); }
  [[nodiscard]] std::vector<std::string> unclean_why() const {
    std::lock_guard lock(unclean_mutex_);
    return unclean_why_;
  }
  // Every host stops sending requests and opening connections, once the
  // turn each is in has ended: when this returns, nothing of theirs is on
  // its way to the listener. They still see their kept connections close.
  void pause() {
    std::unique_lock lock(pause_mutex_);
    paused_ = true;
    paused_changed_.wait(lock, [&] { return resting_ == threads_.size(); });
  }
  // The hosts go on with their requests, those that fell due meanwhile first.
  void resume() {
    const std::lock_guard lock(pause_mutex_);
    paused_ = false;
  }

 private:
  struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
    bool kept = false;  // has had an answer
    std::chrono::steady_clock::time_point next{};
  };

  void drop(Conn& c) {
    if (c.ssl != nullptr) SSL_free(c.ssl);
    if (c.fd >= 0) ::close(c.fd);
    if (c.kept) held_.fetch_sub(1);
    c = Conn{.next = c.next};
  }

  bool open(Conn& c, const std::string& source) {
    c.fd = connect_from_source(source, setup_.port, std::chrono::seconds(10));
    if (c.fd < 0) return false;
    if (!setup_.tls) return true;
    c.ssl = SSL_new(ctx_);
    SSL_set_fd(c.ssl, c.fd);
    ::ERR_clear_error();
    return SSL_connect(c.ssl) == 1;
  }

  // Bytes read (0: the end of the connection, or a failure when `failed`).
  long read_some(Conn& c, char* into, std::size_t size, bool& clean_end) {
    clean_end = false;
    if (c.ssl == nullptr) {
      const auto n = ::recv(c.fd, into, size, 0);
      clean_end = n == 0;
      return n > 0 ? n : 0;
    }
    // SSL_get_error reads this thread's error queue first: an error left
    // there by an earlier connection would tell a clean close_notify as a
    // failure.
    ::ERR_clear_error();
    const int n = SSL_read(c.ssl, into, static_cast<int>(size));
    if (n > 0) return n;
    clean_end = SSL_get_error(c.ssl, n) == SSL_ERROR_ZERO_RETURN;
    return 0;
  }

  // Where a chunked body that starts at `from` ends (trailers are not
  // expected); npos while it is not complete.
  static std::size_t chunked_end(const std::string& text, std::size_t from) {
    for (;;) {
      const auto line_end = text.find("\r\n", from);
      if (line_end == std::string::npos) return std::string::npos;
      const auto size = std::stoull(text.substr(from, line_end - from), nullptr, 16);
      from = line_end + 2 + size + 2;
      if (from > text.size()) return std::string::npos;
      if (size == 0) return from;
    }
  }

  // One request and its answer, read whole by its Content-Length or its
  // chunks.
  void exchange(Conn& c) {
    const auto& request = setup_.request;
    ::ERR_clear_error();
    const bool sent = c.ssl != nullptr
                          ? SSL_write(c.ssl, request.data(), static_cast<int>(request.size())) > 0
                          : ::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                                static_cast<ssize_t>(request.size());
    std::string answer;
    std::size_t want = std::string::npos;
    std::size_t body_at = std::string::npos;
    bool chunked = false;
    char chunk[4096];
    while (sent && answer.size() != want) {
      bool clean_end = false;
      const auto n = read_some(c, chunk, sizeof chunk, clean_end);
      if (n <= 0) break;
      answer.append(chunk, static_cast<std::size_t>(n));
      const auto end_of_head = answer.find("\r\n\r\n");
      if (body_at == std::string::npos && end_of_head != std::string::npos) {
        body_at = end_of_head + 4;
        std::string head = answer.substr(0, end_of_head);
        for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const auto at = head.find("\r\ncontent-length:");
        chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
        if (at != std::string::npos) want = body_at + std::stoull(head.substr(at + 17));
        if (at == std::string::npos && !chunked) break;
      }
      if (chunked) {
        const auto end = chunked_end(answer, body_at);
        if (end != std::string::npos) want = end;
      }
    }
    if (want != std::string::npos && answer.size() == want && answer.starts_with("HTTP/1.1 200")) {
      answered_.fetch_add(1);
      if (!c.kept) held_.fetch_add(1);
      c.kept = true;
      return;
    }
    // Nothing of an answer: a connection refused or evicted before its
    // request, or a kept one that was closed as its request went, which
    // every client of kept connections tries again.
    if (!answer.empty()) cut_.fetch_add(1);
    drop(c);
  }

  // A kept connection that turned readable between its requests: the
  // listener closed it.
  void closed_between_requests(Conn& c) {
    char byte = 0;
    bool clean_end = false;
    const auto n = read_some(c, &byte, 1, clean_end);
    ((n == 0 && clean_end) ? closed_clean_ : closed_unclean_).fetch_add(1);
    if (!(n == 0 && clean_end)) {
      std::string why = n > 0 ? "a byte of data" : "no close_notify";
      if (n == 0 && c.ssl != nullptr) {
        const int e = errno;
        why += " ssl_error=" + std::to_string(SSL_get_error(c.ssl, 0)) + " errno=" + std::to_string(e);
        const char* reason = ERR_reason_error_string(ERR_peek_last_error());
        why += std::string(" ") + (reason != nullptr ? reason : "?");
      }
      std::lock_guard lock(unclean_mutex_);
      unclean_why_.push_back(why);
    }
    drop(c);
  }

  // Whether the host may take its turn; while paused it is counted resting.
  bool may_work(bool& resting) {
    const std::lock_guard lock(pause_mutex_);
    if (paused_ != resting) {
      resting = paused_;
      if (resting) {
        ++resting_;
      } else {
        --resting_;
      }
      paused_changed_.notify_all();
    }
    return !resting;
  }

  void run(const std::string& source) {
    hold_sigpipe();
    std::vector<Conn> conns(setup_.per_source);
    bool resting = false;
    while (!stop_) {
      for (auto& c : conns) {
        if (stop_ || !may_work(resting)) break;
        if (std::chrono::steady_clock::now() < c.next) continue;
        c.next = std::chrono::steady_clock::now() + setup_.refresh;
        if (c.fd < 0 && !open(c, source)) {
          drop(c);
          continue;
        }
        exchange(c);
      }
      // Between turns, a close of a kept connection is seen at once.
      std::vector<pollfd> fds;
      for (const auto& c : conns) fds.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < conns.size(); ++i) {
        if (conns[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
          closed_between_requests(conns[i]);
        }
      }
    }
    for (auto& c : conns) drop(c);
  }

  KeptAliveSetup setup_;
  SSL_CTX* ctx_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> answered_{0};
  std::atomic<std::size_t> cut_{0};
  std::atomic<std::size_t> closed_clean_{0};
  std::atomic<std::size_t> closed_unclean_{0};
  mutable std::mutex unclean_mutex_;
  std::vector<std::string> unclean_why_;
  std::mutex pause_mutex_;
  std::condition_variable paused_changed_;
  bool paused_ = false;
  std::size_t resting_ = 0;  // hosts that have seen the pause and take no turn
  std::vector<std::thread> threads_;
};

// What a newcomer met in its tries at a listener full of kept connections.
struct KeptAliveTries {
  int answered = 0;
  // Tries for which the listener evicted one connection: the newcomer's
  // way in at a full listener.
  int by_eviction = 0;
  std::vector<int> missed;
};

// Runs `tries` tries of a newcomer from the address `newcomer` (`genuine`,
// true: answered) at the listener of `limits`, which the kept connections
// of `hosts` keep full. Between tries the hosts work for a round of
// requests at least, until the listener is full of their connections again;
// each try then meets the hosts quiet and a kept connection that the
// listener itself sees idle for its grace, so that what the try meets is
// the listener's rule alone. With the hosts at work, a host's own new
// connection may take the last idle slot a moment before the try, or the
// newcomer's slot before its request is read, which no rule decides; and a
// host that waits for its next answer still looks idle by its own clock:
// beside busy loops, tries so timed missed 0 to 14 in 20, each on a
// listener right to refuse or evict them. Each try that evicted is followed
// until the victim's host has seen its kept connection close.
inline KeptAliveTries tries_among_kept(KeptAliveHosts& hosts, const gateway::ListenerLimits& limits,
                                       const std::string& newcomer, int tries, const std::function<bool(int)>& genuine) {
  using namespace std::chrono_literals;
  KeptAliveTries out;
  const auto from = boost::asio::ip::make_address(newcomer);
  // The newcomer's last connection has gone: every slot is the hosts'.
  const auto full = [&] {
    return limits.counters->active.load() == limits.max_connections && limits.sources->held(from) == 0;
  };
  for (int i = 0; i < tries; ++i) {
    for (;;) {
      // At work for a round of requests at least: their own new
      // connections take the slots of each other's idle ones meanwhile.
      const auto round = hosts.answered() + hosts.held();
      hosts.resume();
      if (!eventually([&] { return full() && hosts.answered() >= round; }, 120s)) {
        ADD_FAILURE() << "try " << i << ": the hosts never filled the listener again";
        return out;
      }
      hosts.pause();
      if (full()) break;
    }
    if (!eventually([&] { return limits.pending->kept_takeable() > 0; }, 60s)) {
      ADD_FAILURE() << "try " << i << ": no kept connection was ever idle for the grace";
      return out;
    }
    const auto evicted = limits.counters->evicted.load();
    const auto closes = hosts.closed_clean() + hosts.closed_unclean();
    if (genuine(i)) {
      ++out.answered;
    } else {
      out.missed.push_back(i);
    }
    if (limits.counters->evicted.load() != evicted + 1) continue;
    ++out.by_eviction;
    if (!eventually([&] { return hosts.closed_clean() + hosts.closed_unclean() > closes; }, 60s)) {
      ADD_FAILURE() << "try " << i << ": no host saw its kept connection close";
    }
  }
  hosts.resume();
  return out;
}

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
