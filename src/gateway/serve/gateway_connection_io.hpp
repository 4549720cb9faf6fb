#pragma once
// The pieces of one data-gateway connection that speak Beast over its TLS
// stream, kept in units of their own: each instantiates a different part of
// Beast's HTTP machinery, and together in one unit they were the slowest
// compile of the build. Only the gateway's connection files include this.
#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "gateway/relay/gateway_http.hpp"
#include "gateway/serve/caller_progress.hpp"
#include "gateway/serve/slot_gated_stream.hpp"

namespace tlvn::gateway::conn {

// The TLS session over the socket, whose reads follow the connection's slot
// (see SlotGatedStream): beast::get_lowest_layer still reaches the
// tcp_stream, for its timers and its socket.
using TlsStream = boost::beast::ssl_stream<SlotGatedStream<boost::beast::tcp_stream>>;
using HeadParser = http::request_parser<http::empty_body, ArenaAllocator<char>>;

// Where the caller's TLS records begin and end in what the session takes
// off the socket: a record's bytes come out of the session only with its
// last, so a record trickled in shows nothing of a request above it for
// as long as it takes. The bytes of the one still coming are counted here,
// as the socket saw them (with the record's few bytes of framing, at most
// one record's worth), so that the floor sees them come; a request's bytes
// handed on are counted once they are, so that records of a byte or two
// each cannot buy time with their framing. Watches the session it is made
// for until it goes (one per session).
class TlsRecordMeter {
 public:
  explicit TlsRecordMeter(SSL* tls);
  ~TlsRecordMeter();
  TlsRecordMeter(const TlsRecordMeter&) = delete;
  TlsRecordMeter& operator=(const TlsRecordMeter&) = delete;

  // The bytes taken off the socket past the last whole record.
  [[nodiscard]] std::uint64_t unfinished() const;
  // From now on, when the session meets the next record's header: when the
  // first bytes of what comes next came, as near as the session can tell.
  void mark() { first_since_mark_.reset(); }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> first_since_mark() const {
    return first_since_mark_;
  }

 private:
  static void seen(int write_p, int version, int content_type, const void* buf, std::size_t len, SSL* tls, void* arg);
  SSL* tls_;
  std::optional<std::chrono::steady_clock::time_point> first_since_mark_;
  // Where the last record begun in the session's input starts and ends.
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

// Ends the connection when a body read or an answer write moves no byte for
// `limit`: a caller that stops reading (pipelining requests it never
// collects) or stops sending loses its slot. A slow caller keeps its
// connection as long as it keeps to the floor: an answer taken at the
// floor's rate over the limit, a request head or body sent at that rate on
// average once the floor's grace has passed (time spent waiting for its
// bytes only: a route that reads slowly costs the caller nothing). One
// timer per connection, armed while a transfer is under way; a transfer
// only notes the time, so the hot path adds no timer operation, lock or
// allocation. Used on the connection's loop only.
class ProgressWatch {
 public:
  // What counts as progress, and what the connection's end does with bytes
  // of ours the caller has not taken. `Close`: a transfer's own bytes only,
  // checked once per limit; the end leaves unsent bytes to go before the FIN
  // (a caller that is still reading gets them). `Reset`: what the caller
  // takes out of the socket's send queue, looked at 64 times per limit (a
  // write may find no room for far longer than the limit while the caller
  // reads steadily), which must be the floor's rate over the limit; the
  // end, which comes only when the caller falls below that, drops unsent
  // bytes with a reset, so that a caller that reads nothing sees the end it
  // would never reach behind them.
  enum class Unsent { Close, Reset };
  // `executor`: the connection's loop, where the check runs; `records`, the
  // meter of the connection's session (it outlives the watch).
  ProgressWatch(TlsStream& stream, TlsRecordMeter& records, boost::asio::any_io_executor executor,
                std::chrono::milliseconds limit, Unsent unsent, RateFloor floor);
  ~ProgressWatch();
  ProgressWatch(const ProgressWatch&) = delete;
  ProgressWatch& operator=(const ProgressWatch&) = delete;

  // A transfer starts; it counts as progress.
  void begin();
  // Bytes moved.
  void moved() { state_->last = std::chrono::steady_clock::now(); }
  // No transfer under way: nothing to watch.
  void end();
  [[nodiscard]] std::chrono::milliseconds limit() const { return state_->limit; }

