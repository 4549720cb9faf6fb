#include "transfer/serve/model_transfer_connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/use_tuple.hpp"
#include "gateway/relay/gateway_http.hpp"
#include "gateway/serve/caller_progress.hpp"
#include "gateway/serve/slot_gated_stream.hpp"
#include "transfer/serve/peer_file_server.hpp"

namespace tlvn::transfer {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

std::optional<std::string> transfer_header(const http::request_header<>& head, http::field field) {
  const auto it = head.find(field);
  if (it == head.end()) return std::nullopt;
  return std::string(it->value());
}

// sendfile(2) has no MSG_NOSIGNAL: a caller that hung up would end the whole
// process with SIGPIPE. The signal is held back on this thread while one
// batch of calls runs (no wait in between), and any that a call raised is
// taken off again before it is let through (the threads that serve never
// hold it back otherwise, so no other SIGPIPE can be waiting there). A
// hang-up in the middle of a call raises it and still returns the bytes sent
// before, so only a call that sent everything it was asked for is known to
// have raised none.
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_only_);
    sigaddset(&pipe_only_, SIGPIPE);
    (void)::pthread_sigmask(SIG_BLOCK, &pipe_only_, &before_);
  }
  ~SigpipeHeld() { (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SigpipeHeld(const SigpipeHeld&) = delete;
  SigpipeHeld& operator=(const SigpipeHeld&) = delete;

  // errno is the call's.
  ssize_t sendfile(int socket, int file, off_t& position, std::uint64_t count) {
    const auto n = ::sendfile(socket, file, &position, static_cast<std::size_t>(count));
    const int error = errno;
    if (n < 0 || static_cast<std::uint64_t>(n) != count) {
      const timespec no_wait{};
      while (::sigtimedwait(&pipe_only_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    errno = error;
    return n;
  }

 private:
  sigset_t pipe_only_;
  sigset_t before_;
};

// Times out a response whose caller stops taking bytes, or takes them below
// the listener's least rate: one timer for the whole response, which looks
// at what the caller has taken 64 times per limit, so that the many short
// waits for a full socket cost no timer of their own. A wait for room
// counts from its start, and so does the last time the caller took bytes
// out of the socket's queue (as the looks tell it), and ends at the limit,
// not at the first look after it; and over every whole limit in which our
// bytes waited for it, the caller must take the floor's rate: a
// reader slow enough that the next chunk finds no room for longer than the
// limit keeps its answer as long as it keeps to the floor, and one that
// takes a few bytes now and then loses it at the limit. The expiry may run
// on another thread than the response: everything here is under the mutex,
// and the descriptor is touched only until the watch stops (the response
// stops it before its socket goes).
class StallWatch : public std::enable_shared_from_this<StallWatch> {
 public:
  StallWatch(const asio::any_io_executor& ex, int fd, std::chrono::milliseconds limit, gateway::RateFloor floor)
      : timer_(ex), fd_(fd), limit_(limit), floor_(floor), window_(limit) {}

  void start() {
    std::lock_guard lock(mutex_);
    arm(std::chrono::steady_clock::now() + window_.look_interval());
  }
  void begin_wait() {
    std::lock_guard lock(mutex_);
    waiting_since_ = std::chrono::steady_clock::now();
  }
  // True when the limit ended the wait (or the response: the next send fails).
  bool end_wait() {
    std::lock_guard lock(mutex_);
    waiting_since_.reset();
    return timed_out_;
  }
  // From now on a look that finds every byte of ours taken ends the wait
  // (shutting the socket's receiving wakes it): no event tells of an emptied
  // send queue.
  void end_once_taken() {
    std::lock_guard lock(mutex_);
    end_once_taken_ = true;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    waiting_since_.reset();
    timer_.cancel();
  }

 private:
  void arm(std::chrono::steady_clock::time_point at) {
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) { self->expired(ec); });
  }
  void expired(const beast::error_code& ec) {
    if (ec) return;
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    const auto now = std::chrono::steady_clock::now();
    // Looked at between waits too: the first look of a wait then compares
    // with one at most an interval old.
    const auto taken = last_taken_.look(fd_, now);
    const auto unsent = gateway::bytes_not_taken(fd_).value_or(1);
    if (end_once_taken_ && unsent == 0) {
      ::shutdown(fd_, SHUT_RD);
      return;
    }
    const bool below_floor = taken && window_.below_floor(now, *taken, unsent == 0, floor_.bytes_per_second);
    auto next = now + window_.look_interval();
    bool stalled = false;
    if (waiting_since_) {
      const auto due = std::max(*waiting_since_, last_taken_.at()) + limit_;
      stalled = now >= due;
      // The limit ends a wait at its end, not at the first look after it.
      next = std::min(next, due);
    }
    if (!below_floor && !stalled) {
      arm(next);
      return;
    }
    timed_out_ = true;
    // A caller that takes nothing worth waiting for never reaches a FIN
    // behind our bytes: they are dropped with a reset when the socket goes.
    if (unsent > 0) gateway::reset_on_close(fd_);
    ::shutdown(fd_, SHUT_RDWR);  // ends the wait; the socket stays open until the stream goes
  }

  std::mutex mutex_;
  asio::steady_timer timer_;
  const int fd_;
  const std::chrono::milliseconds limit_;
  const gateway::RateFloor floor_;
  gateway::TakenWindow window_;
  std::optional<std::chrono::steady_clock::time_point> waiting_since_;
  gateway::LastTaken last_taken_{std::chrono::steady_clock::now()};
  bool timed_out_ = false;
  bool stopped_ = false;
  bool end_once_taken_ = false;
};

// Stops the watch however the response ends, a destroyed frame included.
struct StallWatchStop {
  std::shared_ptr<StallWatch> watch;
  ~StallWatchStop() { watch->stop(); }
};

// Holds back partial segments while the body streams (TCP_CORK), so that
// the head leaves in one full segment with the start of the body and every
// segment after it is full. Uncorked, each send that ends off a segment's
// edge (every full socket, every chunk's end) pushes out a small segment,
// and a receiver acknowledges each small one as soon as it has read it:
// over loopback those acknowledgements, and the sends they release, ran on
// the receiver's core and took a tenth of it, which a receiver short of CPU
// per byte pays in throughput. Released before any wait for something
// other than room in the socket (the pacer, the traffic gate, the disk), so
// that the caller never waits for a byte held back here, and the stall
// watch never sees a held byte as one the caller did not take; held again
// before the next send, and released for good when the body ends.
class CorkedBody {
 public:
  explicit CorkedBody(int fd) : fd_(fd) { hold(); }
  ~CorkedBody() { release(); }
  CorkedBody(const CorkedBody&) = delete;
  CorkedBody& operator=(const CorkedBody&) = delete;

  void hold() {
    if (!on_) set(1);
    on_ = true;
  }
  void release() {
    if (on_) set(0);
    on_ = false;
  }

 private:
  void set(int on) const { (void)::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
  bool on_ = false;
};

enum class FileSend { done, full, failed };

// Sends what the socket takes of `count` bytes of the file from `position`
// straight from the page cache, without waiting: done when all went, full
// when the socket took no more (`count` then holds what is left), failed
// when the file got shorter than announced or the connection failed.
FileSend send_file_now(int socket, int file, off_t& position, std::uint64_t& count) {
  SigpipeHeld held;
  while (count > 0) {
    const auto n = held.sendfile(socket, file, position, count);
    if (n > 0) {
      count -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return FileSend::failed;  // the file got shorter than announced
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return FileSend::full;
    return FileSend::failed;
  }
  return FileSend::done;
}

// Sends `count` bytes of the file from `offset`, waiting for the socket
// under the response's stall watch whenever it is full.
asio::awaitable<bool> send_file_with_progress(asio::ip::tcp::socket& socket, int file, std::uint64_t offset,
                                              std::uint64_t count, StallWatch& watch) {
  auto position = static_cast<off_t>(offset);
  for (;;) {
    const auto sent = send_file_now(socket.native_handle(), file, position, count);
    if (sent == FileSend::done) co_return true;
    if (sent == FileSend::failed) co_return false;
    watch.begin_wait();
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_write, use_tuple);
    if (watch.end_wait() || wec) co_return false;
  }
}

// Streams the file's range; false when the connection must end (the file
// ended early or failed, or the caller left or stopped reading): the caller
// then sees fewer bytes than announced, never the start of another answer.
asio::awaitable<bool> write_peer_body(beast::tcp_stream& stream, PeerFileBody body, unsigned version, bool keep_alive,
                                      std::chrono::milliseconds progress_timeout, gateway::RateFloor rate_floor,
                                      const std::shared_ptr<PeerServeContext>& context) {
  http::response<http::empty_body> head{static_cast<http::status>(body.status), version};
  head.set(http::field::accept_ranges, "bytes");
  head.content_length(body.range.length);
  if (body.range.ranged) {
    head.set(http::field::content_range, "bytes " + std::to_string(body.range.start) + "-" +
                                             std::to_string(body.range.start + body.range.length - 1) + "/" +
                                             std::to_string(body.file_size));
  }
  head.keep_alive(keep_alive);
  http::response_serializer<http::empty_body> serializer(head);
  CorkedBody corked(stream.socket().native_handle());
  stream.expires_after(progress_timeout);  // a head is small: one limit for all of it
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, use_tuple);
  if (hec) co_return false;
  std::uint64_t offset = body.range.start;
  std::uint64_t remaining = body.range.length;
  std::uint64_t ready = 0;  // bytes from `offset` on read into the page cache
  auto& socket = stream.socket();
  beast::error_code nbec;
  socket.native_non_blocking(true, nbec);
  if (nbec) co_return false;
  const StallWatchStop watch{
      std::make_shared<StallWatch>(socket.get_executor(), socket.native_handle(), progress_timeout, rate_floor)};
  watch.watch->start();
  auto& gate = *context->traffic_gate;
  while (remaining > 0) {
    // What follows may wait on the disk, the pacer or the gate: what the
    // socket holds back of the chunks before goes out first. The head waits
    // for the first chunk's read from the disk, to leave with it, but not
    // for the pacer or the gate, whose wait has no bound the cork's own
    // ceiling would keep short.
    const bool held_elsewhere =
        body.aggregate_mibps > 0 || gate.check().kind != engine::TrafficVerdict::Kind::Open;
    if (held_elsewhere || (ready == 0 && offset != body.range.start)) corked.release();
    if (ready == 0) {
      auto read = ready_peer_bytes(body.file, offset, remaining);
      auto there = co_await std::move(read);
      if (!there || *there == 0) co_return false;
      ready = *there;
    }
    const std::uint64_t chunk = std::min({remaining, kPeerChunkBytes, ready});
    // No limit runs while the chunk is paced or held at the traffic gate:
    // only the caller's own stall counts against it.
    auto pace = pace_peer_chunk(context, chunk, body.aggregate_mibps);
    co_await std::move(pace);
    // Judged in the page cache before the wait; read in again (and not
    // paced again) when its pages went meanwhile.
    auto kept = keep_peer_bytes_cached(body.file, offset, chunk, ready);
    if (!co_await std::move(kept)) co_return false;
    // A file rewritten in place since its length was stated: the body ends
    // short, so that the caller sees a cut, not old and new bytes as one.
    if (!peer_file_unchanged(*body.file, body.opened_as)) co_return false;
    corked.hold();
    auto send = send_file_with_progress(socket, body.file->get(), offset, chunk, *watch.watch);
    if (!co_await std::move(send)) co_return false;
    offset += chunk;
    remaining -= chunk;
    ready -= chunk;
  }
  co_return keep_alive;
}

// Ends a connection whose caller may still be sending (a request body
// never read, requests pipelined behind the last answer): a socket closed
// with bytes unread is reset, and the reset throws away whatever of the
// answer the caller has not yet taken. So the sending side is shut (the FIN
// follows the answer) and what comes is read and dropped, until the caller
// closes too or has taken every byte of ours, under the stall watch of an
// answer: a caller that stops taking it is ended at the limit, as it would
// be mid-body. Once all is taken a reset loses nothing. What is dropped is
// read a bounded piece per wake-up, so that a caller that floods the
// connection meanwhile shares its loop with the others as any reader does,
// and only up to what a request left behind could be: past that, its
// connection is reset at once, the rest of its answer with it.
constexpr std::size_t kDroppedPerWake = 64 * 1024;
constexpr std::size_t kMostDropped = 1024 * 1024;

asio::awaitable<void> close_once_answer_taken(asio::ip::tcp::socket& socket, std::chrono::milliseconds progress_timeout,
                                              gateway::RateFloor rate_floor) {
  beast::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  socket.native_non_blocking(true, ec);
  if (ec) co_return;
  const int fd = socket.native_handle();
  const StallWatchStop watch{std::make_shared<StallWatch>(socket.get_executor(), fd, progress_timeout, rate_floor)};
  watch.watch->end_once_taken();
  watch.watch->start();
  // The whole close is one wait for the caller.
  watch.watch->begin_wait();
  std::size_t dropped = 0;
  for (;;) {
    const auto dropping = gateway::drop_received(fd, dropped, dropped + kDroppedPerWake);
    if (dropping == gateway::DropEnd::ended) co_return;  // the caller closed, or the watch ended the wait
    if (gateway::bytes_not_taken(fd) == 0u) co_return;
    if (dropped > kMostDropped) {
      gateway::reset_on_close(fd);
      co_return;
    }
    auto [wec] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, use_tuple);
    if (wec) co_return;
  }
}

// Bounds the read of each request head, a kept connection's wait for its
// next request included. While the connection is idle its read waits on
// the socket itself, where the stream's own time limit does not reach (see
// gateway::SlotGatedStream): one timer of the connection's, armed for each
// head, closes the socket under whatever wait is under way, as the stream's
// limit does. From the head's first byte on, it must also keep to the rate
// floor: a head trickled in to hold the slot is cut short there (the read
// is cancelled and the socket's receiving shut, its sending left open for
// the caller to be told 408).
class HeadTimeLimit {
 public:
  HeadTimeLimit(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit, gateway::RateFloor floor)
      : state_(std::make_shared<State>(socket, floor)), limit_(limit) {}
  ~HeadTimeLimit() {
    end();
    state_->socket = nullptr;
  }
  HeadTimeLimit(const HeadTimeLimit&) = delete;
  HeadTimeLimit& operator=(const HeadTimeLimit&) = delete;

  void begin() {
    // An expiry already queued for an earlier head finds another round.
    const auto round = ++state_->round;
    state_->too_slow = false;
    state_->received = nullptr;
    state_->timer.expires_after(limit_);
    state_->timer.async_wait([state = state_, round](const beast::error_code& ec) {
      if (ec || state->round != round || state->socket == nullptr) return;
      beast::error_code ignored;
      state->socket->close(ignored);
    });
  }
  // The head's first bytes came; `received` counts its bytes so far (it
  // outlives the head's read).
  void head_began(const std::size_t* received) {
    state_->received = received;
    state_->began = std::chrono::steady_clock::now();
    watch_floor(state_, state_->round);
  }
  void end() {
    ++state_->round;
    state_->received = nullptr;
    state_->timer.cancel();
    state_->floor_timer.cancel();
  }
  // Whether the head fell below the floor: its read was cancelled.
  [[nodiscard]] bool too_slow() const { return state_->too_slow; }

 private:
  struct State {
    State(asio::ip::tcp::socket& s, gateway::RateFloor f)
        : timer(s.get_executor()), floor_timer(s.get_executor()), socket(&s), floor(f) {}
    asio::steady_timer timer;
    asio::steady_timer floor_timer;
    asio::ip::tcp::socket* socket;  // cleared when the connection goes
    gateway::RateFloor floor;
    std::uint64_t round = 0;
    const std::size_t* received = nullptr;  // the head under way's bytes
    std::chrono::steady_clock::time_point began;
    bool too_slow = false;
  };

  // When the head's bytes so far no longer pay for the time since its start:
  // the grace, or what they buy at the floor's rate, whichever is longer.
  static std::chrono::steady_clock::time_point floor_due(const State& state) {
    const auto paid_for = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
        static_cast<double>(*state.received) / static_cast<double>(std::max<std::uint64_t>(state.floor.bytes_per_second, 1))));
    return state.began + std::max<std::chrono::steady_clock::duration>(state.floor.grace, paid_for);
  }

  static void watch_floor(const std::shared_ptr<State>& state, std::uint64_t round) {
    state->floor_timer.expires_at(floor_due(*state));
    state->floor_timer.async_wait([state, round](const beast::error_code& ec) {
      if (ec || state->round != round || state->socket == nullptr || state->received == nullptr) return;
      if (std::chrono::steady_clock::now() < floor_due(*state)) {
        watch_floor(state, round);
        return;
      }
      state->too_slow = true;
      // A read whose bytes came as the timer did has completed already and
      // finds no cancel: the head's read stops at too_slow() after each
      // read (a socket's shut receiving still hands out what it queued),
      // and one that finds nothing waiting ends at once.
      beast::error_code ignored;
      state->socket->shutdown(asio::ip::tcp::socket::shutdown_receive, ignored);
      state->socket->cancel(ignored);
    });
  }

  std::shared_ptr<State> state_;
  std::chrono::milliseconds limit_;
};

}  // namespace

