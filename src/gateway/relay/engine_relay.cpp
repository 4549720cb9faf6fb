// The relay from the data gateway to an inference engine on this node: the
// request goes out over plain HTTP with its body passed on as it arrives, the
// answer comes back with its body streamed (see the connection's writer).
// A relay holds at most one piece of the body at a time, so memory stays
// flat however many callers send large bodies to a slow engine.
#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <tuple>

#include "engine/inference_traffic_gate.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
constexpr std::size_t kEngineReadBytes = 64 * 1024;
// The piece of a request body a relay holds; a body that fits in one goes to
// the engine with its length, as a complete body.
constexpr std::size_t kRelayPieceBytes = 64 * 1024;
using tcp = asio::ip::tcp;
constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::array<std::string_view, 9> kHopByHopHeaders{
    "connection",       "keep-alive", "proxy-authenticate", "proxy-authorization",
    "proxy-connection", "te",         "trailers",           "transfer-encoding",
    "upgrade"};

bool is_hop_by_hop(std::string_view lower_name) {
  return std::find(kHopByHopHeaders.begin(), kHopByHopHeaders.end(), lower_name) != kHopByHopHeaders.end();
}

bool is_listed(const std::vector<std::string>& listed, std::string_view lower_name) {
  return std::find(listed.begin(), listed.end(), lower_name) != listed.end();
}

// The URL's authority for a host text: an IPv6 literal goes in brackets.
std::string engine_authority(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos && !host.starts_with('[');
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string strip_brackets(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Connects to the engine; the error text names the step that failed.
asio::awaitable<std::expected<void, std::string>> connect_engine(EngineExchange& engine, std::string host,
                                                                 std::uint16_t port) {
  beast::error_code cec;
  // An address needs no lookup: the resolver would hand even a literal to
  // its own thread and back, on every request.
  beast::error_code literal_ec;
  const auto literal = asio::ip::make_address(strip_brackets(host), literal_ec);
  if (!literal_ec) {
    const tcp::endpoint target(literal, port);
    std::tie(cec) = co_await engine.stream.async_connect(target, kRelayTuple);
  } else {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, endpoints] = co_await resolver.async_resolve(strip_brackets(host), std::to_string(port),
                                                            tcp::resolver::numeric_service, kRelayTuple);
    if (rec) co_return std::unexpected("resolve " + host + ": " + rec.message());
    std::tie(cec, std::ignore) = co_await engine.stream.async_connect(endpoints, kRelayTuple);
  }
  if (cec) co_return std::unexpected("connect " + engine_authority(host, port) + ": " + cec.message());
  // The request and the answer's pieces go out as they are ready; Nagle's
  // wait for an acknowledgement only adds latency on loopback.
  beast::error_code nodelay_ignored;
  engine.stream.socket().set_option(tcp::no_delay(true), nodelay_ignored);
  co_return std::expected<void, std::string>{};
}

using EngineRequest = http::request<http::buffer_body>;

// Writes what the serializer has (the head, then the body piece set in the
// request); a piece with more to follow ends in need_buffer, which is no error.
asio::awaitable<beast::error_code> write_to_engine(EngineExchange& engine,
                                                   http::request_serializer<http::buffer_body>& sr) {
  auto [ec, n] = co_await http::async_write(engine.stream, sr, kRelayTuple);
  if (ec == http::error::need_buffer) ec = {};
  co_return ec;
}

GatewayError body_read_failure(const BodyReadError& error) {
  if (error.too_large) return GatewayError::payload_too_large();
  return GatewayError::engine_unreachable("read request body: " + error.text);
}

}  // namespace

void RelayCounts::raise_relay() {
  engine::relay_started();
  relay_raised_ = true;
}

void RelayCounts::release() {
  if (std::exchange(relay_raised_, false)) engine::relay_finished();
  stream_.release();
}