  // A request's head or body begins to come: from here on until
  // request_done() it must keep to the floor. `received`, where given, is
  // the count of its bytes handed on by the TLS session so far, read at
  // each look (it outlives the measure); otherwise received() counts them.
  // The bytes of a record still coming count too (see TlsRecordMeter).
  void request_begins(const std::size_t* received = nullptr);
  // The same for a request head, begun before the transfer that reads it:
  // its time counts from its first bytes: after a kept connection's wait
  // with its slot idle, from when the socket turned readable in it;
  // otherwise from the header of the first record the session meets (or
  // the transfer's start, for a head already taken in whole or in part).
  void head_begins(const std::size_t* received);
  void received(std::size_t n) { state_->request_bytes += n; }
  void request_done() { state_->measuring = false; }
  // Whether the request fell below the floor: the transfer under way was
  // cancelled and the socket's receiving shut (its sending is left open,
  // for the caller to be told).
  [[nodiscard]] bool too_slow() const { return state_->too_slow; }

 private:
  struct State {
    State(const boost::asio::any_io_executor& ex, std::chrono::milliseconds limit)
        : timer(ex), limit(limit), window(limit) {}
    boost::asio::steady_timer timer;
    boost::beast::tcp_stream* stream = nullptr;  // cleared when the connection goes
    std::chrono::milliseconds limit{0};
    std::chrono::steady_clock::time_point last;
    // When the caller last took bytes (under `Reset`).
    LastTaken last_taken{std::chrono::steady_clock::now()};
    TakenWindow window;
    RateFloor floor;
    // A request being measured against the floor: its bytes, and the time
    // transfers waited for them (the one under way since `busy_since`).
    bool measuring = false;
    TlsRecordMeter* records;
    const SlotGatedStream<boost::beast::tcp_stream>* gated = nullptr;
    bool after_wait = false;  // a head whose time counts from the wait's wake-up
    const std::size_t* request_count = nullptr;
    std::uint64_t request_bytes = 0;
    std::chrono::steady_clock::duration request_time{};
    std::chrono::steady_clock::time_point busy_since;
    bool too_slow = false;
    bool busy = false;
    bool armed = false;
    Unsent unsent = Unsent::Close;
  };
  static std::chrono::milliseconds next_look(const State& state);
  // When, on the clock, a request still at its bytes now falls below the floor.
  static std::chrono::steady_clock::time_point floor_due(const State& state);
  static void arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at);
  std::shared_ptr<State> state_;
};

// Watches one transfer: begun on construction, ended on destruction.
class WatchedTransfer {
 public:
  explicit WatchedTransfer(ProgressWatch& watch) : watch_(watch) { watch_.begin(); }
  ~WatchedTransfer() { watch_.end(); }
  WatchedTransfer(const WatchedTransfer&) = delete;
  WatchedTransfer& operator=(const WatchedTransfer&) = delete;

 private:
  ProgressWatch& watch_;
};

// The body of the request being served, read from the connection only when
// a route asks for it, under the connection's progress watch.
class ConnectionBody final : public RequestBodySource {
 public:
  // `parser` holds the request's head; it outlives this body, and the head
  // stays in it once the body is read (a route holds the head by reference).
  ConnectionBody(TlsStream& stream, boost::beast::flat_buffer& buffer, HeadParser& parser, ProgressWatch& progress)
      : stream_(stream), buffer_(buffer), head_parser_(&parser), progress_(progress) {}

  boost::asio::awaitable<std::expected<BodyFraming, BodyReadError>> open(std::uint64_t cap) override;
  boost::asio::awaitable<std::expected<std::size_t, BodyReadError>> read_some(char* into, std::size_t size) override;

  [[nodiscard]] bool known_empty() const override { return !read_attempted_ && head_parser_->is_done(); }
  [[nodiscard]] std::optional<std::chrono::milliseconds> progress_limit() const override { return progress_.limit(); }

  // Whether the connection is positioned at the next request.
  [[nodiscard]] bool finished() const { return done_ || (!read_attempted_ && head_parser_->is_done()); }

  // Whether the body's end cannot be found: a transfer coding that does
  // not end in chunked (the parser takes it for no body at all, and the
  // body would be read as the next request). Asked before the body is
  // opened.
  [[nodiscard]] bool framing_refused() const;

