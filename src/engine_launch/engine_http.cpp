/*
 * Sends one GET to an IP address and returns the status and body, or none on failure.
 * engine_http_get checks the target, builds the request and races exchange_engine_http against a
 * timer; the exchange connects, writes, reads until the peer closes and then parses what it
 * collected. Calls share no state.
 */
#include "engine_launch/engine_http.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>

#include "core/race.hpp"
#include "core/use_tuple.hpp"

namespace tlvn::engine {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace boost::asio::experimental::awaitable_operators;

// HTTP/1.0, so the engine answers without chunking and closes when done.
asio::awaitable<std::optional<EngineHttpAnswer>> exchange_engine_http(tcp::endpoint endpoint, std::string request) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_ec] = co_await socket.async_connect(endpoint, use_tuple);
  if (connect_ec) co_return std::nullopt;
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (write_ec) co_return std::nullopt;
  std::string reply;
  char chunk[16384];
  for (;;) {
    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
    reply.append(chunk, n);
    // The extra 65536 bytes leave room for the status line and headers; checking on each read
    // keeps an endless answer from filling memory. The body alone is held to the cap further down.
    if (reply.size() > kEngineHttpBodyCap + 65536) co_return std::nullopt;
    // The peer's close marks the end of the answer, so a server that keeps the connection open is
    // cut off only by the caller's timer.
    if (read_ec == asio::error::eof) break;
    if (read_ec) co_return std::nullopt;
  }
  // "HTTP/1.x NNN ..."
  if (!reply.starts_with("HTTP/1.") || reply.size() < 12 || reply[8] != ' ') co_return std::nullopt;
  EngineHttpAnswer answer;
  // In "HTTP/1.0 200 OK" the status digits sit at offsets 9 to 11. Parsing must consume all three,
  // so "20x" is refused.
  const auto parsed = std::from_chars(reply.data() + 9, reply.data() + 12, answer.status);
  if (parsed.ec != std::errc() || parsed.ptr != reply.data() + 12) co_return std::nullopt;
  // Without a blank line after the headers the status is still returned, with an empty body.
  const auto head_end = reply.find("\r\n\r\n");
  if (head_end != std::string::npos) answer.body = reply.substr(head_end + 4);
  if (answer.body.size() > kEngineHttpBodyCap) co_return std::nullopt;
  co_return answer;
}

}  // namespace

asio::awaitable<std::optional<EngineHttpAnswer>> engine_http_get(std::string host, std::uint16_t port,
                                                                 std::string target, std::chrono::milliseconds limit) {
  // A target with blanks or control characters would change the request line
  // or add header lines; such a request is never sent.
  for (unsigned char c : target)
    if (c <= 0x20 || c == 0x7f) co_return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) co_return std::nullopt;
  const tcp::endpoint endpoint(address, port);
  // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 and 8000 give
  // "[::1]:8000".
  const std::string authority = address.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  std::string request = fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nAccept: */*\r\n\r\n", target, authority);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto race = tlvn::race(exchange_engine_http(endpoint, std::move(request)), timer.async_wait(asio::use_awaitable));
  auto outcome = co_await std::move(race);
  // Index 1 means that the timer finished first.
  if (outcome.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace tlvn::engine
