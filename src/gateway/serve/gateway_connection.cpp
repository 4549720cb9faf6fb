#include "gateway/serve/gateway_connection.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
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

// Waits until the socket turns readable (bytes, the caller's end, or a
// failure): false when the deadline came first or the socket was closed
// under the wait (an eviction). The timer and the socket share the
// connection's loop.
asio::awaitable<bool> readable_before(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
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

// Waits until the caller has sent its first byte: false when the deadline
// came first, the socket was closed under the wait (an eviction), or the
// caller ended the connection without a byte, as a flood's connect and
// close does, which then costs no TLS session and never counts as having
// spoken.
asio::awaitable<bool> first_byte_before(tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  bool sent = false;
  for (;;) {
    auto readable = readable_before(socket, deadline);
    if (!co_await std::move(readable)) break;
    char byte = 0;
    const auto peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
      sent = true;
      break;
    }
    if (peeked == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;  // an end or a reset
    // A wake with nothing to read yet: waits again, unless the limit went
    // by meanwhile (its expiry had no wait left to cancel).
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  co_return sent;
}

// Ends a connection whose caller may still be sending (a head past the
// limit, requests pipelined behind a refusal or an answer that ends the
// connection, a body never read): a socket closed with bytes unread sends a
// reset, which fails the caller's send, so that many a caller never reads
// the answers it has, and throws away what of them the socket still holds.
// So the sending side is shut (our FIN follows what we sent) and what comes
// is read and dropped until the caller closes too. It holds no slot
// meanwhile; a caller that keeps sending is reset past a request's worth of
// bytes, and one that neither closes nor sends is left after a short quiet,
// as web servers linger. Whether more is on its way cannot be told from
// what has come: a refused caller's next request may be in flight yet.
constexpr std::size_t kMostDroppedAtClose = 1024 * 1024;
constexpr std::chrono::seconds kLingerQuiet{2};
constexpr std::chrono::seconds kLingerMost{5};
constexpr int kMostLingering = 64;

asio::awaitable<void> close_after_caller(tcp::socket& socket) {
  // Only so many at once, so that what lingers stays within the
  // descriptors the listeners' caps leave: past them, a connection ends at
  // once, as it did before it lingered.
  static std::atomic<int> lingering{0};
  if (lingering.fetch_add(1) >= kMostLingering) {
    lingering.fetch_sub(1);
    co_return;
  }
  const struct Done {
    ~Done() { lingering.fetch_sub(1); }
  } done;
  beast::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  socket.native_non_blocking(true, ec);
  if (ec) co_return;
  const auto most = std::chrono::steady_clock::now() + kLingerMost;
  std::size_t dropped = 0;
  for (;;) {
    switch (drop_received(socket.native_handle(), dropped, kMostDroppedAtClose + 1)) {
      case DropEnd::wait:
        break;
      case DropEnd::bound:  // past the most
        reset_on_close(socket.native_handle());
        co_return;
      case DropEnd::ended:  // the caller closed: nothing it sends is lost
        co_return;
    }
    const auto until = std::min(most, std::chrono::steady_clock::now() + kLingerQuiet);
    auto more = readable_before(socket, until);
    if (!co_await std::move(more)) co_return;
  }
}

// Tells the caller its head was malformed; the connection then ends as
// after any refusal.
asio::awaitable<bool> refuse_malformed_head(TlsStream& stream, const RequestHead& head, conn::ProgressWatch& progress) {
  auto refusal =
      conn::write_full(stream, gateway_error_response(GatewayError::malformed_request_head()), head, false, progress);
  (void)co_await std::move(refusal);
  co_return true;
}

// Runs the TLS handshake of a session made on the connection's socket,
// within `deadline`; false when the connection ends here.
asio::awaitable<bool> tls_handshake(TlsStream& stream, ListenerSlot& slot,
                                    std::chrono::steady_clock::time_point deadline) {
  auto& lowest = beast::get_lowest_layer(stream);
  // The socket moved into the stream: an eviction closes it there now.
  if (!slot.watch_eviction(lowest.socket())) co_return false;
  // Answers go out in pieces (head, body, end of chunks): with Nagle's
  // algorithm each later piece waits for the caller's delayed acknowledgement.
  beast::error_code nodelay_ignored;
  lowest.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  // Asio asks OpenSSL to free its record buffers whenever they empty, which on
  // a busy connection is an allocation and a free of 16 KiB per record in each
  // direction. Two buffers per open connection is the cheaper price.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);

  lowest.expires_at(deadline);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, use_tuple);
  if (hec == beast::error::timeout) {
    kGatewayConnectionLog.debug("data-gateway TLS handshake timed out");
    co_return false;
  }
  if (hec) {
    kGatewayConnectionLog.debug("data-gateway TLS handshake failed", {{"error", hec.message()}});
    co_return false;
  }
  lowest.expires_never();
  co_return true;
}

// What became of one answer: whether the connection goes on to the next
// request, and whether the answer was a refusal of the gateway's own.
struct Answered {
  bool go_on = false;
  bool refused = false;
};

// Writes the route's answer. A body nobody read stands between us and the
// next request: the connection then ends after the answer.
asio::awaitable<Answered> write_answer(TlsStream& stream, GatewayResponse response, const RequestHead& head,
                                       bool keep_alive, bool body_finished, conn::ProgressWatch& progress) {
  keep_alive = keep_alive && body_finished;
  if (auto* full = std::get_if<FullResponse>(&response)) {
    // A refusal of the gateway's own ends the connection: requests
    // pipelined behind it are not read, so a caller without credentials
    // cannot keep a slot busy with refusals.
    const bool refused = full->result_int() >= 400;
    keep_alive = keep_alive && !refused;
    auto write = conn::write_full(stream, std::move(*full), head, keep_alive, progress);
    const bool written = co_await std::move(write);
    co_return Answered{.go_on = written && keep_alive, .refused = refused};
  }
  if (auto* streamed = std::get_if<StreamedResponse>(&response)) {
    auto write = conn::write_streamed(stream, std::move(*streamed), head, keep_alive, progress);
    const bool go_on = co_await std::move(write);
    co_return Answered{.go_on = go_on};
  }
  auto write = conn::write_relayed(stream, std::move(std::get<RelayedResponse>(response)), head, keep_alive, progress);
  const bool go_on = co_await std::move(write);
  co_return Answered{.go_on = go_on};
}

// How a connection's requests came to an end.
enum class RequestsEnd {
  silent,   // closed, timed out, evicted before its credentials or not HTTP: ended without a word
  closed,   // after the last answer: a polite end where the caller still listens
  refused,  // after a refusal of the gateway's own: its goodbye is short
  evicted,  // a newcomer took its slot while it waited for a request: so is its goodbye
};

// Reads and answers the caller's requests one after the other, each handed
// to the router, until the connection ends.
asio::awaitable<RequestsEnd> serve_requests(TlsStream& stream, ListenerSlot& slot, std::optional<std::string> identity,
                                            std::chrono::milliseconds header_read_timeout,
                                            std::chrono::milliseconds io_progress_timeout, RateFloor rate_floor,
                                            std::shared_ptr<GatewayContext> context) {
  const auto executor = co_await asio::this_coro::executor;
  const auto settings = http1_server_builder(header_read_timeout);
  // A caller that stops taking its answer for the whole limit is reset; the
  // head limit below is also the idle limit of a kept connection, whose
  // caller may still be reading the last answer's tail, which its end must
  // not drop.
  conn::TlsRecordMeter records(stream.native_handle());
  conn::ProgressWatch progress(stream, records, executor, io_progress_timeout, conn::ProgressWatch::Unsent::Reset,
                               rate_floor);
  // The limit on each request head, kept by one timer for the connection's
  // life rather than a timer set and cancelled for every request: a head
  // that is not complete within the limit from its first read ends the
  // connection (no byte of it counts as progress).
  // From its first byte on, as the socket sees it, a head also keeps to
  // the rate floor.
  conn::ProgressWatch head_limit(stream, records, executor, settings.header_read_timeout,
                                 conn::ProgressWatch::Unsent::Close, rate_floor);
  beast::flat_buffer buffer;
  // Each request's fields, dropped whole before the next request's head.
  FieldArena head_arena;
  // Made anew for each request, in place: no allocation of its own.
  std::optional<HeadParser> parser;
  // Armed for a relay whose engine keeps it waiting, and disarmed before the
  // next request is read. What the caller sends meanwhile goes into the
  // buffer (up to one head's limit), where the next request's read finds it.
  conn::SocketCallerWatch watch(stream, buffer, settings.header_limit, executor);
  // Until a request's credentials are accepted, the slot may go to a
  // newcomer: a handshake and a head cost a caller nothing.
  bool settled = false;
  for (bool first = true;; first = false) {
    // Nothing of the next request has come through the TLS layer (not a
    // byte in the buffer or held by the session): a newcomer at a full
    // listener may take the slot of a kept connection now. Marked with no
    // wait before the read, so that an eviction always finds the read to
    // cancel; the read makes it busy again before it takes a byte off the
    // socket (the stream's gate), unless the eviction came first. Bytes
    // already in the socket need no look of ours: the eviction looks there
    // itself and leaves such a connection be, and the gate's wait for the
    // socket ends at once over them (or waits behind the wait a relay's
    // watch left pending, at no cost of its own). Bytes the TLS stream
    // already took in with an earlier read and holds outside the TLS
    // library (neither the look here nor the gate sees them) make it busy
    // as they come out.
    if (!first && buffer.size() == 0 && !tls_input_waiting(stream)) stream.next_layer().await_request();
    // Nothing of the last request is left: its answer is written.
    parser.reset();
    head_arena.reset();
    parser.emplace(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(&head_arena)));
    parser->header_limit(settings.header_limit);
    parser->body_limit(boost::none);  // the route that reads the body sets its own cap
    // The head keeps to the floor as the socket sees it, from before its
    // first byte comes through the TLS session.
    std::size_t head_bytes = 0;
    head_limit.head_begins(&head_bytes);
    head_limit.begin();
    auto reading = read_request_head(
        stream, buffer, *parser, settings.header_limit,
        [&] {
          stream.next_layer().request_began();
          return slot.busy();
        },
        &head_bytes, [&] { return !head_limit.too_slow(); });
    const auto rec = co_await std::move(reading);
    head_limit.end();
    head_limit.request_done();
    if (rec && slot.evicted()) co_return RequestsEnd::evicted;
    if (head_limit.too_slow()) {
      // Below the floor: told so, and nothing behind it is read. So too a
      // head whose last bytes came in the read the floor's timer could no
      // longer cancel: nothing of it is served.
      auto refusal = conn::write_full(stream, gateway_error_response(GatewayError::request_timeout()),
                                      parser->get().base(), false, progress);
      (void)co_await std::move(refusal);
      co_return RequestsEnd::refused;
    }
    if (rec) {
      // Closed, timed out, evicted before its credentials or not HTTP: ended
      // without a word. A head HTTP's grammar refuses is answered, and
      // nothing behind it is read.
      if (!malformed_request_head(rec)) co_return RequestsEnd::silent;
      auto refusal = refuse_malformed_head(stream, parser->get().base(), progress);
      (void)co_await std::move(refusal);
      co_return RequestsEnd::refused;
    }
    // A head that came as the slot went is not answered: its caller sees a
    // kept connection close, which it may try again.
    if (!slot.busy()) co_return RequestsEnd::evicted;
    if (!settled && credentials_accepted(parser->get().base(), identity, *context)) {
      // Once per connection: from here on it is a caller at work.
      if (!slot.settle()) co_return RequestsEnd::silent;  // evicted as the head came
      settled = true;
    }

    // Read where the parser holds it (the body, once opened, leaves it there).
    const RequestHead& head = parser->get().base();
    const bool keep_alive = settings.keep_alive && parser->get().keep_alive();
    conn::ConnectionBody body(stream, buffer, *parser, progress);
    if (body.framing_refused()) {
      // Where its body ends cannot be told: nothing behind its head is read,
      // as its body or as another request.
      auto refusal =
          conn::write_full(stream, gateway_error_response(GatewayError::malformed_request()), head, false, progress);
      (void)co_await std::move(refusal);
      co_return RequestsEnd::closed;
    }
    auto route = route_gateway_request(head, body, identity, context, watch);
    GatewayResponse response = co_await std::move(route);
    watch.disarm();
    auto write = write_answer(stream, std::move(response), head, keep_alive, body.finished(), progress);
    const Answered answered = co_await std::move(write);
    if (answered.refused) co_return RequestsEnd::refused;
    if (!answered.go_on) co_return RequestsEnd::closed;
  }
}

}  // namespace

