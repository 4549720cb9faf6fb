/*
 * Carries one POST over an already connected TLS stream and turns the answer into a status and
 * body, or into a WorkerError. The reply is read in two stages: first the head, whose counted size
 * is taken off the budget, then the body under what is left. A failed write or head read goes
 * through request_failure, while a failed body read gets its own text. No timer runs here.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <limits>

#include "core/use_tuple.hpp"
#include "link/enroll/enroll_http_impl.hpp"
#include "util/text.hpp"

namespace tlvn::link::enroll_http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Testing against max - b avoids the wrap that computing a + b first could cause; a saturated
// total stays above the budget.
std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// What the reply head counts against the budget: a fixed 17 bytes, the
// reason phrase, and each header's name and value plus 4.
std::size_t head_size(const http::response_parser<http::string_body>& parser) {
  const auto& res = parser.get();
  std::size_t reason = res.reason().size();
  // An empty reason phrase is counted as the standard one for its status; an unregistered code
  // adds nothing.
  if (reason == 0 && http::int_to_status(res.result_int()) != http::status::unknown)
    reason = http::obsolete_reason(res.result()).size();
  // Example: status 200 with reason "OK" and the single header Content-Length: 2 gives 17 + 2 +
  // (14 + 4) + 1 = 38.
  std::size_t total = 17 + reason;
  for (const auto& field : res.base())
    total = saturating_add(total, saturating_add(field.name_string().size() + 4, field.value().size()));
  return total;
}

}  // namespace

asio::awaitable<WorkerResult<JsonPostReply>> post_and_read(TlsStream& stream_ref, std::string url, std::string host,
                                                           std::uint16_t port, std::string path, std::string body) {
  auto* stream = &stream_ref;
  SSL* ssl = stream->native_handle();
  auto failure = [&](std::vector<HttpClientError::Cause> causes) {
    return std::unexpected(request_failure(url, std::move(causes)));
  };
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, host + ":" + std::to_string(port));
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Derives Content-Length from the body, so the body has to be set first.
  req.prepare_payload();
  auto [write_ec, written] = co_await http::async_write(*stream, req, use_tuple);
  (void)written;
  if (write_ec) co_return failure({cause_of(write_ec, ssl)});

  // Body bytes that arrive along with the head stay in this buffer, so both reads must share it.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(kEnrollReplyBudget));
  // The body's limit is only known once the head is counted.
  parser.body_limit(boost::none);
  auto [head_ec, head_read] = co_await http::async_read_header(*stream, buffer, parser, use_tuple);
  (void)head_read;
  if (head_ec) co_return failure({cause_of(head_ec, ssl)});
  const std::size_t head = head_size(parser);
  if (head > kEnrollReplyBudget) co_return std::unexpected(reply_too_large());
  const std::size_t left = kEnrollReplyBudget - head;
  // A head of 300 leaves 1,048,276, so an announced length of 1,048,277 is refused before the body
  // is read. A chunked reply announces none and is held by body_limit instead.
  if (const auto announced = parser.content_length(); announced && *announced > left)
    co_return std::unexpected(reply_too_large());
  parser.body_limit(left);

  // A reply without a body, such as a 204, is complete once its head is parsed.
  if (!parser.is_done()) {
    auto [body_ec, body_read] = co_await http::async_read(*stream, buffer, parser, use_tuple);
    (void)body_read;
    if (body_ec == http::error::body_limit || body_ec == http::error::buffer_overflow)
      co_return std::unexpected(reply_too_large());
    if (body_ec) {
      HttpClientError e{false, "error decoding response body", {cause_of(body_ec, ssl)}};
      co_return std::unexpected(classify_http_client_error(e));
    }
  }
  error_code ignored;
  auto& tcp_layer = beast::get_lowest_layer(*stream);
  tcp_layer.socket().shutdown(tcp::socket::shutdown_both, ignored);
  tcp_layer.close();

  auto& res = parser.get();
  co_return JsonPostReply{static_cast<std::uint16_t>(res.result_int()), util::lossy_utf8(res.body())};
}

}  // namespace tlvn::link::enroll_http
