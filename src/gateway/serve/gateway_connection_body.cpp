#include <linux/sockios.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <utility>

#include "core/use_tuple.hpp"
#include "gateway/serve/caller_progress.hpp"
#include "gateway/serve/gateway_connection_io.hpp"
#include "util/text.hpp"

namespace tlvn::gateway::conn {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
constexpr std::size_t kBodyReadBytes = 64 * 1024;
// The largest TLS record's payload.
constexpr std::size_t kTlsRecordBytes = 16 * 1024;

// While it lives, what the TLS session writes goes into memory instead of
// the stream's own pair (whose bytes only the stream's operations send):
// its answer to a caller's key update, an alert. A read outside the
// stream's operations sends it itself, in order, before any later write.
class HeldSessionWrites {
 public:
  explicit HeldSessionWrites(SSL* ssl) : ssl_(ssl), held_(BIO_new(BIO_s_mem())) {
    if (held_ == nullptr) return;
    saved_ = SSL_get_wbio(ssl_);
    BIO_up_ref(saved_);
    BIO_up_ref(held_);          // ours, to read it back, beside the session's
    SSL_set0_wbio(ssl_, held_);  // frees the reference it held to the pair's end
  }
  ~HeldSessionWrites() {
    put_back();
    if (held_ != nullptr) BIO_free(held_);
  }
  HeldSessionWrites(const HeldSessionWrites&) = delete;
  HeldSessionWrites& operator=(const HeldSessionWrites&) = delete;
  explicit operator bool() const { return saved_ != nullptr; }

  // The stream's own writes again, and what was held sent: false when the
  // socket did not take all of it (the caller is not reading; its session
  // would be out of step from here on).
  bool send_held(int fd) {
    put_back();
    char* data = nullptr;
    const long size = BIO_get_mem_data(held_, &data);
    for (long at = 0; at < size;) {
      const auto n = ::send(fd, data + at, static_cast<std::size_t>(size - at), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      at += n;
    }
    return true;
  }

 private:
  void put_back() {
    // Drops the session's reference to the memory, takes ours to the pair's end.
    if (saved_ != nullptr) SSL_set0_wbio(ssl_, std::exchange(saved_, nullptr));
  }
  SSL* ssl_;
  BIO* held_;
  BIO* saved_ = nullptr;
};

}  // namespace

bool ConnectionBody::framing_refused() const {
  const auto& head = head_parser_->get();
  const auto [first, end] = head.equal_range(http::field::transfer_encoding);
  if (first == end) return false;
  // Only chunked alone is read. Under a coding such as "gzip, chunked" the
  // engine would get the body still encoded and nothing to say so, since the
  // field is not relayed.
  return std::next(first) != end || !util::iequals_ascii(util::trim(first->value()), "chunked") ||
         !head_parser_->chunked();
}

asio::awaitable<std::expected<BodyFraming, BodyReadError>> ConnectionBody::open(std::uint64_t cap) {
  if (read_attempted_) co_return std::unexpected(BodyReadError{false, "body already read"});
  read_attempted_ = true;
  if (head_parser_->is_done()) {
    done_ = true;
    co_return BodyFraming{};
  }
  const auto& head = head_parser_->get();
  const auto length = head_parser_->content_length();
  if (length && *length > cap) co_return std::unexpected(BodyReadError{true, {}});
  if (auto expect = head.find(http::field::expect);
      expect != head.end() && util::iequals_ascii(util::trim(expect->value()), "100-continue")) {
    auto go_on = write_interim_continue(stream_, progress_);
    if (const auto wec = co_await std::move(go_on)) co_return std::unexpected(BodyReadError{false, wec.message()});
  }
  // Beast reads no more than the buffer has room for (512 bytes at least):
  // without room, a large body arrives in a hundred thousand small reads.
  buffer_.reserve(kBodyReadBytes);
  body_parser_ = std::make_unique<BodyParser>(std::move(*head_parser_));
  // The head goes back where the route reads it: the move left it empty.
  head_parser_->get().base() = body_parser_->get().base();
  body_parser_->body_limit(cap);
  cap_ = cap;
  // From here on the body keeps to the floor.
  progress_.request_begins();
  co_return BodyFraming{true, length ? std::optional<std::uint64_t>(*length) : std::nullopt};
}

asio::awaitable<std::expected<std::size_t, BodyReadError>> ConnectionBody::read_some(char* into, std::size_t size) {
  if (!body_parser_) co_return std::size_t{0};
  // A read can end inside the framing (a chunk's size line) without a byte
  // of body: read on until bytes arrive or the body ends.
  while (!body_parser_->is_done() && size > 0) {
    auto& piece = body_parser_->get().body();
    piece.data = into;
    piece.size = size;
    const WatchedTransfer watched(progress_);
    auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *body_parser_, use_tuple);
    if (ec == http::error::need_buffer) ec = {};
    // Bytes the floor's timer could not cancel end the body as well.
    if (progress_.too_slow()) {
      progress_.request_done();
      co_return std::unexpected(BodyReadError{.text = "request body sent too slowly", .too_slow = true});
    }
    if (ec == http::error::body_limit) co_return std::unexpected(BodyReadError{true, {}});
    // Bytes that do not parse as the body's chunks are the caller's doing;
    // a body cut short by its end of the connection is not told apart from
    // the connection's failing.
    if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::partial_message)
      co_return std::unexpected(BodyReadError{false, ec.message(), true});
    if (ec) co_return std::unexpected(BodyReadError{false, ec.message()});
    const std::size_t got = size - body_parser_->get().body().size;
    progress_.received(got);
    taken_ += got;
    if (taken_ > cap_) co_return std::unexpected(BodyReadError{true, {}});
    if (body_parser_->is_done()) {
      done_ = true;
      progress_.request_done();
    }
    if (got > 0) co_return got;
  }
  done_ = body_parser_->is_done();
  co_return std::size_t{0};
}

