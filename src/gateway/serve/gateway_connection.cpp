#include "gateway/serve/gateway_connection.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <memory>

#include "core/log.hpp"
#include "core/use_tuple.hpp"
#include "gateway/relay/gateway_route.hpp"
#include "gateway/serve/gateway_connection_io.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using conn::HeadParser;
using conn::TlsStream;
constexpr log::Logger kGatewayConnectionLog{"tolvane_worker::gateway"};

// The close_notify after a refusal: a few bytes into a socket that has room
// for them. Only a caller that stopped reading makes it wait at all.
constexpr std::chrono::seconds kRefusalGoodbyeLimit{1};

// Whether the gateway accepts the credentials of the request: the data
// token (or the metrics token) for a relay, a registry grant for the
// registry. The router decides the same again for its answer; this only
// tells when the caller is at work.
bool credentials_accepted(const RequestHead& head, const std::optional<std::string>& identity,
                          const GatewayContext& context) {
  const auto route = choose_gateway_route(head, context);
  switch (route.kind) {
    case GatewayRoute::Kind::Relay:
      return true;
    case GatewayRoute::Kind::Registry:
      return choose_registry_route(head, route.path, identity, context).has_value();
    case GatewayRoute::Kind::Refused:
      return false;
  }
  return false;
}

// Waits until the caller has sent something (or ended the connection):
// false when the deadline came first or the socket was closed under the
// wait (an eviction). The timer and the socket share the connection's loop.
asio::awaitable<bool> first_byte_before(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer limit(socket.get_executor(), deadline);
  // Cleared once the wait is over: a late expiry finds no socket to touch.
  auto waiting = std::make_shared<tcp::socket*>(&socket);
  limit.async_wait([waiting](const boost::system::error_code& ec) {
    if (ec || *waiting == nullptr) return;
    boost::system::error_code ignored;
    (*waiting)->cancel(ignored);
  });
  auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
  *waiting = nullptr;
  co_return !ec && socket.is_open();
}

// Tells the caller its head was malformed; the connection then ends as
// after any refusal.
asio::awaitable<bool> refuse_malformed_head(TlsStream& stream, const RequestHead& head, conn::ProgressWatch& progress) {
  auto refusal =
      conn::write_full(stream, gateway_error_response(GatewayError::malformed_request_head()), head, false, progress);
  (void)co_await std::move(refusal);
  co_return true;
}

}  // namespace

asio::awaitable<void> serve_gateway_tls_connection(tcp::socket socket, ListenerSlot slot, LoopLease loop,
                                                   std::shared_ptr<GatewayTlsConfig> tls,
                                                   std::chrono::milliseconds tls_handshake_timeout,
                                                   std::chrono::milliseconds header_read_timeout,
                                                   std::chrono::milliseconds io_progress_timeout,
                                                   std::shared_ptr<GatewayContext> context) {
  (void)loop;
  const auto executor = co_await asio::this_coro::executor;
  // The handshake's limit counts from the accept, the wait for its first
  // byte included.
  const auto handshake_deadline = std::chrono::steady_clock::now() + tls_handshake_timeout;
  // Held for the connection's life; until a request's credentials are
  // accepted, a newcomer at a full listener may take it, closing the socket
  // here.
  if (!slot.watch_eviction(socket)) co_return;
  // A TLS session and its two record buffers are made only once the caller
  // has sent its first byte: a host that floods the listener with silent
  // connections then costs the loops a socket and a timer for each, and a
  // caller's handshake does not wait behind the sessions of theirs.
  auto first_byte = first_byte_before(socket, handshake_deadline);
  if (!co_await std::move(first_byte)) {
    if (std::chrono::steady_clock::now() >= handshake_deadline) {
      kGatewayConnectionLog.debug("data-gateway TLS handshake timed out");
    }
    co_return;
  }
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls->context);
  auto& lowest = beast::get_lowest_layer(stream);
  // The socket moved into the stream: an eviction closes it there now.
  if (!slot.watch_eviction(lowest.socket())) co_return;
  // Answers go out in pieces (head, body, end of chunks): with Nagle's
  // algorithm each later piece waits for the caller's delayed acknowledgement.
  beast::error_code nodelay_ignored;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  // Asio asks OpenSSL to free its record buffers whenever they empty, which on
  // a busy connection is an allocation and a free of 16 KiB per record in each
  // direction. Two buffers per open connection is the cheaper price.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);

  lowest.expires_at(handshake_deadline);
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
  // Until a request's credentials are accepted, the slot may go to a
  // newcomer: a handshake and a head cost a caller nothing.
  bool settled = false;
  // The gateway refused the last request: the connection ends at once.
  bool refused = false;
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
    auto reading = read_request_head(stream, buffer, *parser);
    const auto rec = co_await std::move(reading);
    head_limit.end();
    if (rec) {
      // Closed, timed out or evicted: ended without a word. A head HTTP's
      // grammar refuses is answered, and nothing behind it is read.
      if (!malformed_request_head(rec)) co_return;
      auto refusal = refuse_malformed_head(stream, parser->get().base(), progress);
      refused = co_await std::move(refusal);
      break;
    }
    if (!settled && credentials_accepted(parser->get().base(), identity, *context)) {
      // Once per connection: from here on it is a caller at work.
      if (!slot.settle()) co_return;  // evicted as the head came
      settled = true;
    }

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
      refused = full->result_int() >= 400;
      keep_alive = keep_alive && body.finished() && !refused;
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
  if (refused) {
    // The slot goes back before the last words, and the caller's own
    // close_notify is not awaited: a refusal holds no slot past its answer,
    // however the caller ends.
    slot.release();
    if (lowest.socket().is_open()) {
      SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
      lowest.expires_after(kRefusalGoodbyeLimit);
      auto [sec] = co_await stream.async_shutdown(use_tuple);
      (void)sec;
    }
    co_return;
  }
  // A polite end where the caller still listens; never waits long for it.
  if (lowest.socket().is_open()) {
    lowest.expires_after(std::chrono::seconds(2));
    auto [sec] = co_await stream.async_shutdown(use_tuple);
    (void)sec;
  }
}

}  // namespace tlvn::gateway
