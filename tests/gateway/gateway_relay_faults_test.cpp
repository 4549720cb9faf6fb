// The relay against an engine that misbehaves and callers that leave at
// awkward moments: a scripted engine on loopback (each connection runs a
// script on a thread of its own) behind the real gateway, and callers that
// speak TLS straight over their socket, so that each decides exactly what
// goes out (a close_notify, a FIN, half a body).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/handover_flags.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/manual_clock.hpp"
#include "gateway/serve/listener_limits.hpp"
#include "gateway_fixture/stand_in_engine.hpp"
#include "gateway_harness.hpp"
#include "support/log_capture.hpp"

namespace tlvn::gateway::relay_faults_test {
namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

class ScriptedEngine;

// One connection of the scripted engine, as its script sees it.
class EngineConn {
 public:
  EngineConn(int fd, ScriptedEngine& engine) : fd_(fd), engine_(engine) {}
  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] ScriptedEngine& engine() const { return engine_; }
  // The next request's head; none once the gateway closed the connection.
  std::optional<std::string> read_head() {
    for (;;) {
      if (const auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        auto head = pending_.substr(0, end + 4);
        pending_.erase(0, end + 4);
        return head;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Reads until the gateway closes its end: true then, false on any other end.
  bool read_until_closed() {
    pending_.clear();
    for (;;) {
      char b[4096];
      const auto n = ::recv(fd_, b, sizeof b, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  void write(const std::string& bytes) const {
    std::size_t at = 0;
    while (at < bytes.size()) {
      const auto n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

 private:
  bool fill() {
    char b[4096];
    const auto n = ::recv(fd_, b, sizeof b, 0);
    if (n <= 0) return false;
    pending_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  ScriptedEngine& engine_;
  std::string pending_;
};

// The request line's method and target.
std::pair<std::string, std::string> request_line(const std::string& head) {
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  return {head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1)};
}

std::string answer_of(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A plain-HTTP engine on 127.0.0.1 whose every connection runs `script`.
// A script that waits for the test waits in await_release, which also ends
// when the engine goes.
class ScriptedEngine {
 public:
  using Script = std::function<void(EngineConn&)>;
  // `receive_buffer`: the accepted sockets' receive buffer, when set (an
  // engine that stops reading then holds back little).
  explicit ScriptedEngine(Script script, int receive_buffer = 0) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        fds_.push_back(fd);
        ++accepted_;
        runners_.emplace_back([this, fd] {
          EngineConn conn(fd, *this);
          script_(conn);
        });
      }
    });
  }
  ~ScriptedEngine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    released_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : runners_) t.join();
    for (const int fd : fds_) ::close(fd);
    ::close(listener_);
  }
  ScriptedEngine(const ScriptedEngine&) = delete;
  ScriptedEngine& operator=(const ScriptedEngine&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::size_t accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
  }
  void release() {
    std::lock_guard lock(mu_);
    ++releases_;
    released_.notify_all();
  }
  // Until release() was called `n` times; false when the engine goes first.
  bool await_release(std::size_t n) {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return stopping_ || releases_ >= n; });
    return !stopping_;
  }

 private:
  Script script_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::size_t accepted_ = 0;
  std::size_t releases_ = 0;
  std::vector<int> fds_;
  std::thread acceptor_;
  std::vector<std::thread> runners_;
};

struct CallerAnswer {
  int status = 0;  // 0: no complete answer
  std::string body;
  std::optional<std::string> content_length;  // the answer's "content-length", when it has one
  std::string reason;
};

// A caller of the gateway over its own socket, with OpenSSL on the socket
// itself: what it sends (a close_notify, a FIN) leaves when it says so. Its
// reads give up after a while, so that a gateway that never answers fails
// the test instead of hanging it.
class TlsCaller {
 public:
  explicit TlsCaller(std::uint16_t port, int max_version = 0, int send_buffer = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_, max_version);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    connected_ = connected_ && SSL_connect(ssl_) == 1;
  }
  ~TlsCaller() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsCaller(const TlsCaller&) = delete;
  TlsCaller& operator=(const TlsCaller&) = delete;

