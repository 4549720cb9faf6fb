#pragma once
// The stream a listener's connection reads its caller from, under its TLS
// session where it has one: the connection's stream as it is, except that a
// read while the connection's slot is idle takes no byte off the socket
// before it has made the slot busy again.
//
// A kept connection waiting for its next request may be evicted by a
// newcomer at a full listener; the eviction looks at the socket for bytes
// of a request under way and then moves the slot from idle to evicted. A
// plain read would let the reactor take the request's bytes off the socket
// as they come and queue their completion behind the loop's other work (and
// then the TLS layer's decryption), while the slot still looks idle and the
// socket empty: the eviction would take the connection with a request
// already read and lose it. So an idle connection's read first waits for
// the socket to turn readable, then moves the slot from idle to busy, and
// reads only when that step was its own; when the eviction's came first,
// the bytes stay unread and the read ends as cancelled. The ordering
// against the eviction is told beside its look at the socket
// (listener_limits.cpp).
//
// While the slot is busy (a request in flight, or a connection not yet
// settled) a read goes straight to the stream, for one relaxed load: a
// connection at work pays no system call for its slot.
#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "gateway/relay/gateway_http.hpp"
#include "gateway/serve/caller_socket_reads.hpp"
#include "gateway/serve/listener_limits.hpp"

namespace tlvn::gateway {

template <class NextLayer>
class SlotGatedStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  // What asio's TLS stream reaches through us: the socket.
  using lowest_layer_type = std::remove_reference_t<decltype(std::declval<NextLayer&>().socket())>;

  template <class Arg>
    requires std::is_constructible_v<NextLayer, Arg&&>
  explicit SlotGatedStream(Arg&& arg) : next_(std::forward<Arg>(arg)) {}
  SlotGatedStream(const SlotGatedStream&) = delete;
  SlotGatedStream& operator=(const SlotGatedStream&) = delete;

  // From now on the reads follow `slot`, which outlives every read of the
  // stream; `tls` is the session read over this stream, where there is one.
  void gate_reads(ListenerSlot& slot, SSL* tls = nullptr) noexcept {
    slot_ = &slot;
    tls_ = tls;
  }

  // From now on, until read_as_usual(), the socket is read and waited on
  // through its loop's reactor, which then spares the look at a socket a
  // read left empty (caller_socket_reads.hpp). Only while nothing reads
  // under a deadline of the stream's own (expires_after), which those reads
  // do not keep.
  void read_through_loop() {
    if (!loop_) loop_.emplace(next_.socket());
    through_loop_ = true;
  }
  void read_as_usual() noexcept { through_loop_ = false; }

  // Calls `callback(ec)` on the socket's loop once the socket holds a byte
  // or its end, or failed; with operation_aborted when the socket is closed
  // or cancelled first.
  template <class Callback>
  void wait_readable(Callback callback) {
    if (through_loop_) {
      loop_->wait_readable(std::move(callback));
      return;
    }
    next_.socket().async_wait(boost::asio::socket_base::wait_read, std::move(callback));
  }

  // The connection waits for its caller's next request from now on: its
  // slot is idle, and stays so through TLS records that carry no request
  // byte (a key update), until request_began().
  void await_request(std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now()) {
    if (slot_ == nullptr) return;
    slot_->idle(since);
    awaiting_ = true;
    idle_since_ = since;
    woke_at_.reset();
  }
  // The first bytes of the request came out of the stream.
  void request_began() noexcept { awaiting_ = false; }
  // Whether the connection waits, or waited, for this request with its slot
  // idle; and when the socket last turned readable in that wait: when the
  // request's first bytes came, as the socket saw them, before the TLS
  // session made any of them into request bytes.
  [[nodiscard]] bool awaiting() const noexcept { return awaiting_; }
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> woke_at() const noexcept { return woke_at_; }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  // The synchronous reads serve a watch of the caller while a request is in
  // flight: never while idle.
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return next_.write_some(buffers);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    return next_.write_some(buffers, ec);
  }

  template <class ConstBuffers, class WriteToken>
  auto async_write_some(const ConstBuffers& buffers, WriteToken&& token) {
    return next_.async_write_some(buffers, std::forward<WriteToken>(token));
  }

  template <class MutableBuffers, class ReadToken>
  auto async_read_some(const MutableBuffers& buffers, ReadToken&& token) {
    return boost::asio::async_initiate<ReadToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& into) {
          // A read of no bytes is the TLS stream's way to complete later
          // what it had at once: it must not wait for the socket.
          if (slot_ == nullptr || boost::asio::buffer_size(into) == 0) {
            next_.async_read_some(into, std::move(handler));
            return;
          }
          if (!slot_->read_needs_busy()) {
            // Busy from an earlier gated read of this wait whose bytes were a
            // whole TLS record of no request byte: idle again since the wait
            // began, unless the session holds part of a record, which is
            // the request under way.
            if (!awaiting_ || tls_holds_input()) {
              read_socket(into, std::move(handler));
              return;
            }
            slot_->idle(idle_since_);
          }
          boost::asio::async_compose<decltype(handler), void(boost::system::error_code, std::size_t)>(
              GatedRead<MutableBuffers>{*this, into}, handler, next_.socket());
        },
        token, buffers);
  }

 private:
  // Waits for the socket to turn readable, takes the slot from idle to busy,
  // and only then reads.
  template <class MutableBuffers>
  struct GatedRead {
    enum class Step { wait, claim, read };
    SlotGatedStream& stream;
    MutableBuffers into;
    Step step = Step::wait;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (step) {
        case Step::wait:
          // An eviction cancels this wait on the connection's loop.
          step = Step::claim;
          stream.wait_readable(std::move(self));
          return;
        case Step::claim:
          // The eviction's step came first: the caller's bytes stay unread.
          if (!ec && !stream.slot_->busy()) ec = boost::asio::error::operation_aborted;
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          step = Step::read;
          stream.woke_at_ = std::chrono::steady_clock::now();
          stream.read_socket(into, std::move(self));
          return;
        case Step::read:
          self.complete(ec, n);
          return;
      }
    }
  };

  template <class MutableBuffers, class Handler>
  void read_socket(const MutableBuffers& into, Handler&& handler) {
    if (through_loop_) {
      // The TLS session reads into one buffer, its record buffer.
      const boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(into);
      if (first.size() == boost::asio::buffer_size(into)) {
        loop_->read_some(first, std::forward<Handler>(handler));
        return;
      }
    }
    next_.async_read_some(into, std::forward<Handler>(handler));
  }

  // Bytes the TLS session took off the socket and has not yet made into
  // request bytes: a record still coming, or one not yet decrypted.
  bool tls_holds_input() const { return tls_ == nullptr || tls_session_holds_input(tls_); }

  // Before the stream: its reads end when the stream's socket closes.
  std::optional<CallerSocketReads> loop_;
  bool through_loop_ = false;
  NextLayer next_;
  ListenerSlot* slot_ = nullptr;
  SSL* tls_ = nullptr;
  bool awaiting_ = false;
  std::chrono::steady_clock::time_point idle_since_{};
  std::optional<std::chrono::steady_clock::time_point> woke_at_;
};

}  // namespace tlvn::gateway
