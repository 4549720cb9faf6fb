#pragma once
// Reads and waits on a caller's socket that spare the loop a look at the
// socket when a read has already shown it empty.
//
// A connection reads its caller's request and then watches the socket while
// the request is relayed, for the caller's end or its next request. asio's
// wait asks epoll again (EPOLL_CTL_MOD) each time it starts, so that it sees
// what is already there: one system call in six or seven of a relayed
// request. A read that took all the socket held and left it open and whole
// can tell the loop so, and a wait started after it then joins the socket's
// queue without a look: whatever comes later comes with a report from the
// kernel, which ends the wait.
//
// The claim must be exact, or the wait sleeps through a caller that is gone:
// - what is left behind the read's bytes, a FIN included, is told by the
//   read itself (TCP_INQ: the bytes still queued, or 1 once the caller's FIN
//   is in);
// - a reset or a hang-up is not, when it came with bytes still unread: the
//   read hands the bytes and keeps the error for the next. Those come with
//   an error or hang-up report, which the loop records for the socket (in a
//   flag of its own that nothing else uses on these sockets: that of the
//   queue of out-of-band waits). A read claims the socket empty only when
//   no such report came since the record was cleared, and the record is
//   trusted only once a look made after clearing it found the socket empty,
//   alive and without an error: a reset or hang-up from before the clearing
//   is still there for that look to meet.
// Otherwise the read says nothing, and the wait looks (a peek) before it
// joins the queue.
//
// All of it runs under the socket's lock in its reactor, where asio itself
// decides whether to try a read at once; this version's epoll reactor is
// reached into as next_readable.hpp does, and elsewhere the socket's own
// reads and waits serve.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/handler_continuation_hook.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "gateway/relay/next_readable.hpp"

#ifdef TLVN_NEXT_READABLE_IN_REACTOR
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace tlvn::gateway {

#ifdef TLVN_NEXT_READABLE_IN_REACTOR
namespace caller_reads_detail {

using Reactor = boost::asio::detail::reactor;
using DescriptorState = boost::asio::detail::epoll_reactor::descriptor_state;

// The loop's record that an error, hang-up or urgent-data report came for
// the socket. Only under the socket's lock in its reactor.
bool& exceptional_reported(DescriptorState& state) noexcept;

// What the ops of one socket share: whether its loop's record of exceptional
// reports is trusted (see above). Only under the socket's lock.
struct Trust {
  bool trusted = false;

  // Before a look at the socket: a record not yet trusted starts afresh.
  void before_look(DescriptorState& state) noexcept {
    if (!trusted) exceptional_reported(state) = false;
  }
  // The look found the socket empty, alive and without an error.
  void found_empty() noexcept { trusted = true; }
  [[nodiscard]] bool quiet(DescriptorState& state) const noexcept { return trusted && !exceptional_reported(state); }
};

// The socket an operation reads, its state in the reactor, and its trust.
struct Place {
  int socket;
  DescriptorState* state;
  Trust* trust;
};

// A cancellation of the handler's own slot, as asio's socket operations take it.
class ReadCancellation {
 public:
  ReadCancellation(Reactor* reactor, Reactor::per_descriptor_data* data, int socket)
      : reactor_(reactor), data_(data), socket_(socket) {}
  void operator()(boost::asio::cancellation_type_t type) {
    using boost::asio::cancellation_type;
    if (!!(type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)))
      reactor_->cancel_ops_by_key(socket_, *data_, Reactor::read_op, this);
  }

 private:
  Reactor* reactor_;
  Reactor::per_descriptor_data* data_;
  int socket_;
};

// Reads what the socket holds into one buffer, as the socket's own read
// does, and tells the reactor when it left the socket empty.
template <class Handler>
class ClaimingReadOp final : public boost::asio::detail::reactor_op {
 public:
  using Allocator = boost::asio::recycling_allocator<ClaimingReadOp>;

  ClaimingReadOp(Place place, boost::asio::mutable_buffer into, Handler handler)
      : reactor_op(boost::system::error_code(), &ClaimingReadOp::perform, &ClaimingReadOp::complete),
        place_(place),
        into_(into),
        handler_(std::move(handler)) {}

 private:
  static status perform(reactor_op* base) {
    auto* op = static_cast<ClaimingReadOp*>(base);
    op->place_.trust->before_look(*op->place_.state);
    iovec part{op->into_.data(), op->into_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = 0;
    do {
      got = ::recvmsg(op->place_.socket, &message, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        op->place_.trust->found_empty();
        return not_done;
      }
      op->ec_ = boost::system::error_code(errno, boost::asio::error::get_system_category());
      return done;
    }
    if (got == 0) {
      op->ec_ = boost::asio::error::eof;
      return done;
    }
    op->bytes_transferred_ = static_cast<std::size_t>(got);
    if (!op->place_.trust->quiet(*op->place_.state) || (message.msg_flags & MSG_CTRUNC) != 0) return done;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_TCP || c->cmsg_type != TCP_CM_INQ || c->cmsg_len < CMSG_LEN(sizeof(int))) continue;
      int left = 0;
      std::memcpy(&left, CMSG_DATA(c), sizeof left);
      return left == 0 ? done_and_exhausted : done;
    }
    return done;
  }

  // Runs on the socket's loop, the handler's own.
  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<ClaimingReadOp*>(base);
    next_readable_detail::free_then_call(owner, op, std::move(op->handler_), op->ec_, op->bytes_transferred_);
  }

  Place place_;
  boost::asio::mutable_buffer into_;
  Handler handler_;
};