  [[nodiscard]] bool connected() const { return connected_; }
  [[nodiscard]] int version() const { return SSL_version(ssl_); }
  bool send(const std::string& bytes) {
    return SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
  }
  // The next answer, read whole; status 0 when none came whole. An end of
  // the connection completes only an answer whose head has come (one whose
  // body runs to the end): a parser given nothing takes the end for an
  // empty answer of its default status.
  CallerAnswer read_answer(bool head_request = false) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    parser.eager(true);
    const auto answer = [&] {
      const auto& message = parser.get();
      CallerAnswer got{static_cast<int>(message.result_int()), message.body(), std::nullopt,
                       std::string(message.reason())};
      if (const auto length = message.find(http::field::content_length); length != message.end())
        got.content_length = std::string(length->value());
      return got;
    };
    for (;;) {
      boost::beast::error_code ec;
      if (!pending_.empty()) {
        const auto used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) return {};
        if (parser.is_done()) return answer();
        if (used > 0 && !pending_.empty()) continue;
      }
      if (!read_more()) {
        if (!parser.is_header_done()) return {};
        parser.put_eof(ec);
        if (!ec && parser.is_done()) return answer();
        return {};
      }
    }
  }
  // Whether the gateway ends the connection here, with no byte more: its
  // close_notify or its end of the socket (a read that only timed out is
  // no end).
  bool ends_here() {
    if (!pending_.empty()) return false;
    char b[256];
    errno = 0;
    const int n = SSL_read(ssl_, b, sizeof b);
    if (n > 0) {
      pending_.append(b, static_cast<std::size_t>(n));
      return false;
    }
    const int why = SSL_get_error(ssl_, n);
    if (why == SSL_ERROR_ZERO_RETURN) return true;
    return (why == SSL_ERROR_SYSCALL || why == SSL_ERROR_SSL) && errno != EAGAIN && errno != EWOULDBLOCK;
  }
  // Reads raw answer bytes until they hold `text`.
  bool read_until(const std::string& text) {
    while (pending_.find(text) == std::string::npos) {
      if (!read_more()) return false;
    }
    return true;
  }
  // Sends a body of `total` bytes as far as the gateway takes it: stops once
  // the socket has stayed full for a while (everything between here and an
  // engine that reads no more is full then). The bytes sent.
  std::uint64_t send_until_stuck(std::uint64_t total) {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    const std::string piece(64 * 1024, 'b');
    std::uint64_t sent = 0;
    while (sent < total) {
      const int n = SSL_write(ssl_, piece.data(), static_cast<int>(piece.size()));
      if (n > 0) {
        sent += static_cast<std::uint64_t>(n);
        continue;
      }
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) break;
      pollfd p{fd_, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 0) break;
    }
    return sent;
  }
  // The socket's close drops what is queued and resets the connection.
  void reset_on_close() {
    linger drop{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &drop, sizeof drop);
  }
  // Sends the TLS close_notify alert (and nothing more).
  void close_notify() { SSL_shutdown(ssl_); }
  // The caller's end of the socket: a FIN goes out.
  void close_socket() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool read_more() {
    char b[16 * 1024];
    const int n = SSL_read(ssl_, b, sizeof b);
    if (n <= 0) return false;
    pending_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

std::string request(const std::string& method, std::uint16_t engine, const std::string& path,
                    const std::string& extra = {}, const std::string& version = "HTTP/1.1") {
  return method + " /engine/" + std::to_string(engine) + path + " " + version +
         "\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n" + extra + "\r\n";
}

// Both counts a relay holds are down again.
bool relays_ended(testing::GatewayHarness& gw) {
  return gateway_active_stream_count() == 0 && gw.traffic_gate().relays_in_flight() == 0;
}

std::string relay_counts(testing::GatewayHarness& gw) {
  return "active streams " + std::to_string(gateway_active_stream_count()) + ", relays in flight " +
         std::to_string(gw.traffic_gate().relays_in_flight());
}

// How often the gateway told that the engine at `route` ("/engine/<port>/")
// is distrusted.
std::size_t distrust_told(const testing::LogCapture& log, const std::string& route) {
  std::size_t n = 0;
  for (const auto& line : log.matching("engine sent bytes outside an answer"))
    n += line.find(route) != std::string::npos ? 1 : 0;
  return n;
}

// An engine that answers the first caller's request oddly (an interim head
// first, more bytes than it stated, a body to a HEAD), and the next callers
// ride its kept connection: each gets its own answer and nothing of
// another's. Part of the odd answer may follow only once the first caller
// has its answer (bytes that come after the gateway has seen the answer end).
struct OddAnswerCase {
  std::string name;
  std::string first_method;
  std::string at_once;
  std::string after_first_answer;
  bool late_waits_for_caller = false;
  int first_status = 200;
  std::string first_body;
  // The first answer's "content-length": a HEAD's answer states the length
  // the engine gave, a chunked answer none.
  std::optional<std::string> first_length;
};

void PrintTo(const OddAnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswersStayWithTheirCaller : public ::testing::TestWithParam<OddAnswerCase> {};

TEST_P(AnswersStayWithTheirCaller, WhateverTheEngineSends) {
  const auto& c = GetParam();
  std::atomic<bool> late_written{false};
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      if (target == "/first") {
        conn.write(c.at_once);
        if (c.late_waits_for_caller && !conn.engine().await_release(1)) return;
        conn.write(c.after_first_answer);
        late_written = true;
        continue;
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  {
    TlsCaller a(gw.port());
    ASSERT_TRUE(a.connected());
    ASSERT_TRUE(a.send(request(c.first_method, engine.port(), "/first")));
    const auto got = a.read_answer(c.first_method == "HEAD");
    EXPECT_EQ(got.status, c.first_status);
    EXPECT_EQ(got.body, c.first_body);
    EXPECT_EQ(got.content_length, c.first_length);
  }
  engine.release();
  ASSERT_TRUE(testing::eventually([&] { return late_written.load(); }, 30s));
  for (const std::string path : {"/second", "/third"}) {
    // The last relay has given its connection back.
    ASSERT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s));
    TlsCaller next(gw.port());
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(next.send(request("GET", engine.port(), path)));
    const auto got = next.read_answer();
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, "answer to " + path);
  }
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s));
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, AnswersStayWithTheirCaller,
    ::testing::Values(
        OddAnswerCase{"InterimHeadsBeforeTheAnswer", "GET",
                      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n",
                      answer_of("answer to /first"), false, 200, "answer to /first"},
        OddAnswerCase{"MoreBytesThanItsContentLength", "GET", answer_of("answer to /first"), answer_of("stray"), true,
                      200, "answer to /first"},
        OddAnswerCase{"ABodyToAHead", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n", "answer to /first",
                      true, 200, "", "16"}),
    [](const auto& info) { return info.param.name; });

// An answer that has no body by rule (to a HEAD, a 204, a 304) leaves the
// engine's connection closed, never kept: bytes the engine sends after it
// (a body it owed the HEAD, a late stray answer) cannot be told from the
// next answer on that connection, and a peek when it is taken again only
// sees what had come by then. Here the engine sends its stray answer only
// once the next request has come on the same connection.
struct BodylessCase {
  std::string name;
  std::string method;
  std::string extra;   // the first request's own headers
  std::string answer;  // the engine's answer to it
  int status = 200;
};

void PrintTo(const BodylessCase& c, std::ostream* os) { *os << c.name; }

class AnEngineConnectionAfterABodylessAnswer : public ::testing::TestWithParam<BodylessCase> {};

TEST_P(AnEngineConnectionAfterABodylessAnswer, IsNotKeptForTheNextCaller) {
  const auto& c = GetParam();
  std::atomic<int> strays{0};
  ScriptedEngine engine([&](EngineConn& conn) {
    bool owes_stray = false;
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      if (target == "/first") {
        conn.write(c.answer);
        owes_stray = true;
        continue;
      }
      if (owes_stray) {
        conn.write(answer_of("stray"));
        ++strays;
        owes_stray = false;
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  {
    TlsCaller first(gw.port());
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.send(request(c.method, engine.port(), "/first", c.extra)));
    const auto got = first.read_answer(c.method == "HEAD");
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, "");
  }
  // The first relay is over: its engine connection is kept or gone by now.
  ASSERT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  TlsCaller next(gw.port());
  ASSERT_TRUE(next.connected());
  ASSERT_TRUE(next.send(request("GET", engine.port(), "/second")));
  const auto got = next.read_answer();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "answer to /second");
  EXPECT_EQ(strays.load(), 0) << "the bodyless answer's connection was kept";
  EXPECT_EQ(engine.accepted(), 2u);
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s));
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, AnEngineConnectionAfterABodylessAnswer,
    ::testing::Values(BodylessCase{"Head", "HEAD", "", "HTTP/1.1 200 OK\r\nContent-Length: 16\r\n\r\n", 200},
                      BodylessCase{"NoContent", "DELETE", "", "HTTP/1.1 204 No Content\r\n\r\n", 204},
                      BodylessCase{"NotModified", "GET", "If-None-Match: \"v1\"\r\n",
                                   "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\nContent-Length: 16\r\n\r\n", 304}),
    [](const auto& info) { return info.param.name; });

// An engine whose answer runs on past its end a little later (more bytes
// than its stated length, bytes behind its last chunk): here the late bytes
// are a whole answer, and come once the next request has reached the engine
// on the connection kept from the first, just before that request's own
// answer. Nothing can tell them from that answer: they reach that one
// caller. The real answer behind them shows the engine spoke out of turn,
// and none of its connections is kept after that: each later relay has a
// connection of its own, and its own answer. One caller sends every
// request, so every relay runs on one loop, with its one pool.
struct LateStrayCase {
  std::string name;
  std::string answer;  // the engine's whole answer to the first request
  std::string body;    // what the caller gets of it
};

void PrintTo(const LateStrayCase& c, std::ostream* os) { *os << c.name; }

class AWholeAnswerAfterAReuse : public ::testing::TestWithParam<LateStrayCase> {};

