#include "gateway/serve/gateway_connection.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cerrno>

#include "core/log.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using HeadParser = http::request_parser<http::empty_body>;
constexpr auto kConnTuple = asio::as_tuple(asio::use_awaitable);
constexpr log::Logger kGatewayConnectionLog{"tolvane_worker::gateway"};

// The body of the request being served, read from the connection only when
// a route asks for it.
class ConnectionBody final : public RequestBodySource {
 public:
  ConnectionBody(TlsStream& stream, beast::flat_buffer& buffer, std::unique_ptr<HeadParser> parser)
      : stream_(stream), buffer_(buffer), head_parser_(std::move(parser)) {}

  asio::awaitable<std::expected<std::string, BodyReadError>> read_all(std::uint64_t cap) override {
    if (read_attempted_) co_return std::unexpected(BodyReadError{false, "body already read"});
    read_attempted_ = true;
    if (head_parser_->is_done()) {
      done_ = true;
      co_return std::string();
    }
    const auto& head = head_parser_->get();
    if (auto length = head_parser_->content_length(); length && *length > cap) {
      co_return std::unexpected(BodyReadError{true, {}});
    }
    if (auto expect = head.find(http::field::expect);
        expect != head.end() && util::iequals_ascii(util::trim(expect->value()), "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, 11};
      auto [wec, wn] = co_await http::async_write(stream_, go_on, kConnTuple);
      if (wec) co_return std::unexpected(BodyReadError{false, wec.message()});
    }
    http::request_parser<http::string_body> parser(std::move(*head_parser_));
    parser.body_limit(cap);
    auto [ec, n] = co_await http::async_read(stream_, buffer_, parser, kConnTuple);
    if (ec == http::error::body_limit) co_return std::unexpected(BodyReadError{true, {}});
    if (ec) co_return std::unexpected(BodyReadError{false, ec.message()});
    done_ = true;
    co_return std::move(parser.release().body());
  }

  // Whether the connection is positioned at the next request.
  [[nodiscard]] bool finished() const { return done_ || (!read_attempted_ && head_parser_->is_done()); }

 private:
  TlsStream& stream_;
  beast::flat_buffer& buffer_;
  std::unique_ptr<HeadParser> head_parser_;
  bool read_attempted_ = false;
  bool done_ = false;
};

// Watches the caller's socket for a hang-up while nobody reads it.
class SocketCallerWatch final : public CallerWatch {
 public:
  SocketCallerWatch(tcp::socket& socket, asio::any_io_executor executor)
      : socket_(socket), executor_(std::move(executor)) {}
  ~SocketCallerWatch() override { disarm(); }
  SocketCallerWatch(const SocketCallerWatch&) = delete;
  SocketCallerWatch& operator=(const SocketCallerWatch&) = delete;

  void arm(std::function<void()> on_gone) override {
    state_ = std::make_shared<State>();
    state_->on_gone = std::move(on_gone);
    const int fd = socket_.native_handle();
    socket_.async_wait(tcp::socket::wait_read, asio::bind_executor(executor_, [st = state_, fd](beast::error_code ec) {
                         if (ec || !st->on_gone) return;
                         char c = 0;
                         const auto r = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
                         // Bytes waiting (a pipelined request, a TLS alert) end the watch:
                         // the hang-up then shows on the next write.
                         if (r > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) return;
                         auto gone = std::move(st->on_gone);
                         st->on_gone = nullptr;
                         gone();
                       }));
  }

  void disarm() override {
    if (!state_) return;
    const bool pending = static_cast<bool>(state_->on_gone);
    state_->on_gone = nullptr;
    state_.reset();
    if (pending) {
      beast::error_code ignored;
      socket_.cancel(ignored);
    }
  }

