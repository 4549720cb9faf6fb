#include "link/session/ws_connection.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "link/trust/tls_asio.hpp"

namespace tlvn::link {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using beast::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 1024 * 1024;
using Ws = websocket::stream<beast::ssl_stream<beast::tcp_stream>, false>;

std::int64_t ticks(std::chrono::steady_clock::time_point t) { return t.time_since_epoch().count(); }

WorkerError timed_out() {
  return WorkerError::io(util::IoError(std::make_error_code(std::errc::timed_out), "controller connection timed out"));
}

WorkerError io_failure(const error_code& ec, std::string_view context = {}) {
  const bool os =
      ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category();
  if (os && context.empty()) return WorkerError::io(util::IoError(std::error_code(ec.value(), std::system_category())));
  std::string text(context);
  text += ec.message();
  // Resolver codes (netdb, addrinfo) are not errno values: read as one,
  // "host not found" would come out as a permission error.
  if (!os) return WorkerError::io(util::IoError(std::move(text)));
  return WorkerError::io(util::IoError(std::error_code(ec.value(), std::system_category()), std::move(text)));
}

}  // namespace

struct ControllerSocket::Impl {
  Impl(asio::any_io_executor strand, asio::ssl::context ctx)
      : strand(strand), ssl_ctx(std::move(ctx)), ws(strand, ssl_ctx), write_timer(strand) {}

  asio::any_io_executor strand;
  asio::ssl::context ssl_ctx;
  Ws ws;
  beast::flat_buffer read_buffer;
  asio::steady_timer write_timer;
  std::atomic<std::int64_t> last_control{std::numeric_limits<std::int64_t>::min()};
  std::atomic<bool> closing{false};

  void close_now() {
    error_code ignored;
    auto& sock = beast::get_lowest_layer(ws).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  // Runs one write-side operation under a watchdog that closes the
  // transport when the limit passes: Beast's write cannot be abandoned
  // midway without breaking the framing, so the link goes with it.
  template <class Op>
  asio::awaitable<std::optional<std::string>> guarded(Op op, std::chrono::nanoseconds limit) {
    auto fired = std::make_shared<bool>(false);
    write_timer.expires_after(limit);
    write_timer.async_wait([this, fired](const error_code& ec) {
      if (ec) return;
      *fired = true;
      close_now();
    });
    error_code ec = co_await op();
    write_timer.cancel();
    if (*fired) co_return std::string("write timed out");
    if (ec) co_return ec.message();
    co_return std::nullopt;
  }
};

asio::any_io_executor ControllerSocket::executor() const { return impl_->strand; }

asio::awaitable<InboundFrame> ControllerSocket::read() {
  auto& impl = *impl_;
  impl.read_buffer.clear();
  // Beast checks only a message limit, when it reads a frame's header: the
  // message so far plus the new frame. Raising that limit piece by piece to
  // what was read plus one frame's worth makes the same check refuse any
  // frame over its own limit, and the message limit still caps the whole.
  error_code ec;
  do {
    impl.ws.read_message_max(std::min(kMaxInboundMessageBytes, impl.read_buffer.size() + kMaxInboundFrameBytes));
    auto [read_ec, n] = co_await impl.ws.async_read_some(impl.read_buffer, kReadChunk, kAwait);
    (void)n;
    ec = read_ec;
  } while (!ec && !impl.ws.is_message_done());
  InboundFrame frame;
  if (ec == websocket::error::closed) {
    frame.kind = InboundFrame::Kind::Close;
    const auto& reason = impl.ws.reason();
    if (reason.code != websocket::close_code::none) frame.close_code = static_cast<std::uint16_t>(reason.code);
    frame.close_reason = std::string(reason.reason.data(), reason.reason.size());
  } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    frame.kind = InboundFrame::Kind::Ended;
  } else if (ec) {
    frame.kind = InboundFrame::Kind::Error;
    frame.error = ec.message();
  } else if (impl.ws.got_text()) {
    frame.kind = InboundFrame::Kind::Text;
    frame.text = beast::buffers_to_string(impl.read_buffer.data());
  } else {
    frame.kind = InboundFrame::Kind::Binary;
  }
  co_return frame;
}

asio::awaitable<std::optional<std::string>> ControllerSocket::write_text(std::string text,
                                                                         std::chrono::nanoseconds limit) {
  auto impl = impl_;
  auto write = [impl, &text]() -> asio::awaitable<error_code> {
    impl->ws.text(true);
    auto [ec, n] = co_await impl->ws.async_write(asio::buffer(text), kAwait);
    (void)n;
    co_return ec;
  };
  // Named first: g++ 12 destroys class temporaries of a co_await expression twice.
  auto op = impl->guarded(std::move(write), limit);
  co_return co_await std::move(op);
}

asio::awaitable<std::optional<std::string>> ControllerSocket::ping(std::chrono::nanoseconds limit) {
  auto impl = impl_;
  auto ping = [impl]() -> asio::awaitable<error_code> {
    auto [ec] = co_await impl->ws.async_ping({}, kAwait);
    co_return ec;
  };
  auto op = impl->guarded(std::move(ping), limit);
  co_return co_await std::move(op);
}

std::chrono::steady_clock::time_point ControllerSocket::last_control_frame() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(impl_->last_control.load()));
}