TEST_P(AWholeAnswerAfterAReuse, ReachesOneCallerAndTheEngineIsDistrusted) {
  const auto& c = GetParam();
  testing::LogCapture log;
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      if (target == "/first") {
        conn.write(c.answer);
        continue;
      }
      if (target == "/second") {
        conn.write(answer_of("stray") + answer_of("answer to /second"));
        continue;
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  const auto ask = [&](const std::string& path) {
    EXPECT_TRUE(caller.send(request("GET", engine.port(), path)));
    auto got = caller.read_answer();
    EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
    return got;
  };
  const auto first = ask("/first");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, c.body);
  const auto second = ask("/second");
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "stray");
  EXPECT_EQ(engine.accepted(), 1u);
  const auto route = "/engine/" + std::to_string(engine.port()) + "/";
  EXPECT_TRUE(testing::eventually([&] { return distrust_told(log, route) == 1; }, 30s)) << log.all();
  for (const std::string path : {"/third", "/fourth"}) {
    const auto got = ask(path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, "answer to " + path);
  }
  EXPECT_EQ(engine.accepted(), 3u);
  EXPECT_EQ(distrust_told(log, route), 1u) << log.all();
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, AWholeAnswerAfterAReuse,
    ::testing::Values(LateStrayCase{"AfterItsStatedLength", answer_of("answer to /first"), "answer to /first"},
                      LateStrayCase{
                          "AfterItsLastChunk",
                          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nanswer to /first\r\n0\r\n\r\n",
                          "answer to /first"},
                      LateStrayCase{"AfterAnEmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", ""}),
    [](const auto& info) { return info.param.name; });

// A faulty engine sends stray bytes after every answer it gives, a while
// after that answer has gone: a whole answer nobody asked for, a head
// whose body is cut short, part of a head, bytes no answer begins with. Its
// next caller comes a while after the answer too. A stray that lands while
// the connection waits idle closes it; one that lands after the next
// request took the connection is read where that request's answer should
// begin. Either way the engine is distrusted then, and each later request
// has a connection of its own. So no 200 answer holds a byte of a stray,
// but for at most one whole forged answer per engine, before it is
// distrusted; every later caller gets its own answer. When the first stray
// lands is the machine's to say (a stray meant 5 ms after an answer may
// come rounds later on a busy one): what holds whenever it lands is that
// at most one answer per engine is not its caller's own. Every row has its own
// engine, and the rows run side by side against one gateway.
struct StrayKind {
  std::string name;
  std::string bytes;
};

TEST(GatewayRelay, StraysBetweenAnEnginesAnswersReachNoCallerOnceItIsDistrusted) {
  const std::vector<StrayKind> kinds{
      {"whole forged answer", "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nFORGED"},
      {"forged head with its body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 64\r\n\r\nFORGED"},
      {"part of a head", "HTTP/1.1 200 OK\r\nContent-Le"},
      {"bytes no answer begins with", "FORGED\r\n"},
  };
  const std::vector<std::chrono::milliseconds> stray_delays{5ms, 30ms, 70ms, 300ms, 1000ms};
  const std::vector<std::chrono::milliseconds> caller_delays{10ms, 150ms, 1000ms};
  constexpr int kRounds = 5;

  testing::LogCapture log;
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());

  struct Row {
    std::string name;
    std::string stray;
    std::chrono::milliseconds stray_delay;
    std::chrono::milliseconds caller_delay;
    std::unique_ptr<testing::StandInEngine> engine;
    std::string route;
    std::string failures;
  };
  std::vector<Row> rows;
  for (const auto& kind : kinds) {
    for (const auto stray_delay : stray_delays) {
      for (const auto caller_delay : caller_delays) {
        Row row{kind.name + ", stray " + std::to_string(stray_delay.count()) + " ms, next caller " +
                    std::to_string(caller_delay.count()) + " ms",
                kind.bytes, stray_delay, caller_delay, std::make_unique<testing::StandInEngine>(), {}, {}};
        row.route = "/engine/" + std::to_string(row.engine->port()) + "/";
        gw.traffic_gate().register_engine_endpoint(row.engine->port(), "wl-" + std::to_string(rows.size()),
                                                   "127.0.0.1");
        rows.push_back(std::move(row));
      }
    }
  }

  const auto run = [&](Row& row) {
    std::ostringstream failures;
    // One caller connection while it lasts, so that the relays run on one
    // loop, whose pool keeps the engine's connection.
    std::unique_ptr<TlsCaller> caller;
    int forged = 0;
    int not_own = 0;
    for (int round = 0; round < kRounds; ++round) {
      if (!caller) caller = std::make_unique<TlsCaller>(gw.port());
      // Known to be distrusted before this request went out.
      const bool distrusted = distrust_told(log, row.route) > 0;
      const auto path = "/round-" + std::to_string(round);
      if (!caller->connected() || !caller->send(request("GET", row.engine->port(), path))) {
        failures << path << ": not sent\n";
        break;
      }
      const auto got = caller->read_answer();
      if (got.status != 200) caller.reset();
      const auto report = nlohmann::json::parse(got.body, nullptr, false);
      const bool own = got.status == 200 && report.is_object() && report.value("target", "") == path;
      const bool was_forged = got.status == 200 && got.body.starts_with("FORGED");
      if (was_forged) ++forged;
      if (got.status == 200 && !own && !was_forged) {
        failures << path << ": a 200 answer that is neither its own nor a forged one: " << got.body << "\n";
      } else if (got.status == 502) {
        if (!got.body.starts_with(R"({"error":)")) failures << path << ": a 502 without the gateway's body\n";
      } else if (got.status != 200) {
        failures << path << ": status " << got.status << "\n";
      }
      if (distrusted && !own) failures << path << ": not its own answer after the engine was distrusted\n";
      // The first stray to land, wherever it lands, has the engine
      // distrusted: no later caller meets another.
      if (!own && ++not_own > 1) failures << path << ": a second answer not its own (status " << got.status << ")\n";
      if (got.status == 0) break;
      // The stray goes only once the engine has given its answer: a caller
      // that got a stray in its place has it before the engine has even
      // read the request, and a stray meant for after that answer would go
      // ahead of it. The engine would then be one answer behind, every
      // answer whole, which nothing in HTTP/1.1 lets the gateway see.
      if (!testing::eventually([&] { return row.engine->answered(path); }, 30s)) {
        failures << path << ": the engine never answered\n";
        break;
      }
      row.engine->stray_after(row.stray, row.stray_delay);
      std::this_thread::sleep_for(row.caller_delay);
    }
    if (forged > 1) failures << forged << " forged answers reached callers\n";
    row.failures = failures.str();
  };
  std::vector<std::thread> threads;
  for (auto& row : rows) threads.emplace_back([&run, &row] { run(row); });
  for (auto& t : threads) t.join();

  // Every engine sent strays on a connection the gateway kept: it was
  // distrusted, and told once.
  EXPECT_TRUE(testing::eventually(
      [&] {
        return std::all_of(rows.begin(), rows.end(), [&](const Row& row) { return distrust_told(log, row.route) > 0; });
      },
      30s));
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.failures, "");
    EXPECT_EQ(distrust_told(log, row.route), 1u);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) gw.traffic_gate().forget_workload("wl-" + std::to_string(i));
}

