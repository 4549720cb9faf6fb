#pragma once
// The HTTP side of the data gateway, shared by the three files that speak
// Beast (connection serving, router, engine relay) and by nobody else: the
// Beast templates stay out of every widely included header.
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/relay/gateway_error.hpp"
#include "gateway/serve/drain_state.hpp"
#include "gateway/serve/gateway_context.hpp"

namespace tlvn::gateway {

namespace http = boost::beast::http;

// Room for the fields of one message head, made once and dropped whole:
// Beast allocates each field on its own, and a relay goes through four heads
// (the caller's request, the request to the engine, the engine's answer,
// the answer to the caller).
// Memory handed out is never reused; a head that outgrows the room takes
// the rest from the heap.
class FieldArena {
 public:
  static constexpr std::size_t kBytes = 2048;
  FieldArena() = default;
  FieldArena(const FieldArena&) = delete;
  FieldArena& operator=(const FieldArena&) = delete;
  void* allocate(std::size_t bytes, std::size_t align) noexcept {
    const std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at > kBytes || kBytes - at < bytes) return nullptr;
    used_ = at + bytes;
    return storage_ + at;
  }
  // Every block handed out is free again: only once nothing made with the
  // arena is left.
  void reset() noexcept { used_ = 0; }
  [[nodiscard]] bool owns(const void* p) const noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= storage_ && b < storage_ + kBytes;
  }

 private:
  alignas(std::max_align_t) std::byte storage_[kBytes];
  std::size_t used_ = 0;
};

// An allocator over a FieldArena (the heap when it has none, or no room).
// Fields copied or moved keep their arena, which outlives every message
// made with it.
template <class T>
class ArenaAllocator {
 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  ArenaAllocator() noexcept = default;
  explicit ArenaAllocator(FieldArena* arena) noexcept : arena_(arena) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena_(other.arena()) {}
  T* allocate(std::size_t n) {
    if (arena_ != nullptr) {
      if (void* p = arena_->allocate(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ != nullptr && arena_->owns(p)) return;
    std::allocator<T>{}.deallocate(p, n);
  }
  [[nodiscard]] FieldArena* arena() const noexcept { return arena_; }
  template <class U>
  bool operator==(const ArenaAllocator<U>& other) const noexcept {
    return arena_ == other.arena();
  }

 private:
  FieldArena* arena_ = nullptr;
};

using ArenaFields = http::basic_fields<ArenaAllocator<char>>;

// A caller's request head: its fields in the connection's arena.
using RequestHead = http::request_header<ArenaFields>;
using FullResponse = http::response<http::string_body>;

// Why a request body could not be collected.
struct BodyReadError {
  bool too_large = false;
  std::string text;
  // The caller's framing is at fault (a chunk that does not parse), not
  // the connection: the caller is told so.
  bool malformed = false;
  // The caller sent it more slowly than the listener's least rate.
  bool too_slow = false;
};

// How a request's body comes: not at all, with a stated length, or in
// chunks whose total is known only at their end.
struct BodyFraming {
  bool present = false;
  std::optional<std::uint64_t> length;  // none with `present`: chunked
};

// The rest of the request behind a head that was already read: the body is
// read only by a route that wants it, piece by piece, so that no route has
// to hold a whole body.
class RequestBodySource {
 public:
  virtual ~RequestBodySource() = default;
  // Starts the body (a caller waiting on "Expect: 100-continue" is told to
  // go on); a stated length over `cap` is refused at once (`too_large`).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<BodyFraming, BodyReadError>> open(std::uint64_t cap) = 0;
  // The next bytes of the opened body, at most `size` of them into `into`;
  // 0 only at its end. A body that grows past the cap ends `too_large`.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::size_t, BodyReadError>> read_some(
      char* into, std::size_t size) = 0;
  // True when the request has no body, known without a read: a route may
  // then leave the body unopened (a GET then costs no wait on it).
  [[nodiscard]] virtual bool known_empty() const { return false; }
  // How long a transfer of the body may move no byte (the caller's
  // connection's limit): a relay holds the engine's side of it to the same.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> progress_limit() const { return std::nullopt; }
};

// Notices a caller that hangs up while the relay waits on the engine
// (nobody reads the caller's socket then). `on_gone` runs on the
// connection's executor, at most once, and only while armed; arming again
// replaces the last arming.
class CallerWatch {
 public:
  virtual ~CallerWatch() = default;
  // While the engine works out its answer, or the next piece of it: the
  // caller has nothing of this request left to send, and nothing reads or
  // writes its connection. What it sends meanwhile may be read (its
  // close_notify is its leaving; its next request is kept for later).
  virtual void arm(std::function<void()> on_gone) = 0;
  // While bytes of the caller's may still wait unread (its body, while the
  // engine takes no more of it) or a piece of the answer is being written:
  // only the caller's end of the connection counts, never its bytes.
  virtual void arm_hangup(std::function<void()> on_gone) { arm(std::move(on_gone)); }
  virtual void disarm() = 0;
};

// The two counts a relay holds from admission to its end: the inference
// relay count (when raised) goes first, then the gateway stream.
class RelayCounts {
 public:
  RelayCounts() = default;
  explicit RelayCounts(GatewayStreamGuard stream) : stream_(std::move(stream)) {}
  RelayCounts(RelayCounts&& o) noexcept
      : stream_(std::move(o.stream_)), relay_raised_(std::exchange(o.relay_raised_, nullptr)) {}
  RelayCounts& operator=(RelayCounts&&) = delete;
  RelayCounts(const RelayCounts&) = delete;
  RelayCounts& operator=(const RelayCounts&) = delete;
  ~RelayCounts() { release(); }
  // Raises `gate`'s relay count, lowered again by release. The gate is the
  // connection's context's, which outlives every answer of the connection:
  // held by its address, so that a relay costs no change of the gate's
  // reference count, which every loop's relays share.
  void raise_relay(engine::InferenceTrafficGate& gate);
  void release();