asio::awaitable<void> serve_gateway_tls_connection(tcp::socket socket, ListenerSlot slot, LoopLease loop,
                                                   std::shared_ptr<GatewayTlsConfig> tls,
                                                   std::chrono::milliseconds tls_handshake_timeout,
                                                   std::chrono::milliseconds header_read_timeout,
                                                   std::chrono::milliseconds io_progress_timeout, RateFloor rate_floor,
                                                   std::shared_ptr<GatewayContext> context) {
  (void)loop;
  // The handshake's limit counts from the accept, the wait for its first
  // byte included.
  const auto handshake_deadline = std::chrono::steady_clock::now() + tls_handshake_timeout;
  // Held for the connection's life; until a request's credentials are
  // accepted, a newcomer at a full listener may take it, closing the socket
  // here, and afterwards while the connection waits for the next request,
  // cancelling that wait.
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
  // Evicted from now on only after the connections that have said nothing.
  slot.spoke();
  TlsStream stream(beast::tcp_stream(std::move(socket)), tls->context);
  stream.next_layer().gate_reads(slot, stream.native_handle());
  auto handshake = tls_handshake(stream, slot, handshake_deadline);
  if (!co_await std::move(handshake)) co_return;
  auto& lowest = beast::get_lowest_layer(stream);

  const auto identity = peer_worker_identity(stream.native_handle());
  if (const auto ec = apply_gateway_socket_priority(lowest.socket().native_handle(), identity.has_value())) {
    kGatewayConnectionLog.debug("could not apply data-gateway socket priority", {{"error", ec.message()}});
  }

  // Between requests and while they are relayed, nothing reads under a
  // deadline of the stream's own: its reads may spare the loop's looks.
  stream.next_layer().read_through_loop();
  auto serve =
      serve_requests(stream, slot, identity, header_read_timeout, io_progress_timeout, rate_floor, std::move(context));
  const RequestsEnd end = co_await std::move(serve);
  stream.next_layer().read_as_usual();
  if (end == RequestsEnd::silent) {
    // Without a word, and without a reset over what the caller still sends.
    slot.release();
    if (lowest.socket().is_open()) {
      auto linger = close_after_caller(lowest.socket());
      co_await std::move(linger);
    }
    co_return;
  }
  if (end == RequestsEnd::refused || end == RequestsEnd::evicted) {
    // The slot goes back (an evicted one's is already the newcomer's) before
    // the last words, and the caller's own close_notify is not awaited: a
    // refusal or an evicted connection holds no slot past its end, however
    // the caller ends.
    slot.release();
    if (lowest.socket().is_open()) {
      SSL_set_shutdown(stream.native_handle(), SSL_get_shutdown(stream.native_handle()) | SSL_RECEIVED_SHUTDOWN);
      lowest.expires_after(kRefusalGoodbyeLimit);
      auto [sec] = co_await stream.async_shutdown(use_tuple);
      lowest.expires_never();
      if (!sec && end == RequestsEnd::refused && lowest.socket().is_open()) {
        auto linger = close_after_caller(lowest.socket());
        co_await std::move(linger);
      }
    }
    co_return;
  }
  // A polite end where the caller still listens; never waits long for it.
  if (lowest.socket().is_open()) {
    lowest.expires_after(std::chrono::seconds(2));
    auto [sec] = co_await stream.async_shutdown(use_tuple);
    (void)sec;  // the caller may have left already: its end is seen below
    lowest.expires_never();
    if (lowest.socket().is_open()) {
      // Its slot goes back before it lingers, as after a refusal.
      slot.release();
      auto linger = close_after_caller(lowest.socket());
      co_await std::move(linger);
    }
  }
}

}  // namespace tlvn::gateway
