#pragma once
// A stream layer between the controller WebSocket and its TLS stream that
// lets the writer gather frames into one TLS record and one send.
//
// Every write of the TLS stream is one record and one `sendmsg`, which on
// loopback also wakes the peer: with many replies queued, that per-frame
// cost is what the link's strand spends most of its time on. While the
// writer knows more frames follow, it sets `hold(true)` around its write;
// the frame's bytes are then copied here and the write completes at once.
// The next write made without the hold (the last queued frame, a ping, or a
// control frame the WebSocket answers by itself) carries everything held
// before it, in order, as one write. Held bytes never wait for a timer: the
// writer holds only while another frame is already queued behind it.
//
// Writes reach this layer one at a time (the WebSocket serialises its own
// writes), so the held buffer needs no lock; teardown writes what is held
// before the TLS close.
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <utility>
#include <vector>

namespace tlvn::link {

template <class NextLayer>
class CoalescingStream {
 public:
  using next_layer_type = NextLayer;
  using executor_type = typename NextLayer::executor_type;
  // One TLS record's worth of plaintext: more would leave the TLS stream
  // writing several records (and sends) for one flush anyway.
  static constexpr std::size_t kMaxHeld = 16 * 1024;

  template <class... Args>
  explicit CoalescingStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  NextLayer& next_layer() noexcept { return next_; }
  const NextLayer& next_layer() const noexcept { return next_; }

  // Whether the writes that follow may be held back for a later write.
  void hold(bool on) noexcept { hold_ = on; }
  [[nodiscard]] std::size_t held_bytes() const noexcept { return held_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        WriteOp<ConstBuffers>{*this, buffers}, token, next_);
  }

  // Writes whatever is held, blocking; for the synchronous teardown only.
  void flush(boost::system::error_code& ec) {
    if (!held_.empty()) boost::asio::write(next_, boost::asio::buffer(held_), ec);
    held_.clear();
  }

  // Writes whatever is held; completes at once when nothing is.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(FlushOp{*this}, token, next_);
  }

 private:
  template <class ConstBuffers>
  struct WriteOp {
    CoalescingStream& s;
    ConstBuffers buffers;
    enum class Step { Start, Flushed, Carried, Held, Passed } step = Step::Start;
    std::size_t size = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      namespace asio = boost::asio;
      switch (step) {
        case Step::Start:
          size = asio::buffer_size(buffers);
          if (s.held_.size() + size <= kMaxHeld && (s.hold_ || !s.held_.empty())) {
            s.append(buffers);
            if (s.hold_) {
              // Completed through the executor, never inside the initiating call.
              step = Step::Held;
              asio::post(s.get_executor(), std::move(self));
              return;
            }
            step = Step::Carried;
            asio::async_write(s.next_, asio::buffer(s.held_), std::move(self));
            return;
          }
          if (!s.held_.empty()) {
            // Too large to join what is held: that goes first, on its own,
            // and this write is looked at again with nothing held.
            step = Step::Flushed;
            asio::async_write(s.next_, asio::buffer(s.held_), std::move(self));
            return;
          }
          step = Step::Passed;
          s.next_.async_write_some(buffers, std::move(self));
          return;
        case Step::Flushed:
          s.held_.clear();
          if (ec) return self.complete(ec, 0);
          step = Step::Start;
          return (*this)(self);
        case Step::Carried:
          s.held_.clear();
          if (ec) return self.complete(ec, 0);
          return self.complete({}, size);
        case Step::Held:
          return self.complete({}, size);
        case Step::Passed:
          return self.complete(ec, n);
      }
    }
  };

  struct FlushOp {
    CoalescingStream& s;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t = 0) {
      namespace asio = boost::asio;
      if (!started) {
        started = true;
        if (s.held_.empty()) {
          asio::post(s.get_executor(), std::move(self));
          return;
        }
        asio::async_write(s.next_, asio::buffer(s.held_), std::move(self));
        return;
      }
      s.held_.clear();
      self.complete(ec);
    }
  };

  template <class ConstBuffers>
  void append(const ConstBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      const boost::asio::const_buffer b(*it);
      const auto* p = static_cast<const unsigned char*>(b.data());
      held_.insert(held_.end(), p, p + b.size());
    }
  }

  NextLayer next_;
  std::vector<unsigned char> held_;
  bool hold_ = false;
};

// The WebSocket's closing handshake ends in a teardown of its next layer:
// what is held is written first, then the TLS stream is closed as before.
// A failed flush still closes it: the link is going either way.
template <class NextLayer>
void teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& stream, boost::system::error_code& ec) {
  stream.flush(ec);
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class NextLayer, class Handler>
void async_teardown(boost::beast::role_type role, CoalescingStream<NextLayer>& stream, Handler&& handler) {
  namespace asio = boost::asio;
  asio::async_compose<Handler, void(boost::system::error_code)>(
      [&stream, role, step = 0](auto& self, boost::system::error_code ec = {}) mutable {
        switch (step++) {
          case 0:
            stream.async_flush(std::move(self));
            return;
          case 1: {
            using boost::beast::websocket::async_teardown;
            async_teardown(role, stream.next_layer(), std::move(self));
            return;
          }
          default:
            self.complete(ec);
        }
      },
      handler, stream.next_layer());
}

}  // namespace tlvn::link