// An engine stays distrusted for ten minutes of the gateway's clock: each of
// its relays meanwhile has a connection of its own; then they ride kept
// connections again.
TEST(GatewayRelay, AnEngineIsDistrustedForTenMinutesOfTheGatewaysClock) {
  testing::LogCapture log;
  testing::StandInEngine engine;
  auto clock = std::make_shared<testing::ManualClock>();
  testing::GatewayHarness gw({.clock = clock});
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  const auto route = "/engine/" + std::to_string(engine.port()) + "/";
  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  const auto ask = [&](const std::string& path) {
    EXPECT_TRUE(caller.send(request("GET", engine.port(), path)));
    const auto got = caller.read_answer();
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  };
  ask("/v1/one");
  EXPECT_EQ(engine.connections(), 1u);
  // One stray byte on the idle connection.
  engine.stray_after("x", 0ms);
  ASSERT_TRUE(testing::eventually([&] { return distrust_told(log, route) == 1; }, 30s)) << log.all();
  for (int i = 0; i < 3; ++i) ask("/v1/distrusted");
  EXPECT_EQ(engine.connections(), 4u);
  clock->advance(kEngineDistrust - 1s);
  ask("/v1/still");
  EXPECT_EQ(engine.connections(), 5u);
  clock->advance(1s);
  for (int i = 0; i < 3; ++i) ask("/v1/trusted");
  EXPECT_EQ(engine.connections(), 6u);
  EXPECT_EQ(distrust_told(log, route), 1u) << log.all();
  gw.traffic_gate().forget_workload("wl-1");
}

// An engine's answer framed by a transfer coding other than chunked alone
// cannot be passed on as it is: the coding's field is for one hop only, so
// the caller would get coded bytes as plain ones, or a body whose end is
// only the engine's close. It is refused as one that states a length and
// chunks together is, and its connection goes.
struct CodedAnswerCase {
  std::string name;
  std::string answer;  // the engine's head and body, then its end
  std::string error;   // the refusal's reason
};

void PrintTo(const CodedAnswerCase& c, std::ostream* os) { *os << c.name; }

class AnAnswerWhoseCodingIsNotChunkedAlone : public ::testing::TestWithParam<CodedAnswerCase> {};

TEST_P(AnAnswerWhoseCodingIsNotChunkedAlone, IsRefusedAsBadGateway) {
  const auto& c = GetParam();
  ScriptedEngine engine([&](EngineConn& conn) {
    if (!conn.read_head()) return;
    conn.write(c.answer);
    ::shutdown(conn.fd(), SHUT_WR);
    conn.read_until_closed();
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.send(request("GET", engine.port(), "/x")));
  const auto got = caller.read_answer();
  EXPECT_EQ(got.status, 502);
  EXPECT_EQ(got.body, R"({"error":{"message":"engine unreachable: read response head: )" + c.error +
                          R"(","type":"gateway_error","code":"bad_gateway"}})");
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, AnAnswerWhoseCodingIsNotChunkedAlone,
    ::testing::Values(
        CodedAnswerCase{"GzipAlone", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n\x1f\x8b coded bytes",
                        "bad Transfer-Encoding"},
        CodedAnswerCase{"GzipWithALength",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
                        "bad Transfer-Encoding"},
        CodedAnswerCase{"GzipThenChunked",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                        "bad Transfer-Encoding"},
        CodedAnswerCase{"GzipFieldThenChunkedField",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n",
                        "bad Transfer-Encoding"},
        CodedAnswerCase{"ALengthThenChunked",
                        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n",
                        "bad Transfer-Encoding"},
        CodedAnswerCase{"ChunkedThenALength",
                        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                        "5\r\nhello\r\n0\r\n\r\n",
                        "bad Content-Length"}),
    [](const auto& info) { return info.param.name; });

// The caller's answer states the engine's length wherever HTTP lets it: to
// an HTTP/1.0 caller, whose body otherwise ends with the connection, so
// that an engine that stops short is seen to have (an HTTP/1.1 caller's
// chunked answer then lacks its last chunk); on an answer without a body
// (to a HEAD, a 304), where the length says what a GET would bring.
struct FramingCase {
  std::string name;
  std::string method;
  std::string version;  // the caller's
  std::string extra;    // the request's own headers
  std::string answer;   // the engine's head and what it sends of the body, then its end
  int status = 0;       // 0: the caller sees no whole answer
  std::optional<std::string> length;
  std::size_t body_bytes = 0;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }

class ARelayedAnswer : public ::testing::TestWithParam<FramingCase> {};

constexpr std::size_t kStatedBytes = 300000;

std::string stated_head(const std::string& status = "200 OK") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(kStatedBytes) + "\r\n\r\n";
}

