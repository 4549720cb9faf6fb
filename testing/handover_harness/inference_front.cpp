/*
 * Relays HTTP requests to a TLS gateway and tallies how they end. One background thread runs an
 * accept loop and a coroutine per client connection, which reads a request, forwards it over its
 * own upstream connection, counts the outcome and then replies. The route is an atomic and the
 * tallies sit under a mutex, so test threads can use both while traffic flows; the set of open
 * sockets belongs to the background thread alone. A probe skips the relay and runs on its caller's
 * thread with a context of its own. Shutdown closes the sockets first, waits for the coroutines,
 * and only then stops the context.
 */
#include "handover_harness/inference_front.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace tlvn::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Errors come back as the first tuple element instead of being thrown, so a broken connection is
// an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Upstream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;

// Every socket of the front, so that its end can close them all and let each
// coroutine finish; destroying the context under suspended ones is not safe.
// The front's own set is touched on its one thread only (a probe has its own).
using OpenSockets = std::set<tcp::socket*>;

// An upstream connection with its read-ahead bytes and the port it was made to. `open` must be set
// before connect() and must outlive the exchange, since the destructor goes through it.
struct Exchange {
  std::unique_ptr<Upstream> stream;
  beast::flat_buffer buffer;
  std::uint16_t port = 0;
  OpenSockets* open = nullptr;

  // The pointer leaves the set before the stream is freed; otherwise close_all() could close a
  // socket that no longer exists. Without a stream this does nothing.
  void drop() {
    if (stream) open->erase(&beast::get_lowest_layer(*stream).socket());
    stream.reset();
  }
  ~Exchange() { drop(); }
};

}  // namespace

struct InferenceFront::Impl {
  ssl::context tls{ssl::context::tls_client};
  std::string token;
  std::atomic<std::uint16_t> route{0};
  mutable std::mutex mu;
  FrontCounts counts;                    // under mu
  std::optional<Clock::time_point> last_success;  // under mu
  asio::io_context io;
  tcp::acceptor acceptor{io};
  OpenSockets open;
  std::atomic<bool> closing{false};
  // Starts at 1 for the accept loop and gains one per client; the destructor waits for it to reach
  // 0.
  std::atomic<int> running{0};  // coroutines not yet finished
  std::thread thread;

  void count(bool success) {
    std::lock_guard lock(mu);
    if (!success) {
      ++counts.failed;
      return;
    }
    ++counts.succeeded;
    const auto now = Clock::now();
    if (last_success) {
      // Failures leave last_success alone, so a gap spans them: successes at 0, 40 and 240 ms with
      // failures between give 200 ms.
      counts.longest_gap =
          std::max(counts.longest_gap, std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_success));
    }
    last_success = now;
  }

  // On failure the half-made stream stays in the exchange until drop() or the destructor removes
  // it.
  asio::awaitable<bool> connect(Exchange& e, std::uint16_t port) {
    e.drop();
    // close_all() walks the set once, so a socket added after that would stay open and hold up the
    // shutdown.
    if (closing) co_return false;
    e.stream = std::make_unique<Upstream>(co_await asio::this_coro::executor, tls);
    // Bytes left from the previous connection would otherwise be parsed as the start of the next
    // answer.
    e.buffer.clear();
    e.port = port;
    auto& lowest = beast::get_lowest_layer(*e.stream);
    e.open->insert(&lowest.socket());
    // One 30 s limit covers the TCP connect and the TLS handshake together.
    lowest.expires_after(30s);
    const tcp::endpoint target(asio::ip::make_address_v4("127.0.0.1"), port);
    auto [cec] = co_await lowest.async_connect(target, kTuple);
    if (cec) co_return false;
    auto [hec] = co_await e.stream->async_handshake(ssl::stream_base::client, kTuple);
    co_return !hec;
  }

  // One request on the exchange's connection; nothing when no answer came.
  asio::awaitable<std::optional<http::response<http::string_body>>> send(Exchange& e,
                                                                          const http::request<http::string_body>& in) {
    // Built anew rather than copied: method, target, content type and body pass through, while the
    // client's other headers, its own authorization included, do not.
    http::request<http::string_body> out{in.method(), in.target(), 11};
    out.set(http::field::host, "127.0.0.1:" + std::to_string(e.port));
    out.set(http::field::authorization, "Bearer " + token);
    if (auto type = in.find(http::field::content_type); type != in.end()) out.set(http::field::content_type, type->value());
    out.body() = in.body();
    out.keep_alive(true);
    out.prepare_payload();
    // Renews the limit for this write and read; a reused connection would otherwise still run on
    // the deadline of its previous use.
    beast::get_lowest_layer(*e.stream).expires_after(30s);
    auto [wec, written] = co_await http::async_write(*e.stream, out, kTuple);
    if (wec) co_return std::nullopt;
    http::response<http::string_body> answer;
    auto [rec, read] = co_await http::async_read(*e.stream, e.buffer, answer, kTuple);
    if (rec) co_return std::nullopt;
    co_return answer;
  }

  // The answer of the current route, with one more try on a fresh connection
  // when a reused one failed before answering.
  asio::awaitable<std::optional<http::response<http::string_body>>> forward(Exchange& e,
                                                                             const http::request<http::string_body>& in) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Read again on each attempt, so a retry goes to the newest route. If it moves from 4001 to
      // 4002, a connection kept to 4001 no longer counts as reused and is replaced.
      const auto port = route.load();
      if (port == 0) co_return std::nullopt;
      const bool reused = e.stream && e.port == port;
      if (!reused) {
        auto made = connect(e, port);
        if (!co_await std::move(made)) {
          e.drop();
          co_return std::nullopt;
        }
      }
      auto sent = send(e, in);
      auto answer = co_await std::move(sent);
      if (answer) {
        // The gateway is about to close this connection; keeping it would make the next request
        // fail once and count as a retry.
        if (!answer->keep_alive()) e.drop();
        co_return answer;
      }
      e.drop();
      // Failure on a fresh connection is final. After a reused one fails, drop() has cleared the
      // stream, so the second attempt always connects anew.
      if (!reused) co_return std::nullopt;
      // Released at the end of this pass, before the next co_await, so the mutex is never held
      // across a suspension.
      std::lock_guard lock(mu);
      ++counts.retried;
    }
    co_return std::nullopt;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream client(std::move(socket));
    open.insert(&client.socket());
    beast::flat_buffer buffer;
    Exchange upstream;
    upstream.open = &open;
    for (;;) {
      http::request<http::string_body> request;
      auto [rec, read] = co_await http::async_read(client, buffer, request, kTuple);
      // Also the normal way out, when the client closes its connection between requests.
      if (rec) break;
      auto forwarded = forward(upstream, request);
      auto answer = co_await std::move(forwarded);
      http::response<http::string_body> reply{http::status::bad_gateway, request.version()};
      if (answer) {
        reply.result(answer->result_int());
        if (auto type = answer->find(http::field::content_type); type != answer->end())
          reply.set(http::field::content_type, type->value());
        reply.body() = std::move(answer->body());
      } else {
        reply.set(http::field::content_type, "text/plain");
        reply.body() = "no answer from the node's gateway\n";
      }
      // Counted before the reply is written, so a client that has gone away does not change the
      // tally. 204 / 100 is 2, a success; 302 / 100 is 3, a failure.
      count(answer && answer->result_int() / 100 == 2);
      reply.keep_alive(request.keep_alive());
      reply.prepare_payload();
      auto [wec, written] = co_await http::async_write(client, reply, kTuple);
      if (wec || !request.keep_alive()) break;
    }
    beast::error_code ignored;
    client.socket().shutdown(tcp::socket::shutdown_both, ignored);
    open.erase(&client.socket());
    upstream.drop();
    // Comes last, once both sockets have left `open`, because the destructor takes 0 as leave to
    // stop the context.
    --running;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // Closing the acceptor ends the loop; after any other accept error it goes on listening.
        if (ec == asio::error::operation_aborted || !acceptor.is_open() || closing) break;
        continue;
      }
      // Raised before the spawn, so the count cannot touch 0 while a session is still waiting to
      // start.
      ++running;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
    --running;
  }

  // On the front's thread: nothing new starts, every socket closes, and each
  // coroutine then ends on its error.
  void close_all() {
    closing = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    // Closing only cancels the pending operations; the coroutines erase their entries when they
    // resume later, so the set does not change during this loop.
    for (auto* socket : open) socket->close(ignored);
  }
};

