#include "link/enroll/enroll_http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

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
using CauseKind = HttpClientError::CauseKind;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

WorkerError reply_too_large() {
  return WorkerError::io(util::IoError(std::make_error_code(std::errc::bad_message), std::string(kReplyTooLarge)));
}

std::string io_text(const error_code& ec) {
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  return ec.message();
}

Cause timeout_cause() {
  return {CauseKind::Timeout, "operation timed out", std::make_error_code(std::errc::timed_out)};
}

// A failure of the transport or the HTTP layer, as one cause.
Cause cause_of(const error_code& ec, SSL* ssl) {
  if (ec == beast::error::timeout) return timeout_cause();
  if (ec == http::error::header_limit) return {CauseKind::TooLarge, "message head is too large", {}};
  if (ec.category() == asio::error::get_ssl_category()) {
    return {CauseKind::Tls, tls_handshake_failure_text(ssl, ec), {}};
  }
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return {CauseKind::Io, io_text(ec), std::error_code(ec.value(), std::generic_category())};
  if (ec == asio::ssl::error::stream_truncated)
    return {CauseKind::Io, "peer closed connection without sending TLS close_notify",
            std::make_error_code(std::errc::connection_aborted)};
  return {CauseKind::Other, ec.message(), {}};
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// What the reply head counts against the budget: a fixed 17 bytes, the
// reason phrase, and each header's name and value plus 4.
std::size_t head_size(const http::response_parser<http::string_body>& parser) {
  const auto& res = parser.get();
  std::size_t reason = res.reason().size();
  if (reason == 0 && http::int_to_status(res.result_int()) != http::status::unknown)
    reason = http::obsolete_reason(res.result()).size();
  std::size_t total = 17 + reason;
  for (const auto& field : res.base())
    total = saturating_add(total, saturating_add(field.name_string().size() + 4, field.value().size()));
  return total;
}

}  // namespace

std::string HttpClientError::composed_text() const {
  std::string text = message;
  for (const auto& c : causes) {
    text += ": ";
    text += c.message;
  }
  return text;
}

WorkerError classify_http_client_error(const HttpClientError& error) {
  const auto text = error.composed_text();
  auto any = [&](CauseKind k) {
    return std::any_of(error.causes.begin(), error.causes.end(), [k](const Cause& c) { return c.kind == k; });
  };
  if (any(CauseKind::Timeout)) return WorkerError::io(util::IoError(std::make_error_code(std::errc::timed_out), text));
  if (any(CauseKind::TooLarge)) return reply_too_large();
  if (error.while_building || any(CauseKind::Tls)) return WorkerError::tls(text);
  if (text.find(kPinNotFound) != std::string::npos) return WorkerError::tls(text);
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
  auto failure = [&](std::vector<Cause> causes, bool building = false) {
    HttpClientError e{building, building ? "builder error" : "error sending request for url (" + url + ")",
                      std::move(causes)};
    return std::unexpected(classify_http_client_error(e));
  };

  auto executor = co_await asio::this_coro::executor;
  const auto started = std::chrono::steady_clock::now();
  const auto deadline = started + timeouts.total;
  const auto connect_deadline = std::min(deadline, started + timeouts.connect);

  std::optional<asio::ssl::context> ssl_ctx;
  std::optional<beast::ssl_stream<beast::tcp_stream>> stream;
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
  auto resolved = co_await (resolver.async_resolve(host, std::to_string(port), kAwait) || timer.async_wait(kAwait));
  if (resolved.index() == 1) co_return failure({timeout_cause()});
  auto [resolve_ec, endpoints] = std::get<0>(std::move(resolved));
  if (resolve_ec)
    co_return failure({{CauseKind::Io, "dns error: " + io_text(resolve_ec),
                        std::error_code(resolve_ec.value(), std::generic_category())}});

  auto& tcp_layer = beast::get_lowest_layer(*stream);
  tcp_layer.expires_at(connect_deadline);
  auto [connect_ec, endpoint] = co_await tcp_layer.async_connect(endpoints, kAwait);
  (void)endpoint;
  if (connect_ec) {
    auto cause = cause_of(connect_ec, ssl);
    if (cause.kind != CauseKind::Timeout) cause.message = "tcp connect error: " + cause.message;
    co_return failure({std::move(cause)});
  }

  tcp_layer.expires_at(deadline);
  auto [hs_ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, kAwait);
  if (hs_ec) {
    auto cause = cause_of(hs_ec, ssl);
    // Whatever ends the handshake with a refusal of our verifier is a TLS failure.
    if (pin_refusal_text(ssl)) cause = {CauseKind::Tls, tls_handshake_failure_text(ssl, hs_ec), {}};
    co_return failure({std::move(cause)});
  }

  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(*stream, req, kAwait);
  (void)written;
  if (write_ec) co_return failure({cause_of(write_ec, ssl)});

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kEnrollReplyBudget));
  // The body's limit is only known once the head is counted.
  parser.body_limit(boost::none);
  auto [head_ec, head_read] = co_await http::async_read_header(*stream, buffer, parser, kAwait);
  (void)head_read;
  if (head_ec) co_return failure({cause_of(head_ec, ssl)});
  const std::size_t head = head_size(parser);
  if (head > kEnrollReplyBudget) co_return std::unexpected(reply_too_large());
  const std::size_t left = kEnrollReplyBudget - head;
  if (const auto announced = parser.content_length(); announced && *announced > left)
    co_return std::unexpected(reply_too_large());
  parser.body_limit(left);

  if (!parser.is_done()) {
    auto [body_ec, body_read] = co_await http::async_read(*stream, buffer, parser, kAwait);
    (void)body_read;
    if (body_ec == http::error::body_limit || body_ec == http::error::buffer_overflow)
      co_return std::unexpected(reply_too_large());
    if (body_ec) {
      HttpClientError e{false, "error decoding response body", {cause_of(body_ec, ssl)}};
      co_return std::unexpected(classify_http_client_error(e));
    }
  }
  error_code ignored;
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_layer.close();

  auto& res = parser.get();
  co_return JsonPostReply{static_cast<std::uint16_t>(res.result_int()), util::lossy_utf8(res.body())};
}

}  // namespace tlvn::link
