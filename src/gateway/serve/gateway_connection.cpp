#include "gateway/serve/gateway_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>

#include "core/log.hpp"
#include "core/use_tuple.hpp"
#include "gateway/serve/gateway_connection_io.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using conn::HeadParser;
using conn::TlsStream;
constexpr log::Logger kGatewayConnectionLog{"tolvane_worker::gateway"};

}  // namespace

asio::awaitable<void> serve_gateway_tls_connection(tcp::socket socket, ListenerSlot slot, LoopLease loop,
                                                   std::shared_ptr<GatewayTlsConfig> tls,
                                                   std::chrono::milliseconds tls_handshake_timeout,
                                                   std::chrono::milliseconds header_read_timeout,
                                                   std::chrono::milliseconds io_progress_timeout,
                                                   std::shared_ptr<GatewayContext> context) {
  (void)loop;
  const auto executor = co_await asio::this_coro::executor;
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls->context);
  auto& lowest = beast::get_lowest_layer(stream);
  // Held for the connection's life; until the first request head is read, a
  // newcomer at a full listener may take it, closing the socket here.
  if (!slot.watch_eviction(lowest.socket())) co_return;
  // Answers go out in pieces (head, body, end of chunks): with Nagle's
  // algorithm each later piece waits for the caller's delayed acknowledgement.
  beast::error_code nodelay_ignored;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  // Asio asks OpenSSL to free its record buffers whenever they empty, which on
  // a busy connection is an allocation and a free of 16 KiB per record in each
  // direction. Two buffers per open connection is the cheaper price.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);

  lowest.expires_after(tls_handshake_timeout);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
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
  // A caller that stops taking its answer for the whole limit is reset; the
  // head limit below is also the idle limit of a kept connection, whose
  // caller may still be reading the last answer's tail, which its end must
  // not drop.
  conn::ProgressWatch progress(stream, executor, io_progress_timeout, conn::ProgressWatch::Unsent::Reset);
  // The limit on each request head, kept by one timer for the connection's
  // life rather than a timer set and cancelled for every request: a head
  // that is not complete within the limit from its first read ends the
  // connection (no byte of it counts as progress).
  conn::ProgressWatch head_limit(stream, executor, settings.header_read_timeout);
  beast::flat_buffer buffer;
  // Made anew for each request, in place: no allocation of its own.
  std::optional<HeadParser> parser;
  // Armed for a relay whose engine keeps it waiting, and disarmed before the
  // next request is read. What the caller sends meanwhile goes into the
  // buffer (up to one head's limit), where the next request's read finds it.
  conn::SocketCallerWatch watch(stream, buffer, settings.header_limit, executor);
  for (bool first = true;; first = false) {
    // A caller on a kept connection sends its next request once it has read
    // the last answer: a read tried at once would find nothing. The loop's
    // other ready work goes first, so that the read usually finds the
    // request waiting (a wait left pending by the last relay's watch has the
    // read wait behind it instead).
    if (!first && buffer.size() == 0 && !watch.waiting()) {
      auto others_first = asio::post(executor, asio::use_awaitable);
      co_await std::move(others_first);
    }
    parser.emplace();
    parser->header_limit(settings.header_limit);
    parser->body_limit(boost::none);  // the route that reads the body sets its own cap
    head_limit.begin();
    auto [rec, rn] = co_await http::async_read_header(stream, buffer, *parser, use_tuple);
    head_limit.end();
    if (rec) co_return;  // closed, timed out, evicted or not HTTP: ended without a word
    // Once per connection: from here on it is a caller at work.
    if (first && !slot.settle()) co_return;  // evicted as the head came

    // Read where the parser holds it (the body, once opened, leaves it there).
    const RequestHead& head = parser->get().base();
    const bool caller_keeps_alive = parser->get().keep_alive();
    conn::ConnectionBody body(stream, buffer, *parser, progress);
    if (body.framing_refused()) {
      // Where its body ends cannot be told: nothing behind its head is read,
      // as its body or as another request.
      auto refusal =
          conn::write_full(stream, gateway_error_response(GatewayError::malformed_request()), head, false, progress);
      (void)co_await std::move(refusal);
      break;
    }
    auto route = route_gateway_request(head, body, identity, context, watch);
    GatewayResponse response = co_await std::move(route);
    watch.disarm();

    bool keep_alive = settings.keep_alive && caller_keeps_alive;
    bool go_on = false;
    if (auto* full = std::get_if<FullResponse>(&response)) {
      // A body nobody read stands between us and the next request. A
      // refusal of the gateway's own ends the connection: requests
      // pipelined behind it are not read, so a caller without credentials
      // cannot keep a slot busy with refusals.
      keep_alive = keep_alive && body.finished() && full->result_int() < 400;
      auto write = conn::write_full(stream, std::move(*full), head, keep_alive, progress);
      go_on = co_await std::move(write) && keep_alive;
    } else if (auto* streamed = std::get_if<StreamedResponse>(&response)) {
      keep_alive = keep_alive && body.finished();
      auto write = conn::write_streamed(stream, std::move(*streamed), head, keep_alive, progress);
      go_on = co_await std::move(write);
    } else {
      keep_alive = keep_alive && body.finished();
      auto write =
          conn::write_relayed(stream, std::move(std::get<RelayedResponse>(response)), head, keep_alive, progress);
      go_on = co_await std::move(write);
    }
    if (!go_on) break;
  }
  // A polite end where the caller still listens; never waits long for it.
  if (lowest.socket().is_open()) {
    lowest.expires_after(std::chrono::seconds(2));
    auto [sec] = co_await stream.async_shutdown(use_tuple);
    (void)sec;
  }
}

}  // namespace tlvn::gateway
