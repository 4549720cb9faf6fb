// Opening the controller WebSocket: resolve, TCP, TLS with the pinned
// configuration, then the upgrade.
// Instantiates Beast's WebSocket stream: a unit of its own, never batched;
// the upgrade, the costliest part to compile, is a unit of its own too.
#include <boost/beast/websocket.hpp>

#include "link/session/ws_connection_impl.hpp"
#include "link/trust/tls_asio.hpp"

namespace tlvn::link {

using namespace ws_detail;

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
    auto [ec, results] = co_await resolver.async_resolve(host, service, use_tuple);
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
    auto [ec] = co_await tcp_layer.socket().async_connect(endpoint, use_tuple);
    if (*expired) co_return std::unexpected(timed_out());
    if (!ec) {
      connected = true;
      break;
    }
    connect_ec = ec;
  }
  if (!connected) co_return std::unexpected(io_failure(connect_ec));

  SSL* ssl = ws.next_layer().next_layer().native_handle();
  set_server_name(ssl, host);
  {
    auto [ec] = co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::client, use_tuple);
    if (*expired) co_return std::unexpected(timed_out());
    if (ec) co_return std::unexpected(WorkerError::tls(tls_handshake_failure_text(ssl, ec)));
  }

  const auto parts = ws_url_parts(url);
  if (!parts) co_return std::unexpected(WorkerError::websocket("URL error: invalid controller URL " + url));
  {
    auto upgrade = upgrade_controller_websocket(ws, parts->authority, parts->target);
    auto upgraded = co_await std::move(upgrade);
    if (*expired) co_return std::unexpected(timed_out());
    if (!upgraded) co_return std::unexpected(std::move(upgraded.error()));
  }

  // Each message one frame, masked in pieces of which the header and the
  // first fit the TLS stream's gathering of a write into one record.
  ws.auto_fragment(false);
  ws.write_buffer_bytes(kMessagePieceBytes);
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
  auto op = connect_controller_websocket(std::move(executor), std::move(url), std::move(host), port, std::move(tls),
                                         deadline);
  co_return co_await std::move(op);
}

asio::awaitable<WorkerResult<ControllerSocket>> connect_controller_websocket(
    asio::any_io_executor executor, std::string url, std::string host, std::uint16_t port, PinnedTlsConfigPtr tls,
    std::chrono::steady_clock::time_point deadline) {
  // Work handed to the socket's strand continues what the handing thread was
  // doing (a reply queued by the reader wakes the writer, a read or a write
  // completes): the relationship lets that thread run it next, where a plain
  // post would wake an idle thread of the pool for every hand-over and leave
  // the two threads racing for it.
  auto strand = asio::make_strand(asio::prefer(executor, asio::execution::relationship.continuation));
  auto attempt = connect_on_strand(std::move(url), std::move(host), port, std::move(tls), deadline);
  auto op = asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
  co_return co_await std::move(op);
}

}  // namespace tlvn::link