TEST_P(ARelayedAnswer, IsFramedAsTheEngineStatedIt) {
  const auto& c = GetParam();
  ScriptedEngine engine([&](EngineConn& conn) {
    if (!conn.read_head()) return;
    conn.write(c.answer);
    // Its end: nothing more comes on this connection.
    ::shutdown(conn.fd(), SHUT_WR);
    conn.read_until_closed();
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  ASSERT_TRUE(caller.send(request(c.method, engine.port(), "/x", c.extra, c.version)));
  const auto got = caller.read_answer(c.method == "HEAD");
  EXPECT_EQ(got.status, c.status);
  if (c.status != 0) {
    EXPECT_EQ(got.content_length, c.length);
    EXPECT_EQ(got.body, std::string(c.body_bytes, 'a'));
  }
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  gw.traffic_gate().forget_workload("wl-1");
}

const std::string kWholeBody(kStatedBytes, 'a');
const std::string kHalfBody(kStatedBytes / 2, 'a');

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, ARelayedAnswer,
    ::testing::Values(
        FramingCase{"WholeToHttp10", "GET", "HTTP/1.0", "", stated_head() + kWholeBody, 200,
                    std::to_string(kStatedBytes), kStatedBytes},
        FramingCase{"CutShortToHttp10", "GET", "HTTP/1.0", "", stated_head() + kHalfBody, 0},
        FramingCase{"CutShortToHttp11", "GET", "HTTP/1.1", "", stated_head() + kHalfBody, 0},
        FramingCase{"HeadToHttp10", "HEAD", "HTTP/1.0", "", stated_head(), 200, std::to_string(kStatedBytes)},
        FramingCase{"HeadToHttp11", "HEAD", "HTTP/1.1", "", stated_head(), 200, std::to_string(kStatedBytes)},
        FramingCase{"NotModifiedToHttp10", "GET", "HTTP/1.0", "If-None-Match: \"v1\"\r\n",
                    stated_head("304 Not Modified"), 304, std::to_string(kStatedBytes)},
        FramingCase{"NotModifiedToHttp11", "GET", "HTTP/1.1", "If-None-Match: \"v1\"\r\n",
                    stated_head("304 Not Modified"), 304, std::to_string(kStatedBytes)}),
    [](const auto& info) { return info.param.name; });

// The caller's status line has the status's standard reason, whatever
// phrase the engine wrote; a status with none keeps the engine's phrase.
TEST(GatewayRelay, AnAnswersReasonIsTheStandardOneOrTheEnginesForAStatusWithNone) {
  struct ReasonCase {
    std::string status_line;  // the engine's, less "HTTP/1.1 "
    int status;
    std::string reason;  // the caller's
  };
  const std::vector<ReasonCase> cases{
      {"200 Fine", 200, "OK"},
      {"404 Gone Fishing", 404, "Not Found"},
      {"299 Custom Thing", 299, "Custom Thing"},
      {"520 Engine Overloaded", 520, "Engine Overloaded"},
  };
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto index = std::stoul(request_line(*head).second.substr(1));
      conn.write("HTTP/1.1 " + cases.at(index).status_line + "\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].status_line);
    ASSERT_TRUE(caller.send(request("GET", engine.port(), "/" + std::to_string(i))));
    const auto got = caller.read_answer();
    EXPECT_EQ(got.status, cases[i].status);
    EXPECT_EQ(got.reason, cases[i].reason);
    EXPECT_EQ(got.body, "ok");
  }
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  gw.traffic_gate().forget_workload("wl-1");
}

// An engine that cuts its chunked answer short (its connection ends before
// the last chunk) leaves an HTTP/1.0 caller an answer that ends with the
// connection: the caller must see a failure, never the part that came as
// the whole answer. These clients do not insist on TLS's close_notify, and
// Python's ssl takes even a reset for the end of the stream: the gateway
// fails the session with an alert. The same answer ended by its last chunk
// reaches them whole.
enum class Http10Client { Curl, Python };

struct CutChunkedCase {
  std::string name;
  Http10Client client;
  bool cut = false;
};

void PrintTo(const CutChunkedCase& c, std::ostream* os) { *os << c.name; }

class AChunkedAnswerToAnHttp10Caller : public ::testing::TestWithParam<CutChunkedCase> {};

constexpr std::size_t kChunkedBytes = 100000;

// What an HTTP/1.0 client made of the answer: its exit code, and on
// success the status and the body's size.
testing::ProcessResult fetch_as_http10(Http10Client client, const testing::GatewayHarness& gw,
                                       const std::string& path) {
  if (client == Http10Client::Curl) {
    // curl offers "http/1.0" by ALPN with --http1.0, which the gateway does
    // not list: it offers nothing here, as other HTTP/1.0 clients do.
    const auto got =
        gw.curl(path, {"--http1.0", "--no-alpn", "-H", "Authorization: Bearer data-token-1", "-w", "\n%{http_code}"});
    // The body, then a line with the status.
    const auto end = got.body.rfind('\n');
    if (end == std::string::npos) return {got.exit_code, 0, {}, got.err};
    return {got.exit_code, 0, std::to_string(end) + " " + got.body.substr(end + 1) + "\n", got.err};
  }
  // http.client speaks HTTP/1.1 unless its class says otherwise.
  const std::string script = R"(
import http.client, ssl, sys
http.client.HTTPConnection._http_vsn = 10
http.client.HTTPConnection._http_vsn_str = "HTTP/1.0"
ctx = ssl.create_default_context(cafile=sys.argv[1])
c = http.client.HTTPSConnection("127.0.0.1", int(sys.argv[2]), context=ctx, timeout=60)
c.request("GET", sys.argv[3], headers={"Authorization": "Bearer data-token-1"})
r = c.getresponse()
body = r.read()
print(len(body), r.status)
)";
  return testing::run_process(
      {"python3", "-c", script, (gw.dir() / "ca.pem").string(), std::to_string(gw.port()), path});
}

TEST_P(AChunkedAnswerToAnHttp10Caller, FailsForTheCallerWhenTheEngineCutsIt) {
  const auto& c = GetParam();
  ScriptedEngine engine([&](EngineConn& conn) {
    if (!conn.read_head()) return;
    std::ostringstream size;
    size << std::hex << kChunkedBytes;
    conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + size.str() + "\r\n" +
               std::string(kChunkedBytes, 'c') + "\r\n" + (c.cut ? "" : "0\r\n\r\n"));
    ::shutdown(conn.fd(), SHUT_WR);
    conn.read_until_closed();
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  const auto got = fetch_as_http10(c.client, gw, "/engine/" + std::to_string(engine.port()) + "/x");
  if (c.cut) {
    EXPECT_NE(got.exit_code, 0) << "a cut answer taken for a whole one: " << got.out << got.err;
  } else {
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_EQ(got.out, std::to_string(kChunkedBytes) + " 200\n") << got.err;
  }
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(GatewayRelay, AChunkedAnswerToAnHttp10Caller,
                         ::testing::Values(CutChunkedCase{"CutToCurl", Http10Client::Curl, true},
                                           CutChunkedCase{"CutToPythonHttpClient", Http10Client::Python, true},
                                           CutChunkedCase{"WholeToCurl", Http10Client::Curl, false},
                                           CutChunkedCase{"WholeToPythonHttpClient", Http10Client::Python, false}),
                         [](const auto& info) { return info.param.name; });

// A request whose body's end cannot be found (a transfer coding that does
// not end in chunked, or chunks that do not parse) is the caller's fault:
// 400, and the connection ends, so that no byte behind its head is read as
// another request. Its body here is such a request. A coding under chunked is
// refused the same way: its body would reach the engine still encoded.
struct UnframedCase {
  std::string name;
  std::string transfer_encoding;
  std::string body_before;  // what comes before the hidden request
};

void PrintTo(const UnframedCase& c, std::ostream* os) { *os << c.name; }

class ARequestWhoseBodyCannotBeFramed : public ::testing::TestWithParam<UnframedCase> {};

TEST_P(ARequestWhoseBodyCannotBeFramed, IsRefusedAndItsConnectionEnds) {
  const auto& c = GetParam();
  std::mutex seen_mu;
  std::vector<std::string> seen;
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      {
        std::lock_guard lock(seen_mu);
        seen.push_back(target);
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  const auto hidden = request("GET", engine.port(), "/hidden");
  ASSERT_TRUE(caller.send(request("POST", engine.port(), "/upload",
                                  "Transfer-Encoding: " + c.transfer_encoding + "\r\n") +
                          c.body_before + hidden));
  const auto got = caller.read_answer();
  EXPECT_EQ(got.status, 400);
  EXPECT_TRUE(caller.ends_here());
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{});
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(GatewayRelay, ARequestWhoseBodyCannotBeFramed,
                         ::testing::Values(UnframedCase{"ChunkedThenGzip", "chunked, gzip", ""},
                                           UnframedCase{"XChunked", "xchunked", ""},
                                           UnframedCase{"ChunkedTwice", "chunked, chunked", ""},
                                           UnframedCase{"GzipThenChunked", "gzip, chunked", "5\r\nhello\r\n0\r\n\r\n"},
                                           UnframedCase{"AChunkSizeThatIsNoNumber", "chunked", "zz\r\n"}),
                         [](const auto& info) { return info.param.name; });

// A request head that HTTP's grammar refuses (lines ended by a bare LF, a
// length and chunks together, two lengths that differ) cannot be read
// further: where its body ends is unknown, or it is no HTTP/1.1 head at
// all. The caller is told so with 400 and the gateway's error body, and
// the connection ends; nothing reaches the engine, neither the request nor
// the one hidden behind it. A head whose end is a bare LF, with no CR LF
// CR LF behind it, is refused as soon as it has come.
struct RefusedHeadCase {
  std::string name;
  std::string bytes;   // the request as sent ("ENGINE" stands for the engine's port)
  bool hidden = true;  // another request follows it
};

void PrintTo(const RefusedHeadCase& c, std::ostream* os) { *os << c.name; }

class ARequestHeadHttpRefuses : public ::testing::TestWithParam<RefusedHeadCase> {};

TEST_P(ARequestHeadHttpRefuses, IsAnsweredBadRequestAndItsConnectionEnds) {
  const auto& c = GetParam();
  std::mutex seen_mu;
  std::vector<std::string> seen;
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      {
        std::lock_guard lock(seen_mu);
        seen.push_back(request_line(*head).second);
      }
      conn.write(answer_of("answer"));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  std::string bytes = c.bytes;
  for (std::size_t at = 0; (at = bytes.find("ENGINE")) != std::string::npos;)
    bytes.replace(at, 6, std::to_string(engine.port()));
  if (c.hidden) bytes += request("GET", engine.port(), "/hidden");
  ASSERT_TRUE(caller.send(bytes));
  const auto got = caller.read_answer();
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body, R"({"error":{"message":"malformed request head","type":"gateway_error","code":"bad_request"}})");
  EXPECT_TRUE(caller.ends_here());
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s)) << relay_counts(gw);
  std::lock_guard lock(seen_mu);
  EXPECT_EQ(seen, std::vector<std::string>{});
  gw.traffic_gate().forget_workload("wl-1");
}