asio::awaitable<void> serve_model_transfer_connection(asio::ip::tcp::socket socket, gateway::ListenerSlot slot,
                                                      gateway::LoopLease loop,
                                                      std::chrono::milliseconds header_read_timeout,
                                                      std::chrono::milliseconds io_progress_timeout,
                                                      gateway::RateFloor rate_floor,
                                                      std::shared_ptr<PeerServeContext> context) {
  (void)loop;  // counted on its loop for the connection's life
  gateway::SlotGatedStream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)));
  auto& tcp = stream.next_layer();
  // Held for the connection's life; until a request's grant is accepted, a
  // newcomer at a full listener may take it, closing the socket here, and
  // afterwards while the connection waits for the next request, cancelling
  // that wait.
  if (!slot.watch_eviction(tcp.socket())) co_return;
  stream.gate_reads(slot);
  // Without Nagle's algorithm: the partial segment a body's end releases
  // from the cork, or one an answer after it sends, would otherwise wait
  // for the acknowledgement of a small segment still in flight, which a
  // caller delays (40 ms on Linux, up to 200 ms elsewhere). Partial
  // segments within a body are held by the cork all the same.
  beast::error_code nodelay_ignored;
  tcp.socket().set_option(asio::ip::tcp::no_delay(true), nodelay_ignored);
  const auto settings = gateway::http1_server_builder(header_read_timeout);
  HeadTimeLimit head_limit(tcp.socket(), settings.header_read_timeout, rate_floor);
  beast::flat_buffer buffer;
  // Until then a head costs a caller nothing: probes and refusals included.
  bool settled = false;
  for (bool first = true;; first = false) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(settings.header_limit);
    tcp.expires_never();
    // Nothing of the next request has come (not a byte in the buffer or the
    // socket): a newcomer at a full listener may take the slot of a kept
    // connection now. Marked with no wait before the read, so that an
    // eviction always finds the read to cancel; the read makes it busy again
    // before it takes a byte off the socket (the stream's gate), unless the
    // eviction came first.
    if (!first && !gateway::request_input_waiting(stream, buffer)) slot.idle();
    head_limit.begin();
    std::size_t head_bytes = 0;
    // Evicted, once it has begun to speak, only after the connections that
    // have said nothing; from its first byte on, the head keeps to the floor.
    auto reading = gateway::read_request_head(
        stream, buffer, parser, settings.header_limit,
        [&slot, &head_limit, &head_bytes, first] {
          if (first) slot.spoke();
          head_limit.head_began(&head_bytes);
          return true;
        },
        &head_bytes, [&head_limit] { return !head_limit.too_slow(); });
    const auto rec = co_await std::move(reading);
    head_limit.end();
    // Evicted while it waited for a request: it ends as a kept connection
    // does, with nothing in flight, at once.
    if (rec && slot.evicted()) co_return;
    if (rec) {
      // Closed, timed out, evicted before a grant, or not HTTP: ended without
      // a word. A head below the floor, or one HTTP's grammar refuses, is
      // answered first, so that the caller learns why; nothing behind it is
      // read.
      const bool too_slow = head_limit.too_slow();
      if (!too_slow && !gateway::malformed_request_head(rec)) co_return;
      auto response = gateway::gateway_error_response(too_slow ? gateway::GatewayError::request_timeout()
                                                               : gateway::GatewayError::malformed_request_head());
      response.version(parser.get().version() >= 11 ? 11 : 10);
      response.keep_alive(false);
      tcp.expires_after(io_progress_timeout);
      (void)co_await http::async_write(stream, response, use_tuple);
      break;
    }
    // A head that came as the slot went is not answered: its caller sees a
    // kept connection close, which it may try again.
    if (!slot.busy()) co_return;

    const auto& head = parser.get();
    const unsigned version = head.version() >= 11 ? 11 : 10;
    // A request body is never read here: the connection ends after the answer.
    const bool keep_alive = settings.keep_alive && head.keep_alive() && parser.is_done();
    PeerFileRequest request{std::string(head.method_string()), std::string(head.target()),
                            transfer_header(head, http::field::authorization),
                            transfer_header(head, http::field::range)};
    if (!settled && peer_grant_accepted(request, *context)) {
      // Once per connection: from here on it is a caller at work.
      if (!slot.settle()) co_return;  // evicted as the head came
      settled = true;
    }
    auto serve = serve_peer_files(std::move(request), context);
    PeerFileAnswer answer = co_await std::move(serve);

    bool go_on = false;
    if (auto* error = std::get_if<gateway::GatewayError>(&answer)) {
      // A refused request ends the connection: requests pipelined behind it
      // are not read, so a caller cannot keep a slot busy with refusals.
      auto response = gateway::gateway_error_response(*error);
      response.version(version);
      response.keep_alive(false);
      tcp.expires_after(io_progress_timeout);
      // The connection ends either way; how the write went changes nothing.
      (void)co_await http::async_write(stream, response, use_tuple);
      go_on = false;
    } else if (std::holds_alternative<PeerProbeAnswer>(answer)) {
      // The probe needs no credentials: its answer ends the connection (the
      // prober asks for that anyway), so that repeated probes cannot keep a
      // slot past their first head, where no newcomer may evict them.
      http::response<http::empty_body> response{http::status::no_content, version};
      response.keep_alive(false);
      tcp.expires_after(io_progress_timeout);
      (void)co_await http::async_write(stream, response, use_tuple);
      go_on = false;
    } else {
      auto write = write_peer_body(tcp, std::move(std::get<PeerFileBody>(answer)), version, keep_alive,
                                   io_progress_timeout, rate_floor, context);
      go_on = co_await std::move(write);
    }
    if (!go_on) break;
  }
  auto close = close_once_answer_taken(tcp.socket(), io_progress_timeout, rate_floor);
  co_await std::move(close);
}

}  // namespace tlvn::transfer