TlsRecordMeter::TlsRecordMeter(SSL* tls) : tls_(tls) {
  BIO* in = SSL_get_rbio(tls_);
  start_ = end_ = in != nullptr ? BIO_number_read(in) : 0;
  SSL_set_msg_callback_arg(tls_, this);
  SSL_set_msg_callback(tls_, &TlsRecordMeter::seen);
}

TlsRecordMeter::~TlsRecordMeter() {
  SSL_set_msg_callback(tls_, nullptr);
  SSL_set_msg_callback_arg(tls_, nullptr);
}

void TlsRecordMeter::seen(int write_p, int, int content_type, const void* buf, std::size_t len, SSL* tls, void* arg) {
  // A record's header, as the session reads it: the session has read up to
  // its end, and reads its body next.
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len < SSL3_RT_HEADER_LENGTH || arg == nullptr) return;
  auto& meter = *static_cast<TlsRecordMeter*>(arg);
  if (!meter.first_since_mark_) meter.first_since_mark_ = std::chrono::steady_clock::now();
  BIO* in = SSL_get_rbio(tls);
  if (in == nullptr) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  const std::uint64_t body = (std::uint64_t{header[3]} << 8) | header[4];
  meter.end_ = BIO_number_read(in) + body;
  meter.start_ = meter.end_ - body - SSL3_RT_HEADER_LENGTH;
}

std::uint64_t TlsRecordMeter::unfinished() const {
  BIO* in = SSL_get_rbio(tls_);
  if (in == nullptr) return 0;
  // What the session read of its input, and what waits there for it.
  const std::uint64_t read = BIO_number_read(in);
  const std::uint64_t taken = read + BIO_ctrl_pending(in);
  // Once the session has read the last record whole, what lies past it is
  // the start of the next.
  const auto from = read >= end_ ? end_ : start_;
  return taken - std::min(taken, from);
}

ProgressWatch::ProgressWatch(TlsStream& stream, TlsRecordMeter& records, asio::any_io_executor executor,
                             std::chrono::milliseconds limit, Unsent unsent, RateFloor floor)
    : state_(std::make_shared<State>(executor, limit)) {
  state_->stream = &beast::get_lowest_layer(stream);
  state_->records = &records;
  state_->gated = &stream.next_layer();
  state_->unsent = unsent;
  state_->floor = floor;
}

ProgressWatch::~ProgressWatch() {
  state_->stream = nullptr;
  state_->timer.cancel();
}

void ProgressWatch::begin() {
  state_->busy = true;
  state_->last = std::chrono::steady_clock::now();
  state_->busy_since = state_->last;
  auto at = state_->last + next_look(*state_);
  if (state_->measuring) at = std::min(at, floor_due(*state_));
  // A look already due later is brought forward to this transfer's.
  if (!state_->armed || state_->timer.expiry() > at) arm(state_, at);
}

void ProgressWatch::end() {
  if (state_->busy && state_->measuring) state_->request_time += std::chrono::steady_clock::now() - state_->busy_since;
  state_->busy = false;
}

void ProgressWatch::head_begins(const std::size_t* received) {
  request_begins(received);
  state_->after_wait = state_->gated->awaiting();
  state_->records->mark();
}

void ProgressWatch::request_begins(const std::size_t* received) {
  state_->measuring = true;
  state_->after_wait = false;
  state_->request_count = received;
  state_->request_bytes = 0;
  state_->request_time = {};
  state_->busy_since = std::chrono::steady_clock::now();
  if (state_->busy) {
    const auto at = floor_due(*state_);
    if (!state_->armed || state_->timer.expiry() > at) arm(state_, at);
  }
}