const std::string kAuthorized = "Host: x\r\nAuthorization: Bearer data-token-1\r\n";

INSTANTIATE_TEST_SUITE_P(
    GatewayRelay, ARequestHeadHttpRefuses,
    ::testing::Values(
        RefusedHeadCase{"ALengthThenChunks", "POST /engine/ENGINE/upload HTTP/1.1\r\n" + kAuthorized +
                                                 "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                 "5\r\nhello\r\n0\r\n\r\n"},
        RefusedHeadCase{"ChunksThenALength", "POST /engine/ENGINE/upload HTTP/1.1\r\n" + kAuthorized +
                                                 "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
                                                 "5\r\nhello\r\n0\r\n\r\n"},
        RefusedHeadCase{"TwoLengthsThatDiffer", "POST /engine/ENGINE/upload HTTP/1.1\r\n" + kAuthorized +
                                                    "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"},
        RefusedHeadCase{"TwoLengthsInOneField",
                        "POST /engine/ENGINE/upload HTTP/1.1\r\n" + kAuthorized + "Content-Length: 5, 6\r\n\r\nhello"},
        RefusedHeadCase{"BareLineFeeds",
                        "GET /engine/ENGINE/x HTTP/1.1\nHost: x\nAuthorization: Bearer data-token-1\n\n"},
        RefusedHeadCase{"ABareLineFeedForItsEnd",
                        "GET /engine/ENGINE/x HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n\n", false},
        RefusedHeadCase{"ABareLineFeedInOneField",
                        "GET /engine/ENGINE/x HTTP/1.1\r\nHost: x\nAuthorization: Bearer data-token-1\r\n\r\n"},
        RefusedHeadCase{"WithoutCredentials", "GET /engine/ENGINE/x HTTP/1.1\nHost: x\n\n"}),
    [](const auto& info) { return info.param.name; });

// A caller that leaves while the engine thinks, on a kept engine connection,
// ends the relay whichever way it leaves: the TLS close_notify (under TLS 1.2
// a record anyone can read as an alert; under TLS 1.3 an encrypted record
// like any other, which the gateway reads through the session to see it),
// with or without the FIN after it.
struct LeaveCase {
  std::string name;
  int max_version = 0;
  bool close_notify = false;
  bool fin = false;
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class ACallerThatLeavesWhileTheEngineThinks : public ::testing::TestWithParam<LeaveCase> {};

TEST_P(ACallerThatLeavesWhileTheEngineThinks, EndsTheRelay) {
  const auto& c = GetParam();
  std::atomic<std::size_t> holding{0};
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      if (target == "/hold") {
        ++holding;
        conn.engine().await_release(1);
        return;
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port(), c.max_version);
  ASSERT_TRUE(caller.connected());
  if (c.max_version != 0) {
    ASSERT_EQ(caller.version(), c.max_version);
  }
  // The first request leaves an engine connection kept for the second.
  ASSERT_TRUE(caller.send(request("GET", engine.port(), "/warm")));
  ASSERT_EQ(caller.read_answer().status, 200);
  ASSERT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s));
  ASSERT_TRUE(caller.send(request("GET", engine.port(), "/hold")));
  ASSERT_TRUE(testing::eventually([&] { return holding.load() == 1; }, 30s));
  EXPECT_EQ(engine.accepted(), 1u);
  EXPECT_EQ(gateway_active_stream_count(), 1u);
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 1u);

  if (c.close_notify) caller.close_notify();
  if (c.fin) caller.close_socket();
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 20s)) << relay_counts(gw);
  engine.release();
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(GatewayRelay, ACallerThatLeavesWhileTheEngineThinks,
                         ::testing::Values(LeaveCase{"CloseNotifyThenFinTls13", TLS1_3_VERSION, true, true},
                                           LeaveCase{"CloseNotifyThenFinTls12", TLS1_2_VERSION, true, true},
                                           LeaveCase{"CloseNotifyAloneTls12", TLS1_2_VERSION, true, false},
                                           LeaveCase{"CloseNotifyAloneTls13", TLS1_3_VERSION, true, false},
                                           LeaveCase{"FinAlone", 0, false, true}),
                         [](const auto& info) { return info.param.name; });

// A caller that leaves while the relay is not waiting for the engine's
// answer: while the engine takes no more of its body, or while a streamed
// answer stalls between pieces. Both counts go with the caller. A caller
// that leaves mid-body with a reset is seen at once; one whose FIN waits
// behind the body it still had queued (the gateway has no room for it)
// cannot be seen at all, and the engine's taking nothing for the progress
// limit ends the relay instead.
enum class Stall { BodyNotRead, ChunkedAnswer, StatedLengthAnswer };
struct StallCase {
  std::string name;
  Stall stall;
  bool reset = false;  // leaves with a reset, dropping what it had queued
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class ACallerThatLeavesWhileTheEngineStalls : public ::testing::TestWithParam<StallCase> {};

TEST_P(ACallerThatLeavesWhileTheEngineStalls, EndsTheRelay) {
  const auto& c = GetParam();
  std::atomic<std::size_t> stalled{0};
  ScriptedEngine engine(
      [&](EngineConn& conn) {
        const auto head = conn.read_head();
        if (!head) return;
        if (c.stall == Stall::ChunkedAnswer) {
          conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        } else if (c.stall == Stall::StatedLengthAnswer) {
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        }
        ++stalled;
        conn.engine().await_release(1);
      },
      4096);
  DataGatewayOptions options;
  options.io_progress_timeout = 2s;
  testing::GatewayHarness gw(options);
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port(), 0, 64 * 1024);
  ASSERT_TRUE(caller.connected());
  if (c.stall == Stall::BodyNotRead) {
    constexpr std::uint64_t kBody = 60ull * 1024 * 1024;
    ASSERT_TRUE(caller.send(request("POST", engine.port(), "/sink", "Content-Length: " + std::to_string(kBody) + "\r\n")));
    // The engine reads none of it: what goes out stops once the buffers
    // on the way are full, the relay waiting to hand the engine a piece.
    EXPECT_LT(caller.send_until_stuck(kBody), kBody);
    ASSERT_TRUE(testing::eventually([&] { return stalled.load() == 1; }, 30s));
  } else {
    ASSERT_TRUE(caller.send(request("GET", engine.port(), "/stream")));
    ASSERT_TRUE(caller.read_until("first"));
  }
  EXPECT_EQ(gateway_active_stream_count(), 1u);
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 1u);

  // As a client that gives up does: its close_notify, then its FIN (or a
  // reset).
  if (c.reset) caller.reset_on_close();
  caller.close_notify();
  caller.close_socket();
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 20s)) << relay_counts(gw);
  engine.release();
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(GatewayRelay, ACallerThatLeavesWhileTheEngineStalls,
                         ::testing::Values(StallCase{"MidBodyWithAResetTheEngineReadsNoMore", Stall::BodyNotRead, true},
                                           StallCase{"MidBodyWithAFinTheEngineReadsNoMore", Stall::BodyNotRead},
                                           StallCase{"BetweenPiecesOfAChunkedAnswer", Stall::ChunkedAnswer},
                                           StallCase{"BetweenPiecesOfAStatedLength", Stall::StatedLengthAnswer}),
                         [](const auto& info) { return info.param.name; });

