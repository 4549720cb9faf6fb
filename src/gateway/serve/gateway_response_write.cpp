#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "gateway/serve/gateway_connection_io.hpp"

namespace tlvn::gateway::conn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr auto kWriteTuple = asio::as_tuple(asio::use_awaitable);

bool has_no_body(const RequestHead& head, unsigned status) {
  return head.method() == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

// Every answer goes out through this one serializer type over the TLS
// stream: each further body type or write operation over TLS is a large
// template instantiation of its own. Each transfer (one TLS record at most)
// counts as progress for the connection's watch.
asio::awaitable<beast::error_code> send_buffered(TlsStream& stream,
                                                 http::response_serializer<http::buffer_body>& serializer,
                                                 ProgressWatch& progress) {
  const WatchedTransfer watched(progress);
  while (!serializer.is_done()) {
    auto [ec, n] = co_await http::async_write_some(stream, serializer, kWriteTuple);
    // A buffer body that says more is coming stops the write with need_buffer.
    if (ec == http::error::need_buffer) break;
    if (ec) co_return ec;
    progress.moved();
  }
  co_return beast::error_code{};
}

void point_body_at(http::response<http::buffer_body>& response, char* data, std::size_t size, bool more) {
  response.body().data = size > 0 ? data : nullptr;
  response.body().size = size;
  response.body().more = more;
}

}  // namespace

asio::awaitable<beast::error_code> write_interim_continue(TlsStream& stream, ProgressWatch& progress) {
  http::response<http::buffer_body> go_on{http::status::continue_, 11};
  point_body_at(go_on, nullptr, 0, false);
  http::response_serializer<http::buffer_body> serializer(go_on);
  co_return co_await send_buffered(stream, serializer, progress);
}

asio::awaitable<bool> write_full(TlsStream& stream, FullResponse response, const RequestHead& head, bool keep_alive,
                                 ProgressWatch& progress) {
  std::string text = std::move(response.body());
  http::response<http::buffer_body> out(std::move(response.base()));
  out.version(head.version() >= 11 ? 11 : 10);
  out.keep_alive(keep_alive);
  if (head.method() == http::verb::head) {
    point_body_at(out, nullptr, 0, false);
  } else {
    point_body_at(out, text.data(), text.size(), false);
  }
  http::response_serializer<http::buffer_body> serializer(out);
  const auto ec = co_await send_buffered(stream, serializer, progress);
  co_return !ec;
}

asio::awaitable<bool> write_streamed(TlsStream& stream, StreamedResponse streamed, const RequestHead& head,
                                     bool keep_alive, ProgressWatch& progress) {
  http::response<http::buffer_body> out(std::move(streamed.head.base()));
  out.version(head.version() >= 11 ? 11 : 10);
  out.keep_alive(keep_alive);
  http::response_serializer<http::buffer_body> serializer(out);
  if (head.method() == http::verb::head || !streamed.body) {
    point_body_at(out, nullptr, 0, false);
    co_return !co_await send_buffered(stream, serializer, progress) && keep_alive;
  }
  point_body_at(out, nullptr, 0, true);
  if (co_await send_buffered(stream, serializer, progress)) co_return false;
  for (;;) {
    auto next = streamed.body->next();
    auto piece = co_await std::move(next);
    if (!piece) {
      beast::error_code ignored;
      beast::get_lowest_layer(stream).socket().close(ignored);
      co_return false;
    }
    if (*piece && (*piece)->empty()) continue;
    if (*piece) {
      point_body_at(out, (*piece)->data(), (*piece)->size(), true);
    } else {
      point_body_at(out, nullptr, 0, false);
    }
    if (co_await send_buffered(stream, serializer, progress)) co_return false;
    if (!*piece) break;
  }
  co_return keep_alive;
}

asio::awaitable<bool> write_relayed(TlsStream& stream, RelayedResponse relayed, const RequestHead& head,
                                    bool keep_alive, ProgressWatch& progress) {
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

  http::response_serializer<http::buffer_body> serializer(response);
  if (bodyless) {
    point_body_at(response, nullptr, 0, false);
    const auto ec = co_await send_buffered(stream, serializer, progress);
    co_return !ec && keep_alive;
  }

  // The head goes out at once: a streaming engine may take its time over
  // the first bytes of the body.
  point_body_at(response, nullptr, 0, true);
  if (co_await send_buffered(stream, serializer, progress)) co_return false;
  auto& parser = relayed.engine->parser;
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    if (!parser.is_done()) {
      auto read = read_engine_body(*relayed.engine, chunk.data(), chunk.size());
      const auto piece = co_await std::move(read);
      if (piece.error) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return false;
      }
      if (piece.size == 0 && !parser.is_done()) continue;
      point_body_at(response, chunk.data(), piece.size, !parser.is_done());
    } else {
      point_body_at(response, nullptr, 0, false);
    }
    if (co_await send_buffered(stream, serializer, progress)) co_return false;
    if (serializer.is_done()) break;
  }
  co_return keep_alive;
}

}  // namespace tlvn::gateway::conn