 private:
  using BodyParser = http::request_parser<http::buffer_body, ArenaAllocator<char>>;
  TlsStream& stream_;
  boost::beast::flat_buffer& buffer_;
  HeadParser* head_parser_;
  std::unique_ptr<BodyParser> body_parser_;
  ProgressWatch& progress_;
  std::uint64_t cap_ = 0;
  std::uint64_t taken_ = 0;
  bool read_attempted_ = false;
  bool done_ = false;
};

// Watches the caller while nobody reads its connection. Two ways: `arm`
// (the request is in, body and all: whatever the caller sends now is its
// next request or its leaving) waits for the socket to become readable and
// then reads the caller's waiting records through the TLS session into the
// connection's buffer: a close_notify (a record like any other under TLS
// 1.3), a close, a reset or a record that fails is a hang-up, while
// application bytes stay in the buffer for the next request's read. Past
// `buffer_limit` bytes buffered it reads no more and hands over to the
// hang-up watch. `arm_hangup` (while the caller's body may still be on its
// way, and while an answer is being written) waits for the caller's end of
// the connection only (its FIN or a reset), whatever bytes wait before it.
// The hang-up watch is a poll set of its own holding the caller's socket for
// its end alone, made on its first use on the connection and kept, with its
// wait left pending, for the connection's life. The records are read only
// while armed with `arm`: no read of the caller and no write of an answer is
// under way then, so the session is the watch's alone.
class SocketCallerWatch final : public CallerWatch {
 public:
  SocketCallerWatch(TlsStream& stream, boost::beast::flat_buffer& buffer, std::size_t buffer_limit,
                    boost::asio::any_io_executor executor)
      : stream_(stream), buffer_(buffer), buffer_limit_(buffer_limit), executor_(std::move(executor)) {}
  ~SocketCallerWatch() override;
  SocketCallerWatch(const SocketCallerWatch&) = delete;
  SocketCallerWatch& operator=(const SocketCallerWatch&) = delete;

  void arm(std::function<void()> on_gone) override;
  void arm_hangup(std::function<void()> on_gone) override;
  void disarm() override;
  // Whether a wait for the caller's bytes is still pending (armed, or left
  // from an earlier relay): the next read then waits behind it.
  [[nodiscard]] bool waiting() const { return state_ && state_->waiting; }

 private:
  // What reading the caller's waiting records came to: all of them read
  // (application bytes buffered), some left in the socket (the buffer is
  // full), or the caller gone.
  enum class Records { AllRead, LeftWaiting, Gone };
  struct State {
    std::function<void()> on_gone;
    bool waiting = false;  // a wait (or a look at bytes the session holds) is on its way
  };
  struct Hangup {
    explicit Hangup(const boost::asio::any_io_executor& ex) : poll_set(ex) {}
    boost::asio::posix::stream_descriptor poll_set;
    std::function<void()> on_gone;
    bool waiting = false;
  };
  static void watch(SocketCallerWatch& self, const std::shared_ptr<State>& state, bool look_first);
  static void on_readable(SocketCallerWatch& self, const std::shared_ptr<State>& state, boost::system::error_code ec);
  Records read_waiting_records();
  static void wait_hangup(const std::shared_ptr<Hangup>& hangup);
  TlsStream& stream_;
  boost::beast::flat_buffer& buffer_;
  std::size_t buffer_limit_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<Hangup> hangup_;
};

// Every write below runs under the connection's progress watch: a caller
// that stops reading has its connection closed (the write then reports
// failure).

// Tells a caller that sent "Expect: 100-continue" to go on with its body.
[[nodiscard]] boost::asio::awaitable<boost::system::error_code> write_interim_continue(TlsStream& stream,
                                                                                       ProgressWatch& progress);

// Writes a complete answer; false when the connection is no longer usable.
[[nodiscard]] boost::asio::awaitable<bool> write_full(TlsStream& stream, FullResponse response, const RequestHead& head,
                                                      bool keep_alive, ProgressWatch& progress);

// Passes the engine's body on as it arrives; false when the connection must
// end (the caller left or stopped reading, or the engine's body failed: the
// caller then sees the answer cut short).
[[nodiscard]] boost::asio::awaitable<bool> write_relayed(TlsStream& stream, RelayedResponse relayed,
                                                         const RequestHead& head, bool keep_alive,
                                                         ProgressWatch& progress);

// Writes a streamed answer with its stated length; false when the
// connection must end (the caller left or stopped reading, or the body
// failed: the caller then sees the answer cut short).
[[nodiscard]] boost::asio::awaitable<bool> write_streamed(TlsStream& stream, StreamedResponse streamed,
                                                          const RequestHead& head, bool keep_alive,
                                                          ProgressWatch& progress);

}  // namespace tlvn::gateway::conn