// A caller that sends its close_notify and keeps its connection open, as a
// client that gives up on an answer but holds on to its socket does: under
// TLS 1.3 the alert is an encrypted record like any other, and no FIN comes
// after it. Whether the engine says nothing or streams its answer a token
// at a time, all that the relay held goes with the caller: the counted
// stream a self-update's drain waits for, the relay count that holds the
// inference gate at wait, the listener slot and the engine connection.
enum class EngineSide { Silent, Streaming };
struct StayCase {
  std::string name;
  EngineSide engine = EngineSide::Silent;
  int version = TLS1_3_VERSION;
};

void PrintTo(const StayCase& c, std::ostream* os) { *os << c.name; }

// Until the gateway ends the connection (a FIN or a reset).
void await_gateway_close(const EngineConn& conn) {
  for (;;) {
    char b[4096];
    if (::recv(conn.fd(), b, sizeof b, 0) <= 0) return;
  }
}

class ACallerThatSendsCloseNotifyAndStays : public ::testing::TestWithParam<StayCase> {};

TEST_P(ACallerThatSendsCloseNotifyAndStays, ReleasesAllTheRelayHeld) {
  const auto& c = GetParam();
  std::atomic<std::size_t> asked{0};
  std::atomic<std::size_t> closed_by_gateway{0};
  ScriptedEngine engine([&](EngineConn& conn) {
    if (!conn.read_head()) return;
    ++asked;
    if (c.engine == EngineSide::Streaming) {
      conn.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      // A token every 20 ms for as long as the gateway takes them.
      for (;;) {
        conn.write("5\r\ntoken\r\n");
        pollfd p{conn.fd(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) != 0) break;
      }
    }
    await_gateway_close(conn);
    ++closed_by_gateway;
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  auto& gate = gw.traffic_gate();
  gate.register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  // The controller has said that inference is idle: only relays hold the
  // gate at wait now.
  gate.apply_inference_pressure(false, "normal", std::nullopt);
  ASSERT_EQ(gate.check().kind, engine::TrafficVerdict::Kind::Open);
  const auto counters = data_gateway_limits().counters;
  const auto& slots = *counters;

  TlsCaller caller(gw.port(), c.version);
  ASSERT_TRUE(caller.connected());
  ASSERT_EQ(caller.version(), c.version);
  ASSERT_TRUE(caller.send(request("POST", engine.port(), "/generate", "Content-Length: 2\r\n") + "{}"));
  if (c.engine == EngineSide::Streaming) {
    ASSERT_TRUE(caller.read_until("token"));
  } else {
    ASSERT_TRUE(testing::eventually([&] { return asked.load() == 1; }, 30s));
  }
  EXPECT_EQ(gateway_active_stream_count(), 1u);
  EXPECT_EQ(gate.relays_in_flight(), 1u);
  EXPECT_EQ(gate.check().kind, engine::TrafficVerdict::Kind::Wait);
  EXPECT_EQ(slots.active.load(), 1u);
  EXPECT_EQ(closed_by_gateway.load(), 0u);

  const auto left = std::chrono::steady_clock::now();
  caller.close_notify();
  const bool released = testing::eventually(
      [&] {
        return relays_ended(gw) && gate.check().kind == engine::TrafficVerdict::Kind::Open &&
               slots.active.load() == 0 && closed_by_gateway.load() == 1;
      },
      20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left);
  EXPECT_TRUE(released) << relay_counts(gw) << ", gate open " << (gate.check().kind == engine::TrafficVerdict::Kind::Open)
                        << ", slots taken " << slots.active.load() << ", engine connections closed "
                        << closed_by_gateway.load();
  RecordProperty("released_after_ms", static_cast<int>(took.count()));
  engine.release();
  gate.forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(GatewayRelay, ACallerThatSendsCloseNotifyAndStays,
                         ::testing::Values(StayCase{"SilentEngineTls13", EngineSide::Silent},
                                           StayCase{"StreamingEngineTls13", EngineSide::Streaming},
                                           StayCase{"SilentEngineTls12", EngineSide::Silent, TLS1_2_VERSION},
                                           StayCase{"StreamingEngineTls12", EngineSide::Streaming, TLS1_2_VERSION}),
                         [](const auto& info) { return info.param.name; });

// One end of an established TCP connection on loopback as /proc/net/tcp
// shows it: the bytes it has sent that are not yet acknowledged, and the
// bytes it has received that nobody has read yet.
struct SocketQueues {
  std::uint64_t unacknowledged = 0;
  std::uint64_t unread = 0;
};

// The one established end whose local port is `local` (or, with `remote`,
// whose remote port is that and whose local one is not `local`); none when
// there is not exactly one.
std::optional<SocketQueues> established_end(std::uint16_t local, bool remote = false) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::optional<SocketQueues> found;
  int matches = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues;
    if (!(fields >> slot >> local_address >> remote_address >> state >> queues) || state != "01") continue;
    const auto port_of = [](const std::string& address) {
      return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    const bool ours = remote ? port_of(remote_address) == local && port_of(local_address) != local
                             : port_of(local_address) == local;
    if (!ours) continue;
    ++matches;
    const auto colon = queues.find(':');
    found = SocketQueues{std::stoull(queues.substr(0, colon), nullptr, 16),
                         std::stoull(queues.substr(colon + 1), nullptr, 16)};
  }
  if (matches != 1) return std::nullopt;
  return found;
}

// What a caller sends while the engine thinks is read then, through its
// TLS session (that is how its close_notify is seen): when it is its next
// request, the request waits in the connection's buffer and is served
// once the answer before it has gone, both answers whole and in order.
TEST(GatewayRelay, ARequestPipelinedWhileTheEngineThinksIsReadThenAndServedNext) {
  std::atomic<std::size_t> holding{0};
  ScriptedEngine engine([&](EngineConn& conn) {
    while (const auto head = conn.read_head()) {
      const auto [method, target] = request_line(*head);
      if (target == "/hold") {
        ++holding;
        if (!conn.engine().await_release(1)) return;
      }
      conn.write(answer_of("answer to " + target));
    }
  });
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  TlsCaller caller(gw.port());
  ASSERT_TRUE(caller.connected());
  ASSERT_EQ(caller.version(), TLS1_3_VERSION);
  ASSERT_TRUE(caller.send(request("GET", engine.port(), "/hold")));
  ASSERT_TRUE(testing::eventually([&] { return holding.load() == 1; }, 30s));
  // The next request goes out while the engine still thinks: the gateway
  // has it acknowledged, and read, before any answer.
  ASSERT_TRUE(caller.send(request("GET", engine.port(), "/next")));
  const bool read_at_once = testing::eventually(
      [&] {
        const auto sent = established_end(gw.port(), true);
        const auto received = established_end(gw.port());
        return sent && received && sent->unacknowledged == 0 && received->unread == 0;
      },
      20s);
  const auto received = established_end(gw.port());
  EXPECT_TRUE(read_at_once) << "unread at the gateway: " << (received ? std::to_string(received->unread) : "?");
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 1u) << "the caller is still there";

  engine.release();
  const auto first = caller.read_answer();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "answer to /hold");
  const auto second = caller.read_answer();
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "answer to /next");
  EXPECT_TRUE(testing::eventually([&] { return relays_ended(gw); }, 30s));
  gw.traffic_gate().forget_workload("wl-1");
}