 private:
  GatewayStreamGuard stream_;
  engine::InferenceTrafficGate* relay_raised_ = nullptr;
};

using EngineAnswerParser = http::response_parser<http::buffer_body, ArenaAllocator<char>>;

// The most a read of an engine's answer through its parser takes at once
// (an answer's head, or a body without a stated length).
inline constexpr std::size_t kEngineReadBytes = 64 * 1024;

// The engine's side of one relay: its connection and the parser of its
// answer, whose head is already read. A body of a stated length is read
// past the parser, straight into the caller's piece.
// An exchange serves one relay after another on its loop: its connection
// kept alive with it, its stream and buffer made once.
struct EngineExchange {
  explicit EngineExchange(const boost::asio::any_io_executor& ex)
      : stream(ex), parser(std::piecewise_construct, std::make_tuple(), std::make_tuple(ArenaAllocator<char>(&arena))) {}
  // Ready for the next answer: a new parser over an empty arena, nothing
  // buffered, nothing of the last answer's state.
  void renew();
  // Lets go of a block's room past what an exchange keeps: a relay whose
  // answer streams for long holds no more than a small one.
  void drop_large_blocks();
  FieldArena arena;  // the answer's fields; before the parser, which it outlives
  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  EngineAnswerParser parser;
  std::string host;  // the engine's address, for handing the connection on
  // Room for the request held whole and for the caller's answer head with
  // the body's first piece, kept from one relay to the next.
  std::string request_bytes;
  std::string answer_bytes;
  std::uint16_t port = 0;
  std::optional<std::uint64_t> body_left;  // a stated length's bytes still to come
  bool request_sent = false;               // the whole request went out
  bool head_request = false;               // the answer is to a HEAD: it has no body, whatever its head says
  // Kept on this loop and watched since: the answer's read waits behind
  // the watch, trying nothing before the engine's bytes come.
  bool behind_watch = false;
};

// A relayed answer whose body still streams from the engine. Whoever ends
// it (body done, engine error, caller gone) lets go of the counts with it.
struct RelayedResponse {
  unsigned status = 200;
  std::unique_ptr<EngineExchange> engine;  // its parser holds the answer's head
  RelayCounts counts;
  // The caller's watch, for the waits on the engine's body: the
  // connection's own, which outlives the answer. Whoever ends the answer
  // disarms it before the exchange goes.
  CallerWatch* watch = nullptr;
};

// The names a head's "connection" fields list, read once where they stand
// in the head, which outlives this: each field of the head is then told
// listed or not with no walk of its own over the header.
class ConnectionListed {
 public:
  explicit ConnectionListed(const ArenaFields& fields);
  // Whether `name` is listed (any letter case).
  [[nodiscard]] bool contains(std::string_view name) const;

 private:
  const ArenaFields& fields_;
  // The names listed, where they are few; past that many, each look walks
  // the header itself.
  std::array<std::string_view, 8> names_{};
  std::size_t count_ = 0;
  bool many_ = false;
};

// Which fields of the engine's answer go on to the caller: not one for this
// hop only, not one its "connection" header lists, not its length (the
// caller's framing sets that from the length the engine's parser read).
// Made once per answer, so that the names its "connection" header lists are
// read once, not for each of its fields.
class AnswerFieldFilter {
 public:
  explicit AnswerFieldFilter(const EngineExchange& engine) : listed_(engine.parser.get()) {}
  // `known`: the field's code as the parser gave it (unknown for a name
  // Beast does not know), `name` its text.
  [[nodiscard]] bool forwarded(http::field known, std::string_view name) const;