std::chrono::milliseconds ProgressWatch::next_look(const State& state) {
  return state.unsent == Unsent::Reset ? state.window.look_interval() : state.limit;
}

std::chrono::steady_clock::time_point ProgressWatch::floor_due(const State& state) {
  const bool head = state.request_count != nullptr;
  const std::uint64_t bytes = (head ? *state.request_count : state.request_bytes) +
                              state.records->unfinished();
  // A head counts from its first bytes: a kept connection's from when the
  // socket turned readable in its wait, another's from the first record
  // the session met since it began, or from the start of its read where
  // the session met none (the head was already in).
  auto start = state.busy_since;
  if (head) {
    std::optional<std::chrono::steady_clock::time_point> first;
    if (state.after_wait) {
      first = state.gated->woke_at();
    } else {
      first = state.records->first_since_mark();
      if (!first && bytes > 0) first = state.busy_since;
    }
    // Not a byte of it yet: the earliest it could fall below the floor.
    if (!first) return std::chrono::steady_clock::now() + state.floor.grace;
    start = *first;
  }
  // The request falls below the floor once the time its transfers waited
  // passes both the grace and what its bytes pay for at the floor's rate.
  const auto paid_for = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(state.floor.bytes_per_second)));
  const auto allowed = std::max<std::chrono::steady_clock::duration>(state.floor.grace, paid_for);
  return start + (allowed - state.request_time);
}

void ProgressWatch::arm(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point at) {
  state->armed = true;
  state->timer.expires_at(at);
  state->timer.async_wait([state](const beast::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // moved, or the connection went
    state->armed = false;
    if (ec || state->stream == nullptr || !state->busy) return;
    const auto now = std::chrono::steady_clock::now();
    auto& socket = state->stream->socket();
    if (state->measuring && !state->too_slow && now >= floor_due(*state)) {
      // Too slow for the floor: the transfer under way ends, and the
      // connection tells the caller so before it ends. A read whose bytes
      // came as the timer did has completed already and finds no cancel,
      // and the reads after it would still be handed what the TLS session
      // and the socket hold (a socket's shut receiving hands out what it
      // queued, and what comes after): its reader stops at too_slow() after
      // each read. The socket's receiving is shut as well, so that a read
      // that finds nothing waiting ends at once. Its sending stays open for
      // the answer, which the TLS session still writes (an end of its input
      // met below it leaves the session whole).
      state->too_slow = true;
      beast::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_receive, ignored);
      socket.cancel(ignored);
      return;
    }
    auto moved = state->last;
    bool below_floor = false;
    std::uint64_t unsent = 0;
    if (state->unsent == Unsent::Reset) {
      // One look at the socket per interval, whatever the writes do.
      const auto taken = state->last_taken.look(socket.native_handle(), now);
      moved = std::max(moved, state->last_taken.at());
      unsent = bytes_not_taken(socket.native_handle()).value_or(1);
      below_floor = taken && state->window.below_floor(now, *taken, unsent == 0, state->floor.bytes_per_second);
    }
    const auto due = moved + state->limit;
    if (now < due && !below_floor) {
      auto at = std::min(due, now + next_look(*state));
      if (state->measuring) at = std::min(at, floor_due(*state));
      arm(state, at);
      return;
    }
    // The pending transfer completes with an error and the connection ends.
    // A caller that took less than the floor's rate of what waits for it in
    // the socket is one that takes nothing worth waiting for: a plain close
    // would queue its FIN behind those bytes, where such a caller never
    // sees it, and the kernel would keep the bytes and probe the caller's
    // shut window long after the connection is ours no more. A reset drops
    // them.
    if (state->unsent == Unsent::Reset && unsent > 0) reset_on_close(socket.native_handle());
    state->stream->close();
  });
}

SocketCallerWatch::~SocketCallerWatch() {
  disarm();
  if (hangup_) {
    beast::error_code ignored;
    hangup_->poll_set.close(ignored);
  }
}

void SocketCallerWatch::arm(std::function<void()> on_gone) {
  // A buffer that holds all it may: what waits behind it stays unread.
  if (buffer_.size() >= buffer_limit_) {
    arm_hangup(std::move(on_gone));
    return;
  }
  if (hangup_) hangup_->on_gone = nullptr;
  // One state for the connection's life: a wait left pending by the last
  // arming serves this one.
  if (!state_) state_ = std::make_shared<State>();
  state_->on_gone = std::move(on_gone);
  if (!state_->waiting) watch(*this, state_, true);
}