// A gateway on a clock the test moves by hand: its loops look at their idle
// engine connections again only when the test moves it.
struct ManualClockGateway {
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
  testing::GatewayHarness gw{options()};
  std::size_t quiet = 0;  // waits on the clock before any relay

  DataGatewayOptions options() const {
    DataGatewayOptions o;
    o.clock = clock;
    return o;
  }
  void serve(std::uint16_t engine_port) {
    ASSERT_TRUE(gw.wait_bound());
    gw.traffic_gate().register_engine_endpoint(engine_port, "wl-1", "127.0.0.1");
    // The credentials' reload waits on the clock from the start.
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() >= 1; }, 30s));
    quiet = clock->sleeping();
  }
  // A GET of `path` by a caller of its own, which runs `before_read` between
  // its request and its read of the answer.
  CallerAnswer get(std::uint16_t engine_port, const std::string& path, const std::function<void()>& before_read = {}) {
    TlsCaller caller(gw.port());
    EXPECT_TRUE(caller.connected());
    EXPECT_TRUE(caller.send(request("GET", engine_port, path)));
    if (before_read) before_read();
    return caller.read_answer();
  }
};

// An idle engine connection the engine closed is closed by the gateway on a
// loop that relays nothing more, and never handed out before then. The loop
// looks its idle connections over for their age every two seconds of the
// gateway's clock while it holds any, and keeps no timer once it holds none.
TEST(GatewayRelay, IdleEngineConnectionsTheEngineClosedAreDroppedOnAQuietLoop) {
  std::atomic<int> half_closed{0};
  std::atomic<int> closed_by_gateway{0};
  ScriptedEngine engine([&](EngineConn& conn) {
    const auto head = conn.read_head();
    if (!head) return;
    conn.write(answer_of("ok"));
    // An engine's idle limit: its end goes, the gateway's stays open until
    // the gateway closes it.
    ::shutdown(conn.fd(), SHUT_WR);
    ++half_closed;
    if (conn.read_until_closed()) ++closed_by_gateway;
  });
  ManualClockGateway q;
  ASSERT_NO_FATAL_FAILURE(q.serve(engine.port()));
  auto& gw = q.gw;
  const auto& clock = q.clock;
  const auto quiet = q.quiet;
  const auto got = q.get(engine.port(), "/one");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
  ASSERT_TRUE(testing::eventually([&] { return half_closed.load() == 1; }, 30s));
  // The loop that kept the connection looks at it again 2 s on, and holding
  // none then, waits for nothing more. The end came with the answer's last
  // bytes, before the connection was given back and its watch began: that
  // look is what closes it, and no request goes out on it before then.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == quiet + 1; }, 20s));
  clock->advance(2s);
  EXPECT_TRUE(testing::eventually([&] { return closed_by_gateway.load() == 1; }, 30s));
  EXPECT_TRUE(testing::eventually([&] { return clock->sleeping() == quiet; }, 30s));
  EXPECT_TRUE(relays_ended(gw));
  gw.traffic_gate().forget_workload("wl-1");
}

// An engine that speaks right after its answer, while the relay still
// passes that answer on: its bytes may come with the answer's end, or
// before the kept connection's watch began (a caller that takes a large
// answer late holds the relay between its last read of the engine and the
// connection's return), or after. Whichever, the gateway's time standing
// still but for the loop's next look at its idle connections, the engine
// is distrusted and the connection closed.
TEST(GatewayRelay, BytesRightAfterAnAnswerGetTheEngineDistrustedOnAQuietLoop) {
  struct Row {
    const char* name;
    std::size_t body_bytes;
    bool caller_waits;  // reads its answer only once the engine has spoken
  };
  for (const Row row : {Row{"small, taken at once", 2, false}, Row{"large, taken late", 4 << 20, true}}) {
    SCOPED_TRACE(row.name);
    testing::LogCapture log;
    std::atomic<int> spoke{0};
    std::atomic<int> ended{0};
    const std::string body(row.body_bytes, 'a');
    ScriptedEngine engine([&](EngineConn& conn) {
      const auto head = conn.read_head();
      if (!head) return;
      conn.write(answer_of(body));
      conn.write(answer_of("nobody asked"));
      ++spoke;
      // The gateway's close of a connection with bytes it never read resets it.
      conn.read_until_closed();
      ++ended;
    });
    ManualClockGateway q;
    ASSERT_NO_FATAL_FAILURE(q.serve(engine.port()));
    auto& gw = q.gw;
    const auto& clock = q.clock;
    const auto quiet = q.quiet;
    const auto got = q.get(engine.port(), "/one", [&] {
      if (row.caller_waits) {
        EXPECT_TRUE(testing::eventually([&] { return spoke.load() == 1; }, 30s));
      }
    });
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.body, body);
    ASSERT_TRUE(testing::eventually([&] { return spoke.load() == 1 && relays_ended(gw); }, 30s));
    const auto route = "/engine/" + std::to_string(engine.port()) + "/";
    // Bytes read with the answer's end keep the connection from the pool
    // (told as the relay ended); otherwise it was kept, and the loop looks
    // again 2 s on.
    if (log.count("bytes=past the answer's end") == 0) {
      ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == quiet + 1; }, 30s));
      clock->advance(2s);
    }
    EXPECT_TRUE(testing::eventually([&] { return distrust_told(log, route) == 1; }, 30s)) << log.all();
    EXPECT_TRUE(testing::eventually([&] { return ended.load() == 1; }, 30s)) << log.all();
    EXPECT_TRUE(testing::eventually([&] { return clock->sleeping() == quiet; }, 30s));
    gw.traffic_gate().forget_workload("wl-1");
  }
}

}  // namespace
}  // namespace tlvn::gateway::relay_faults_test