// Set while this thread starts a wait: the reactor's call then is its
// question whether the socket holds something already, asked only when it
// had a report since a read last left the socket empty.
inline thread_local bool t_starting_wait = false;

template <class Callback>
class ReadableOp final : public boost::asio::detail::reactor_op {
 public:
  using Allocator = boost::asio::recycling_allocator<ReadableOp>;

  ReadableOp(Place place, Callback callback)
      : reactor_op(boost::system::error_code(), &ReadableOp::perform, &ReadableOp::complete),
        place_(place),
        callback_(std::move(callback)) {}

 private:
  static status perform(reactor_op* base) {
    if (!t_starting_wait) return done;  // the loop's report: readable, closed or failed
    auto* op = static_cast<ReadableOp*>(base);
    op->place_.trust->before_look(*op->place_.state);
    char byte = 0;
    ssize_t got = 0;
    do {
      got = ::recv(op->place_.socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      op->place_.trust->found_empty();
      return not_done;
    }
    return done;
  }

  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<ReadableOp*>(base);
    next_readable_detail::free_then_call(owner, op, std::move(op->callback_), op->ec_);
  }

  Place place_;
  Callback callback_;
};

// Asks TCP to tell each read how many bytes it left behind; false where it
// cannot.
bool ask_bytes_left(int socket) noexcept;

}  // namespace caller_reads_detail
#endif

// The reads and waits of one caller's socket (see above). Made once the
// socket is in non-blocking mode (after the first read through its loop),
// it outlives every read and wait it starts: until the socket is closed.
class CallerSocketReads {
 public:
  explicit CallerSocketReads(boost::asio::ip::tcp::socket& socket) : socket_(&socket) {
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
    using namespace next_readable_detail;
    auto& impl = SocketAccess::implementation(socket);
    // The reactor reads only what is there: a socket still in blocking mode
    // is left to asio's own reads, which put it out of it.
    if ((impl.state_ & boost::asio::detail::socket_ops::non_blocking) == 0 || impl.reactor_data_ == nullptr) return;
    if (!caller_reads_detail::ask_bytes_left(impl.socket_)) return;
    reactor_ = &boost::asio::use_service<caller_reads_detail::Reactor>(
        boost::asio::query(socket.get_executor(), boost::asio::execution::context));
#endif
  }
  CallerSocketReads(const CallerSocketReads&) = delete;
  CallerSocketReads& operator=(const CallerSocketReads&) = delete;

  // Reads what the socket holds into `into`, completing with
  // `handler(ec, n)` on the socket's loop as its async_read_some does.
  // `handler` must run on that loop.
  template <class Handler>
  void read_some(boost::asio::mutable_buffer into, Handler handler) {
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
    if (reactor_ != nullptr && into.size() > 0) {
      const bool continuation = boost_asio_handler_cont_helpers::is_continuation(handler);
      auto slot = boost::asio::get_associated_cancellation_slot(handler);
      start<caller_reads_detail::ClaimingReadOp<Handler>>(slot, continuation, false, into, std::move(handler));
      return;
    }
#endif
    socket_->async_read_some(into, std::move(handler));
  }

  // Calls `callback(ec)` on the socket's loop once the socket holds a byte
  // or its end, or failed: soon when it does already; with
  // operation_aborted when it is closed or cancelled first. Called once,
  // never within this call.
  template <class Callback>
  void wait_readable(Callback callback) {
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
    if (reactor_ != nullptr) {
      auto slot = boost::asio::get_associated_cancellation_slot(callback);
      start<caller_reads_detail::ReadableOp<Callback>>(slot, false, true, std::move(callback));
      return;
    }
#endif
    socket_->async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(callback));
  }

 private:
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
  // Makes the operation and hands it to the reactor, cancelled through
  // `slot` (its handler's); whatever may fail comes before the operation
  // exists.
  template <class Op, class Slot, class... Args>
  void start(Slot& slot, bool continuation, bool wait, Args&&... args) {
    using namespace caller_reads_detail;
    auto& impl = next_readable_detail::SocketAccess::implementation(*socket_);
    void* key = nullptr;
    if (slot.is_connected())
      key = &slot.template emplace<ReadCancellation>(reactor_, &impl.reactor_data_, impl.socket_);
    auto* op = next_readable_detail::make_op<Op>(Place{impl.socket_, impl.reactor_data_, &trust_},
                                                 std::forward<Args>(args)...);
    op->cancellation_key_ = key;
    t_starting_wait = wait;
    reactor_->start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, op, continuation, true);
    t_starting_wait = false;
  }

  caller_reads_detail::Reactor* reactor_ = nullptr;
  caller_reads_detail::Trust trust_;
#endif
  boost::asio::ip::tcp::socket* socket_;
};

}  // namespace tlvn::gateway