InferenceFront::InferenceFront(std::string ca_pem, std::string data_token) : impl_(std::make_shared<Impl>()) {
  impl_->token = std::move(data_token);
  impl_->tls.add_certificate_authority(asio::buffer(ca_pem));
  impl_->tls.set_verify_mode(ssl::verify_peer);
  const tcp::endpoint any(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl_->acceptor.open(any.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(any);
  impl_->acceptor.listen();
  impl_->running = 1;
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // Started last, when the socket already listens and the accept loop is queued; that pending work
  // keeps run() from returning at once.
  impl_->thread = std::thread([io = &impl_->io] { io->run(); });
}

InferenceFront::~InferenceFront() {
  // Posted because the sockets and their set may be touched on the front's thread only. The raw
  // pointer holds, as the thread is joined before impl_ goes.
  asio::post(impl_->io, [impl = impl_.get()] { impl->close_all(); });
  // A coroutine waiting on a timer only (none does) would keep it running:
  // stopped after a while all the same.
  const auto deadline = Clock::now() + 20s;
  while (impl_->running.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  impl_->io.stop();
  impl_->thread.join();
}

std::uint16_t InferenceFront::port() const { return impl_->acceptor.local_endpoint().port(); }
void InferenceFront::route_to(std::uint16_t gateway_port) { impl_->route.store(gateway_port); }
std::uint16_t InferenceFront::route() const { return impl_->route.load(); }

FrontCounts InferenceFront::counts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

void InferenceFront::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->counts = {};
  // Forgotten too, so that the next gap does not reach back across the reset.
  impl_->last_success.reset();
}

// Blocks the caller until the answer or a failure, and leaves the route and the counts untouched.
unsigned InferenceFront::probe(std::uint16_t gateway_port, const std::string& target) const {
  asio::io_context io;
  auto once = [](Impl& impl, std::uint16_t port, std::string path) -> asio::awaitable<unsigned> {
    OpenSockets own;  // outlives the exchange, which leaves it on its end
    Exchange e;
    e.open = &own;
    auto made = impl.connect(e, port);
    if (!co_await std::move(made)) co_return 0;
    http::request<http::string_body> request{http::verb::get, path, 11};
    auto sent = impl.send(e, request);
    auto answer = co_await std::move(sent);
    co_return answer ? answer->result_int() : 0;
  };
  auto result = asio::co_spawn(io, once(*impl_, gateway_port, target), asio::use_future);
  // Returns once the coroutine has finished, so the future is ready when it is read.
  io.run();
  return result.get();
}

}  // namespace tlvn::testing
