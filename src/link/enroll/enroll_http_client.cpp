/*
 * Posts a JSON body over TLS to one host and sorts whatever goes wrong into the worker's error
 * kinds. The request resolves, connects, performs the handshake and then hands the stream to a
 * shared exchange routine, with one deadline for the connect phase and one for the whole call.
 * Each failing step yields a list of causes, outermost first, which is joined into one text and
 * classified by the kinds it contains. The cause and failure helpers in enroll_http are open to
 * other code, so errors raised there are classified the same way.
 */
#include "link/enroll/enroll_http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "link/enroll/enroll_http_impl.hpp"
#include "link/trust/tls_asio.hpp"
#include "util/text.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Cause = HttpClientError::Cause;
using enroll_http::cause_of;
using enroll_http::reply_too_large;
using CauseKind = HttpClientError::CauseKind;

// Adds the number to operating system errors only, for example "Connection refused (os error 111)"
// on Linux; other categories have no errno to show.
std::string io_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

Cause timeout_cause() {
  return {CauseKind::Timeout, "operation timed out", std::make_error_code(std::errc::timed_out)};
}

}  // namespace

namespace enroll_http {

WorkerError reply_too_large() {
  return WorkerError::io(util::IoError(std::make_error_code(std::errc::bad_message), std::string(kReplyTooLarge)));
}

// The SSL object is needed only for TLS errors, where the code alone does not give the full
// failure text.
Cause cause_of(const error_code& ec, SSL* ssl) {
  if (ec == beast::error::timeout) return timeout_cause();
  if (ec == http::error::header_limit) return {CauseKind::TooLarge, "message head is too large", {}};
  if (ec.category() == asio::error::get_ssl_category()) {
    return {CauseKind::Tls, tls_handshake_failure_text(ssl, ec), {}};
  }
  // The number is kept but moved to the generic category, so that it compares equal to std::errc
  // values; on POSIX both categories use errno numbers.
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return {CauseKind::Io, io_text(ec), std::error_code(ec.value(), std::generic_category())};
  // The peer dropped the connection without the TLS closing message. This has no errno of its own,
  // so it is given connection_aborted and counts as Io.
  if (ec == asio::ssl::error::stream_truncated)
    return {CauseKind::Io, "peer closed connection without sending TLS close_notify",
            std::make_error_code(std::errc::connection_aborted)};
  return {CauseKind::Other, ec.message(), {}};
}

WorkerError request_failure(const std::string& url, std::vector<Cause> causes) {
  return classify_http_client_error({false, "error sending request for url (" + url + ")", std::move(causes)});
}

}  // namespace enroll_http

// Joins the message and the causes with ": ", as in "builder error: bad key".
std::string HttpClientError::composed_text() const {
  std::string text = message;
  for (const auto& c : causes) {
    text += ": ";
    text += c.message;
  }
  return text;
}

// The order of the tests is the priority. A timeout wins over everything, so a list holding both
// Timeout and Tls becomes a timed-out Io error; an oversized reply comes next, then TLS, then Io,
// and what remains is reported as a WebSocket error.
WorkerError classify_http_client_error(const HttpClientError& error) {
  const auto text = error.composed_text();
  auto any = [&](CauseKind k) {
    return std::any_of(error.causes.begin(), error.causes.end(), [k](const Cause& c) { return c.kind == k; });
  };
  if (any(CauseKind::Timeout)) return WorkerError::io(util::IoError(std::make_error_code(std::errc::timed_out), text));
  if (any(CauseKind::TooLarge)) return reply_too_large();
  if (error.while_building || any(CauseKind::Tls)) return WorkerError::tls(text);
  // Catches a pin mismatch that arrives only as text, under a cause not marked Tls.
  if (text.find(kPinNotFound) != std::string::npos) return WorkerError::tls(text);
  // Searched from the back, because the innermost cause carries the most specific error code; the
  // text still holds the whole chain.
  for (auto it = error.causes.rbegin(); it != error.causes.rend(); ++it) {
    if (it->kind == CauseKind::Io) return WorkerError::io(util::IoError(it->io, text));
  }
  return WorkerError::websocket(text);
}

asio::awaitable<WorkerResult<JsonPostReply>> enroll_post_json(PinnedTlsConfigPtr tls, std::string host,
                                                              std::uint16_t port, std::string path, std::string body,
                                                              EnrollHttpTimeouts timeouts) {
  using namespace asio::experimental::awaitable_operators;
  const std::string url = "https://" + host + ":" + std::to_string(port) + path;
  // Set building only for failures before any network traffic: it changes the message and makes
  // the classifier report TLS unless a timeout or size cause is present.
  auto failure = [&](std::vector<Cause> causes, bool building = false) {
    HttpClientError e{building, building ? "builder error" : "error sending request for url (" + url + ")",
                      std::move(causes)};
    return std::unexpected(classify_http_client_error(e));
  };

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeouts.total;
  // The connect phase cannot outlast the call: with a total of 3 s and a connect limit of 5 s,
  // connecting ends at 3 s.
  const auto connect_deadline = std::min(deadline, started + timeouts.connect);

  // Optional so that construction can happen inside the try while both objects outlive it. The
  // context is declared first and so destroyed after the stream.
  std::optional<asio::ssl::context> ssl_ctx;
  std::optional<enroll_http::TlsStream> stream;
  try {
    ssl_ctx.emplace(asio_ssl_context(*tls));
    stream.emplace(executor, *ssl_ctx);
  } catch (const std::exception& e) {
    co_return failure({{CauseKind::Tls, e.what(), {}}}, true);
  }
  SSL* ssl = stream->native_handle();
  set_server_name(ssl, host);

  tcp::resolver resolver(executor);
  asio::steady_timer timer(executor, connect_deadline);
  // The resolver has no deadline of its own, so it races a timer set to the connect deadline;
  // index 1 means the timer won.
  auto resolved =
      co_await tlvn::race(resolver.async_resolve(host, std::to_string(port), use_tuple), timer.async_wait(use_tuple));
  if (resolved.index() == 1) co_return failure({timeout_cause()});
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec)
    co_return failure({{CauseKind::Io, "dns error: " + io_text(resolve_ec),
                        std::error_code(resolve_ec.value(), std::generic_category())}});

  auto& tcp_layer = beast::get_lowest_layer(*stream);
  // Name lookup and connecting share this deadline, so a slow lookup leaves less time to connect.
  tcp_layer.expires_at(connect_deadline);
  auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, use_tuple);
  (void)endpoint;
  if (connect_ec) {
    auto cause = cause_of(connect_ec, ssl);
    // A timeout keeps its plain text; other failures are marked as coming from the connect step.
    if (cause.kind != CauseKind::Timeout) cause.message = "tcp connect error: " + cause.message;
    co_return failure({std::move(cause)});
  }

  // Replaces the connect deadline, which would otherwise cut off a handshake that still has time
  // left in the total.
  tcp_layer.expires_at(deadline);
  auto [hs_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (hs_ec) {
    auto cause = cause_of(hs_ec, ssl);
    // Whatever ends the handshake with a refusal of our verifier is a TLS failure.
    if (pin_refusal_text(ssl)) cause = {CauseKind::Tls, tls_handshake_failure_text(ssl, hs_ec), {}};
    co_return failure({std::move(cause)});
  }

  // The stream is passed by reference and belongs to this frame, so the exchange must be awaited
  // here and cannot be handed back to the caller unfinished.
  auto exchange = enroll_http::post_and_read(*stream, url, host, port, std::move(path), std::move(body));
  co_return co_await std::move(exchange);
}

}  // namespace tlvn::link
