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
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <type_traits>
#include <utility>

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
  // stream.
  void gate_reads(ListenerSlot& slot) noexcept { slot_ = &slot; }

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
          if (slot_ == nullptr || !slot_->read_needs_busy()) {
            next_.async_read_some(into, std::move(handler));
            return;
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
          stream.next_.socket().async_wait(boost::asio::socket_base::wait_read, std::move(self));
          return;
        case Step::claim:
          // The eviction's step came first: the caller's bytes stay unread.
          if (!ec && !stream.slot_->busy()) ec = boost::asio::error::operation_aborted;
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          step = Step::read;
          stream.next_.async_read_some(into, std::move(self));
          return;
        case Step::read:
          self.complete(ec, n);
          return;
      }
    }
  };

  NextLayer next_;
  ListenerSlot* slot_ = nullptr;
};

}  // namespace tlvn::gateway