 private:
  struct State {
    std::function<void()> on_gone;
  };
  tcp::socket& socket_;
  asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

bool has_no_body(const RequestHead& head, unsigned status) {
  return head.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

// Writes a complete answer; false when the connection is no longer usable.
asio::awaitable<bool> write_full(TlsStream& stream, FullResponse response, const RequestHead& head, bool keep_alive) {
  response.version(head.version() >= 11 ? 11 : 10);
  response.keep_alive(keep_alive);
  if (head.method() == http::verb::head) {
    http::response<http::empty_body> bare(std::move(response.base()));
    auto [ec, n] = co_await http::async_write(stream, bare, kConnTuple);
    co_return !ec;
  }
  auto [ec, n] = co_await http::async_write(stream, response, kConnTuple);
  co_return !ec;
}

// Passes the engine's body on as it arrives; false when the connection must
// end (the caller left, or the engine's body failed: the caller then sees
// the answer cut short).
asio::awaitable<bool> write_relayed(TlsStream& stream, RelayedResponse relayed, const RequestHead& head,
                                    bool keep_alive) {
  http::response<http::buffer_body> response;
  response.result(relayed.status);
  response.version(head.version() >= 11 ? 11 : 10);
  for (const auto& [name, value] : relayed.headers) response.insert(name, value);
  const bool bodyless = has_no_body(head, relayed.status);
  if (!bodyless) {
    if (head.version() >= 11) {
      response.chunked(true);
    } else {
      keep_alive = false;  // the end of the body is the end of the connection
    }
  }
  response.keep_alive(keep_alive);

  auto& parser = relayed.engine->parser;
  if (bodyless) {
    response.body().data = nullptr;
    response.body().more = false;
    auto [ec, n] = co_await http::async_write(stream, response, kConnTuple);
    co_return !ec && keep_alive;
  }

  http::response_serializer<http::buffer_body> serializer(response);
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kConnTuple);
  if (hec) co_return false;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    if (!parser.is_done()) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      auto [rec, rn] =
          co_await http::async_read_some(relayed.engine->stream, relayed.engine->buffer, parser, kConnTuple);
      if (rec == http::error::need_buffer) rec = {};
      if (rec) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return false;
      }
      const std::size_t got = chunk.size() - parser.get().body().size;
      response.body().data = got > 0 ? chunk.data() : nullptr;
      response.body().size = got;
      response.body().more = !parser.is_done();
      if (got == 0 && !parser.is_done()) continue;
    } else {
      response.body().data = nullptr;
      response.body().size = 0;
      response.body().more = false;
    }
    auto [wec, wn] = co_await http::async_write(stream, serializer, kConnTuple);
    if (wec == http::error::need_buffer) wec = {};
    if (wec) co_return false;
    if (serializer.is_done()) break;
  }
  co_return keep_alive;
}

}  // namespace

asio::awaitable<void> serve_gateway_tls_connection(tcp::socket socket, ListenerSlot slot,
                                                   std::shared_ptr<GatewayTlsConfig> tls,
                                                   std::chrono::milliseconds tls_handshake_timeout,
                                                   std::chrono::milliseconds header_read_timeout,
                                                   std::shared_ptr<GatewayContext> context) {
  (void)slot;  // held for the connection's life
  const auto executor = co_await asio::this_coro::executor;
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls->context);
  auto& lowest = beast::get_lowest_layer(stream);

  lowest.expires_after(tls_handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kConnTuple);
  if (hec == beast::error::timeout) {
    kGatewayConnectionLog.debug("data-gateway TLS handshake timed out");
    co_return;
  }
  if (hec) {
    kGatewayConnectionLog.debug("data-gateway TLS handshake failed", {{"error", hec.message()}});
    co_return;
  }
  lowest.expires_never();

  const auto identity = peer_worker_identity(stream.native_handle());
  if (const auto ec = apply_gateway_socket_priority(lowest.socket().native_handle(), identity.has_value())) {
    kGatewayConnectionLog.debug("could not apply data-gateway socket priority", {{"error", ec.message()}});
  }

  const auto settings = http1_server_builder(header_read_timeout);
  beast::flat_buffer buffer;
  for (;;) {
    auto parser = std::make_unique<HeadParser>();
    parser->header_limit(settings.header_limit);
    parser->body_limit(boost::none);  // the route that reads the body sets its own cap
    lowest.expires_after(settings.header_read_timeout);
    auto [rec, rn] = co_await http::async_read_header(stream, buffer, *parser, kConnTuple);
    if (rec) co_return;  // closed, timed out or not HTTP: ended without a word
    lowest.expires_never();

    RequestHead head = parser->get().base();
    const bool caller_keeps_alive = parser->get().keep_alive();
    ConnectionBody body(stream, buffer, std::move(parser));
    SocketCallerWatch watch(lowest.socket(), executor);
    auto route = route_gateway_request(head, body, identity, context, watch);
    GatewayResponse response = co_await std::move(route);
    watch.disarm();

    bool keep_alive = settings.keep_alive && caller_keeps_alive;
    bool go_on = false;
    if (auto* full = std::get_if<FullResponse>(&response)) {
      // A body nobody read stands between us and the next request.
      keep_alive = keep_alive && body.finished();
      auto write = write_full(stream, std::move(*full), head, keep_alive);
      go_on = co_await std::move(write) && keep_alive;
    } else {
      keep_alive = keep_alive && body.finished();
      auto write = write_relayed(stream, std::move(std::get<RelayedResponse>(response)), head, keep_alive);
      go_on = co_await std::move(write);
    }
    if (!go_on) break;
  }
  // A polite end where the caller still listens; never waits long for it.
  if (lowest.socket().is_open()) {
    lowest.expires_after(std::chrono::seconds(2));
    auto [sec] = co_await stream.async_shutdown(kConnTuple);
    (void)sec;
  }
}

}  // namespace tlvn::gateway