bool ControllerSocket::closed_locally() const { return impl_->closing.load(); }

void ControllerSocket::close_transport() {
  impl_->closing.store(true);
  asio::post(impl_->strand, [impl = impl_] {
    impl->write_timer.cancel();
    impl->close_now();
  });
}

std::optional<WsUrlParts> ws_url_parts(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, slash);
  std::string target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return std::nullopt;
  if (const auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return WsUrlParts{std::string(authority), std::move(target)};
}

namespace {

asio::awaitable<WorkerResult<ControllerSocket>> connect_on_strand(std::string url, std::string host, std::uint16_t port,
                                                                  PinnedTlsConfigPtr tls,
                                                                  std::chrono::steady_clock::time_point deadline) {
  auto strand = co_await asio::this_coro::executor;
  std::shared_ptr<ControllerSocket::Impl> impl;
  try {
    impl = std::make_shared<ControllerSocket::Impl>(strand, asio_ssl_context(*tls));
  } catch (const std::exception& e) {
    co_return std::unexpected(WorkerError::tls(e.what()));
  }
  auto& ws = impl->ws;
  auto& tcp_layer = beast::get_lowest_layer(ws);

  // The deadline bounds resolution, TCP, TLS and the upgrade together.
  tcp::resolver resolver(strand);
  auto expired = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  asio::steady_timer watchdog(strand, deadline);
  watchdog.async_wait([impl, expired, finished, &resolver](const error_code& ec) {
    if (ec || *finished) return;
    *expired = true;
    resolver.cancel();
    impl->close_now();
  });
  struct Disarm {
    asio::steady_timer& timer;
    std::shared_ptr<bool> finished;
    ~Disarm() {
      *finished = true;
      timer.cancel();
    }
  } disarm{watchdog, finished};

  std::vector<tcp::endpoint> endpoints;
  error_code literal_ec;
  const auto literal = asio::ip::make_address(host, literal_ec);
  if (!literal_ec) {
    endpoints.emplace_back(literal, port);
  } else {
    const std::string service = std::to_string(port);
    auto [ec, results] = co_await resolver.async_resolve(host, service, kAwait);
    if (*expired) co_return std::unexpected(timed_out());
    if (ec) co_return std::unexpected(io_failure(ec, "failed to lookup address information: "));
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    if (endpoints.empty())
      co_return std::unexpected(WorkerError::io(
          util::IoError(std::make_error_code(std::errc::invalid_argument), "could not resolve to any addresses")));
  }

  // Tried in the resolver's order; the last failure is the one reported.
  error_code connect_ec;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    error_code ignored;
    tcp_layer.socket().close(ignored);
    auto [ec] = co_await tcp_layer.socket().async_connect(endpoint, kAwait);
    if (*expired) co_return std::unexpected(timed_out());
    if (!ec) {
      connected = true;
      break;
    }
    connect_ec = ec;
  }
  if (!connected) co_return std::unexpected(io_failure(connect_ec));

  SSL* ssl = ws.next_layer().native_handle();
  set_server_name(ssl, host);
  {
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, kAwait);
    if (*expired) co_return std::unexpected(timed_out());
    if (ec) co_return std::unexpected(WorkerError::tls(tls_handshake_failure_text(ssl, ec)));
  }

  const auto parts = ws_url_parts(url);
  if (!parts) co_return std::unexpected(WorkerError::websocket("URL error: invalid controller URL " + url));
  // Exactly the opening request the controller expects: these five headers in
  // this order and nothing else (the client certificate authenticates).
  ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
    const std::string host_value(req[beast::http::field::host]);
    const std::string key(req[beast::http::field::sec_websocket_key]);
    req.clear();
    req.insert(beast::http::field::host, host_value);
    req.insert(beast::http::field::connection, "Upgrade");
    req.insert(beast::http::field::upgrade, "websocket");
    req.insert(beast::http::field::sec_websocket_version, "13");
    req.insert(beast::http::field::sec_websocket_key, key);
  }));
  ws.read_message_max(kMaxInboundMessageBytes);
  websocket::response_type response;
  {
    auto [ec] = co_await ws.async_handshake(response, parts->authority, parts->target, kAwait);
    if (*expired) co_return std::unexpected(timed_out());
    if (ec) {
      std::string text = ec.message();
      if (ec == websocket::error::upgrade_declined)
        text = "HTTP error: " + std::to_string(response.result_int()) + " " + std::string(response.reason());
      co_return std::unexpected(WorkerError::websocket(std::move(text)));
    }
  }

  auto* raw = impl.get();
  ws.control_callback([raw](websocket::frame_type kind, beast::string_view) {
    if (kind != websocket::frame_type::close) raw->last_control.store(ticks(std::chrono::steady_clock::now()));
  });
  co_return ControllerSocket(std::move(impl));
}

}  // namespace

asio::awaitable<WorkerResult<ControllerSocket>> connect_controller_websocket(
    std::string url, std::string host, std::uint16_t port, PinnedTlsConfigPtr tls,
    std::chrono::steady_clock::time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto attempt = connect_on_strand(std::move(url), std::move(host), port, std::move(tls), deadline);
  auto op = asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace tlvn::link