std::vector<std::string> connection_listed_headers(const http::fields& fields) {
  std::vector<std::string> listed;
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string_view value = it->value();
    while (!value.empty()) {
      const auto comma = value.find(',');
      const auto piece = util::trim(value.substr(0, comma));
      if (!piece.empty()) listed.push_back(util::to_lower_ascii(piece));
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return listed;
}

asio::awaitable<std::expected<RelayedResponse, GatewayError>> relay_to_engine(
    const RequestHead& head, RequestBodySource& body, std::uint16_t port, std::string engine_path,
    std::shared_ptr<GatewayContext> context, CallerWatch& watch) {
  (void)context;
  auto host = engine::lookup_engine_host(port);
  if (!host) co_return std::unexpected(GatewayError::no_such_engine_route());
  if (!try_begin_gateway_stream()) co_return std::unexpected(GatewayError::draining());
  RelayCounts counts(GatewayStreamGuard::adopt());

  EngineRequest request;
  request.method_string(head.method_string());
  request.target(engine_path);
  request.version(11);
  const auto listed = connection_listed_headers(head);
  for (const auto& field : head) {
    const auto name = util::to_lower_ascii(field.name_string());
    if (is_hop_by_hop(name) || is_listed(listed, name)) continue;
    if (name == "host" || name == "authorization" || name == "content-length" || name == "accept-encoding" ||
        name == "expect") {
      continue;
    }
    request.insert(field.name_string(), field.value());
  }
  request.set(http::field::host, engine_authority(*host, port));

  counts.raise_relay();
  auto opening = body.open(kRelayBodyCap);
  auto framing = co_await std::move(opening);
  if (!framing) co_return std::unexpected(body_read_failure(framing.error()));

  // The first piece decides the framing: a body that ends within it goes
  // out as a complete body with its length; a longer one keeps the length
  // the caller stated, or is passed on in chunks when the caller sent chunks.
  std::vector<char> piece(kRelayPieceBytes);
  std::size_t filled = 0;
  bool complete = !framing->present;
  while (!complete && filled < piece.size()) {
    auto reading = body.read_some(piece.data() + filled, piece.size() - filled);
    auto got = co_await std::move(reading);
    if (!got) co_return std::unexpected(body_read_failure(got.error()));
    if (*got == 0) complete = true;
    filled += *got;
  }
  if (complete) {
    if (filled > 0 || request.method() == http::verb::post || request.method() == http::verb::put ||
        request.method() == http::verb::patch) {
      request.content_length(filled);
    }
  } else if (framing->length) {
    request.content_length(*framing->length);
  } else {
    request.chunked(true);
  }
  request.body().data = filled > 0 ? piece.data() : nullptr;
  request.body().size = filled;
  request.body().more = !complete;

  auto engine = std::make_unique<EngineExchange>(co_await asio::this_coro::executor);
  engine->parser.header_limit(64 * 1024);
  engine->parser.body_limit(boost::none);
  // Beast reads no more than the buffer has room for (512 bytes at least):
  // without room, a large body arrives in a million small reads.
  engine->buffer.reserve(kEngineReadBytes);
  if (head.method() == http::verb::head) engine->parser.skip(true);

  // A caller that hangs up while the engine thinks ends the relay; its
  // socket is watched once its body is read, because nobody reads it then.
  auto gone = std::make_shared<bool>(false);
  auto watch_caller = [&] {
    watch.arm([gone, raw = engine.get()] {
      *gone = true;
      beast::error_code ignored;
      raw->stream.socket().cancel(ignored);
      raw->stream.socket().close(ignored);
    });
  };
  if (complete) watch_caller();
  auto connecting = connect_engine(*engine, *host, port);
  if (auto connected = co_await std::move(connecting); !connected) {
    watch.disarm();
    if (*gone) co_return std::unexpected(GatewayError::engine_unreachable("caller went away"));
    co_return std::unexpected(GatewayError::engine_unreachable(connected.error()));
  }
  http::request_serializer<http::buffer_body> serializer(request);
  for (;;) {
    auto writing = write_to_engine(*engine, serializer);
    if (const auto wec = co_await std::move(writing)) {
      watch.disarm();
      if (*gone) co_return std::unexpected(GatewayError::engine_unreachable("caller went away"));
      co_return std::unexpected(GatewayError::engine_unreachable("send request: " + wec.message()));
    }
    if (complete) break;
    // The engine has taken the last piece: the next one is read only now,
    // so a slow engine slows the caller instead of filling memory.
    auto reading = body.read_some(piece.data(), piece.size());
    auto got = co_await std::move(reading);
    // Dropping the engine's connection mid-body tells it the request is void.
    if (!got) co_return std::unexpected(body_read_failure(got.error()));
    complete = *got == 0;
    request.body().data = complete ? nullptr : piece.data();
    request.body().size = *got;
    request.body().more = !complete;
    if (complete) watch_caller();
  }
  auto reading_head = http::async_read_header(engine->stream, engine->buffer, engine->parser, kRelayTuple);
  auto [hec, hn] = co_await std::move(reading_head);
  watch.disarm();
  if (*gone) co_return std::unexpected(GatewayError::engine_unreachable("caller went away"));
  if (hec) co_return std::unexpected(GatewayError::engine_unreachable("read response head: " + hec.message()));
  std::vector<char>().swap(piece);

  std::vector<std::pair<std::string, std::string>> headers;
  const auto& answer = engine->parser.get();
  const auto answer_listed = connection_listed_headers(answer);
  for (const auto& field : answer) {
    const auto name = util::to_lower_ascii(field.name_string());
    if (is_hop_by_hop(name) || is_listed(answer_listed, name) || name == "content-length") continue;
    headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  RelayedResponse response{answer.result_int(), std::move(headers), std::move(engine), std::move(counts)};
  co_return response;
}

asio::awaitable<EngineBodyPiece> read_engine_body(EngineExchange& engine, char* into, std::size_t size) {
  engine.parser.get().body().data = into;
  engine.parser.get().body().size = size;
  auto [ec, n] = co_await http::async_read_some(engine.stream, engine.buffer, engine.parser, kRelayTuple);
  // The parser stops with need_buffer once the piece is full.
  if (ec == http::error::need_buffer) ec = {};
  co_return EngineBodyPiece{ec, size - engine.parser.get().body().size};
}

}  // namespace tlvn::gateway