 private:
  ConnectionListed listed_;
};

// The body of an answer this node makes piece by piece (a registry blob).
class ResponseBodySource {
 public:
  using Piece = std::span<const boost::asio::const_buffer>;
  virtual ~ResponseBodySource() = default;
  // The next piece, as buffers where the source holds its bytes: they stay
  // valid until the next call, so that a piece goes out from where it was
  // received. Nothing at the end. An error ends the answer by aborting the
  // connection (its head has already gone out).
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::optional<Piece>, std::string>> next() = 0;
};

// An answer whose head (with its "content-length") is complete and whose
// body streams from `body`; a HEAD request's answer has no body source.
struct StreamedResponse {
  FullResponse head;
  std::unique_ptr<ResponseBodySource> body;
};

using GatewayResponse = std::variant<FullResponse, RelayedResponse, StreamedResponse>;

// The next piece of the engine's body, at most `size` bytes into `into`.
// Lives beside the engine's other reads so that its stream's templates are
// instantiated in one unit.
struct EngineBodyPiece {
  boost::system::error_code error;
  std::size_t size = 0;
};
[[nodiscard]] boost::asio::awaitable<EngineBodyPiece> read_engine_body(EngineExchange& engine, char* into,
                                                                       std::size_t size);
// The next piece when it is already buffered behind the head: no read.
[[nodiscard]] std::size_t take_buffered_engine_body(EngineExchange& engine, char* into, std::size_t size);
[[nodiscard]] bool engine_body_done(const EngineExchange& engine);
// Keeps the engine's connection for a later relay to the same engine when
// its answer ended cleanly and both sides keep it alive; closes it otherwise,
// and distrusts an engine that sent more than its answer.
void release_engine_connection(std::unique_ptr<EngineExchange> engine);
// The idle engine connections all of the gateway's loops may keep together
// in a process that may open `open_file_limit` descriptors: half of what the
// callers the listeners admit (two each) and a reserve leave, none when they
// leave nothing. A busy loop keeps about as many as it relays at once; past
// its share it connects afresh for the rest.
[[nodiscard]] std::size_t engine_idle_budget(std::uint64_t open_file_limit);

[[nodiscard]] FullResponse gateway_error_response(const GatewayError& error);

// Appends one field line, "<name>: <value>\r\n", as Beast's fields hold
// and write it: the value without the spaces and tabs around it.
inline void append_field_line(std::string& out, std::string_view name, std::string_view value) {
  const auto first = value.find_first_not_of(" \t");
  value = first == std::string_view::npos ? std::string_view{} : value.substr(first, value.find_last_not_of(" \t") - first + 1);
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

// Appends "Content-Length: <length>\r\n".
inline void append_content_length_line(std::string& out, std::uint64_t length) {
  char digits[24];
  const auto [stop, errc] = std::to_chars(std::begin(digits), std::end(digits), length);
  (void)errc;  // 24 digits hold any 64-bit length
  append_field_line(out, "Content-Length", std::string_view(digits, static_cast<std::size_t>(stop - digits)));
}

// Whether the bytes from `from` on hold a line feed with no carriage return
// before it (the byte before `from` counts as that carriage return).
[[nodiscard]] inline bool holds_bare_line_feed(std::string_view bytes, std::size_t from = 0) {
  for (auto at = bytes.find('\n', from); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
    if (at == 0 || bytes[at - 1] != '\r') return true;
  }
  return false;
}

// Bytes a TLS session took off the socket and has not yet handed on: a
// record decrypted, still coming in part, or not yet decrypted.
[[nodiscard]] inline bool tls_session_holds_input(const SSL* ssl) {
  if (SSL_has_pending(ssl) != 0) return true;
  BIO* in = SSL_get_rbio(ssl);
  return in != nullptr && BIO_ctrl_pending(in) > 0;
}

// Bytes of the caller's next request already taken off the socket by the
// TLS layer: a wait for the next head would be answered from them without
// the socket.
template <class Stream>
[[nodiscard]] bool tls_input_waiting(Stream& stream) {
  if constexpr (requires { stream.native_handle(); }) {
    return tls_session_holds_input(stream.native_handle());
  } else {
    return false;
  }
}

// Whether any byte of the caller's next request has come: in the
// connection's buffer, in the TLS layer or in the socket.
template <class Stream>
[[nodiscard]] bool request_input_waiting(Stream& stream, const boost::beast::flat_buffer& buffer) {
  if (buffer.size() > 0 || tls_input_waiting(stream)) return true;
  boost::system::error_code ec;
  const auto queued = boost::beast::get_lowest_layer(stream).socket().available(ec);
  return ec || queued > 0;
}

// Reads a request head into `parser` as http::async_read_header does, on a
// connection's own buffer. The parser refuses a line that ends in a bare LF
// where it reads one, but looks for a head's end only as CR LF CR LF: a
// head that ends in a bare LF would wait for one until the head's time
// limit and end without a word, so any bare LF refuses the head
// (bad_line_ending) as soon as it has come. A head that reaches
// `head_limit` bytes is refused (header_limit), however its bytes come.
// Each byte is looked at once for
// a bare LF, however many reads the head takes. `scanned`, when given,
// counts the head's bytes so far, every one of them: those the parser took
// (the request line and each whole field line) and those it waits to see
// whole, updated as each read's bytes are buffered; once the head is done,
// those that belong to it. `first_bytes` runs when the first bytes come
// from a read, after `scanned` counts them; false ends the read with
// operation_aborted (the slot went). `go_on` runs as each read completes;
// false ends the read the same way (the head fell below the rate floor: a
// read that completed as the floor's timer came found no cancel, and the
// reads after it would find the bytes the TLS session and the socket hold,
// which a socket's shut receiving still hands out).
template <class Stream, class Parser>
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> read_request_head(
    Stream& stream, boost::beast::flat_buffer& buffer, Parser& parser, std::size_t head_limit,
    std::function<bool()> first_bytes = nullptr, std::size_t* scanned = nullptr,
    std::function<bool()> go_on = nullptr) {
  constexpr std::size_t kReadBytes = 64 * 1024;
  std::size_t checked = 0;  // buffered bytes already free of a bare LF
  std::size_t taken = 0;    // bytes the parser took
  const auto count = [&] {
    if (scanned != nullptr) *scanned = taken + buffer.size();
  };
  count();
  for (;;) {
    boost::system::error_code ec;
    if (buffer.size() > 0) {
      const auto used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      taken += used;
      checked = used < checked ? checked - used : 0;
      // The parser holds each put to the limit, not the whole head: the
      // field lines one put took leave the next put a limit of its own.
      if ((ec == http::error::need_more && taken + buffer.size() >= head_limit) || (!ec && taken > head_limit))
        co_return http::error::header_limit;
      // Done, or refused.
      if (ec != http::error::need_more) {
        // What is left in the buffer is the next message's.
        if (scanned != nullptr) *scanned = taken;
        co_return ec;
      }
      const auto held = buffer.data();
      const std::string_view bytes(static_cast<const char*>(held.data()), held.size());
      if (holds_bare_line_feed(bytes, checked)) co_return http::error::bad_line_ending;
      checked = bytes.size();
    }
    auto reading = stream.async_read_some(buffer.prepare(boost::beast::read_size(buffer, kReadBytes)),
                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    auto [rec, n] = co_await std::move(reading);
    buffer.commit(n);
    count();
    if (go_on && !go_on()) co_return boost::asio::error::operation_aborted;
    if (n > 0 && first_bytes) {
      const bool claimed = first_bytes();
      first_bytes = nullptr;
      if (!claimed) co_return boost::asio::error::operation_aborted;
    }
    if (rec == boost::asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      parser.put_eof(ec);
      co_return ec ? ec : http::make_error_code(http::error::partial_message);
    }
    if (rec) co_return rec;
  }
}

// Never fails: every refusal becomes its error response.
// The head, the identity and the context are the caller's, kept alive until
// the answer is back: a request costs no copy of them.
[[nodiscard]] boost::asio::awaitable<GatewayResponse> route_gateway_request(
    const RequestHead& head, RequestBodySource& body, const std::optional<std::string>& peer_worker_identity,
    const std::shared_ptr<GatewayContext>& context, CallerWatch& watch);

// The context is the caller's too, as above: a relay touches no reference
// count that the other loops' relays touch.
[[nodiscard]] boost::asio::awaitable<std::expected<RelayedResponse, GatewayError>> relay_to_engine(
    const RequestHead& head, RequestBodySource& body, std::uint16_t port, std::string engine_path,
    const std::shared_ptr<GatewayContext>& context, CallerWatch& watch);

// The LAN image registry under "/v2/": it authenticates by itself. `path` is
// the request's path without its query.
[[nodiscard]] boost::asio::awaitable<GatewayResponse> serve_lan_registry(
    RequestHead head, std::string path, std::optional<std::string> peer_worker_identity,
    std::shared_ptr<GatewayContext> context);

}  // namespace tlvn::gateway