void SocketCallerWatch::watch(SocketCallerWatch& self, const std::shared_ptr<State>& state, bool look_first) {
  state->waiting = true;
  // Records that came in with the request's own (one read of the socket
  // took both) wait in the session, where the socket's readiness does not
  // tell of them: looked at first when the watch is armed. Once the watch
  // has read, the session holds at most the start of a record, whose rest
  // the socket brings.
  SSL* ssl = self.stream_.native_handle();
  if (look_first && (SSL_has_pending(ssl) == 1 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0)) {
    asio::post(self.executor_, [&self, st = state] { on_readable(self, st, {}); });
    return;
  }
  // A wait for the socket to become readable, left pending when the watch
  // is disarmed: the caller's next request then finds it queued and is read
  // when the bytes arrive, with no read that finds nothing first. Where the
  // request's read left the socket empty the wait starts at no system call,
  // and otherwise at one look (caller_socket_reads.hpp). The handler touches
  // `self` only while armed: the watch outlives every arming, and is
  // disarmed before it goes.
  self.stream_.next_layer().wait_readable(
      asio::bind_executor(self.executor_, [&self, st = state](beast::error_code ec) { on_readable(self, st, ec); }));
}

void SocketCallerWatch::on_readable(SocketCallerWatch& self, const std::shared_ptr<State>& state,
                                    beast::error_code ec) {
  state->waiting = false;
  if (ec == asio::error::operation_aborted || !state->on_gone) return;
  if (!ec) {
    switch (self.read_waiting_records()) {
      case Records::AllRead:
        watch(self, state, false);
        return;
      case Records::LeftWaiting: {
        // From here on only the caller's end of the connection tells.
        auto gone = std::move(state->on_gone);
        state->on_gone = nullptr;
        self.arm_hangup(std::move(gone));
        return;
      }
      case Records::Gone:
        break;
    }
  }
  auto gone = std::move(state->on_gone);
  state->on_gone = nullptr;
  gone();
}

SocketCallerWatch::Records SocketCallerWatch::read_waiting_records() {
  auto& socket = beast::get_lowest_layer(stream_).socket();
  beast::error_code ec;
  // A read that finds nothing more says so instead of waiting for more.
  if (!socket.non_blocking()) socket.non_blocking(true, ec);
  if (ec) return Records::Gone;
  HeldSessionWrites writes(stream_.native_handle());
  if (!writes) return Records::LeftWaiting;
  auto read = Records::AllRead;
  for (;;) {
    if (buffer_.size() >= buffer_limit_) {
      read = Records::LeftWaiting;
      break;
    }
    const auto room = buffer_.prepare(std::min(buffer_limit_ - buffer_.size(), kTlsRecordBytes));
    const auto n = stream_.read_some(room, ec);
    buffer_.commit(n);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    // The caller's close_notify (end of stream), its close without one
    // (stream truncated), a reset, a record that fails.
    if (ec) {
      read = Records::Gone;
      break;
    }
  }
  if (!writes.send_held(socket.native_handle())) return Records::Gone;
  return read;
}

void SocketCallerWatch::arm_hangup(std::function<void()> on_gone) {
  if (state_) state_->on_gone = nullptr;
  if (!hangup_) {
    // EPOLLRDHUP alone: the set turns ready at the caller's FIN or a reset,
    // not at its bytes.
    const int poll_set = ::epoll_create1(EPOLL_CLOEXEC);
    if (poll_set < 0) return;  // left unwatched, as a caller was before
    const int fd = beast::get_lowest_layer(stream_).socket().native_handle();
    epoll_event interest{};
    interest.events = EPOLLRDHUP;
    interest.data.fd = fd;
    auto made = std::make_shared<Hangup>(executor_);
    beast::error_code ec;
    if (::epoll_ctl(poll_set, EPOLL_CTL_ADD, fd, &interest) != 0) {
      ::close(poll_set);
      return;
    }
    made->poll_set.assign(poll_set, ec);
    if (ec) {
      ::close(poll_set);
      return;
    }
    hangup_ = std::move(made);
  }
  hangup_->on_gone = std::move(on_gone);
  if (!hangup_->waiting) wait_hangup(hangup_);
}

void SocketCallerWatch::wait_hangup(const std::shared_ptr<Hangup>& hangup) {
  hangup->waiting = true;
  hangup->poll_set.async_wait(asio::posix::descriptor_base::wait_read, [h = hangup](beast::error_code ec) {
    h->waiting = false;
    // A hang-up seen while disarmed stays in the set: the next arming's wait
    // finds it at once.
    if (ec || !h->on_gone) return;
    epoll_event seen{};
    if (::epoll_wait(h->poll_set.native_handle(), &seen, 1, 0) <= 0) {
      wait_hangup(h);
      return;
    }
    auto gone = std::move(h->on_gone);
    h->on_gone = nullptr;
    gone();
  });
}

void SocketCallerWatch::disarm() {
  // The pending waits stay (see watch); with nothing to call they end
  // quietly when the caller's next bytes come or the socket closes.
  if (state_) state_->on_gone = nullptr;
  if (hangup_) hangup_->on_gone = nullptr;
}

}  // namespace tlvn::gateway::conn
