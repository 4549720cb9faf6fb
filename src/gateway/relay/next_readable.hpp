#pragma once
// A wait for the next time the kernel tells a socket's loop that the socket
// turned readable (or closed, or failed), at no system call of its own.
//
// asio's async_wait on a socket asks epoll again (EPOLL_CTL_MOD) each time it
// starts, so that it sees bytes that are already there. A connection kept
// idle for the next relay is waited on after every answer, and that call is
// one in four of an engine exchange's. This wait instead joins the socket's
// queue of reads as a read that cannot be done until the loop's next report
// for the socket: it sees what comes from now on, not what is already there,
// the way an edge-triggered event loop keeps its registration. A caller that
// must know what is already there looks for itself (a peek).
//
// A read started while this wait is pending queues behind it, without the
// attempt at the socket that would find nothing before the engine answers;
// the report that ends the wait then performs that read.
//
// This reaches into asio's reactor, whose operations this version keeps
// under its detail namespace: other versions and backends fall back to
// async_wait.
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/system/error_code.hpp>
#include <boost/version.hpp>
#include <cstddef>
#include <new>
#include <utility>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#define TLVN_NEXT_READABLE_IN_REACTOR 1
#endif

namespace tlvn::gateway {

#ifdef TLVN_NEXT_READABLE_IN_REACTOR
namespace next_readable_detail {

using tcp = boost::asio::ip::tcp;

// Makes an operation in the thread's recycled blocks, where asio makes its own.
template <class Op, class... Args>
Op* make_op(Args&&... args) {
  Op* const block = typename Op::Allocator().allocate(1);
  try {
    return new (block) Op(std::forward<Args>(args)...);
  } catch (...) {
    typename Op::Allocator().deallocate(block, 1);
    throw;
  }
}

// Ends an operation on the socket's loop: frees it, then calls what it
// held with its results. An owner of null is the loop's shutdown, which
// only frees it.
template <class Op, class Callable, class... Results>
void free_then_call(void* owner, Op* op, Callable callable, Results... results) {
  op->~Op();
  typename Op::Allocator().deallocate(op, 1);
  if (owner != nullptr) std::move(callable)(results...);
}

// Set while this thread starts a wait: the reactor's first look, made as the
// wait starts, is not a report from the kernel.
inline thread_local bool t_starting = false;

template <class Callback>
class NextReadableOp final : public boost::asio::detail::reactor_op {
 public:
  // One of these is made for every kept connection given back: the
  // thread's recycled blocks serve them, as they serve asio's own.
  using Allocator = boost::asio::recycling_allocator<NextReadableOp>;

  explicit NextReadableOp(Callback callback)
      : reactor_op(boost::system::error_code(), &NextReadableOp::perform, &NextReadableOp::complete),
        callback_(std::move(callback)) {}

 private:
  static status perform(reactor_op*) { return t_starting ? not_done : done; }

  static void complete(void* owner, boost::asio::detail::operation* base, const boost::system::error_code&,
                       std::size_t) {
    auto* op = static_cast<NextReadableOp*>(base);
    free_then_call(owner, op, std::move(op->callback_), op->ec_);
  }

  Callback callback_;
};

// The socket's state in its reactor, which asio keeps in a protected member:
// a pointer to a member named through a derived class reaches it.
struct SocketAccess : tcp::socket {
  static auto& implementation(tcp::socket& socket) { return (socket.*(&SocketAccess::impl_)).get_implementation(); }
};

}  // namespace next_readable_detail
#endif

// Waits on the sockets of one loop's context: those registered with it.
class NextReadableWaits {
 public:
  explicit NextReadableWaits([[maybe_unused]] boost::asio::execution_context& context)
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
      : reactor_(&boost::asio::use_service<boost::asio::detail::reactor>(context))
#endif
  {
  }

  // Calls `callback(ec)` on the socket's loop at the loop's next report
  // that `socket` is readable, closed or failed; with operation_aborted when
  // the socket is closed, cancelled or released first. `callback` is called
  // once.
  template <class Callback>
  void wait(boost::asio::ip::tcp::socket& socket, Callback callback) {
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
    using namespace next_readable_detail;
    auto& impl = SocketAccess::implementation(socket);
    auto* op = make_op<NextReadableOp<Callback>>(std::move(callback));
    t_starting = true;
    reactor_->start_op(boost::asio::detail::reactor::read_op, impl.socket_, impl.reactor_data_, op, false, true);
    t_starting = false;
#else
    socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(callback));
#endif
  }

 private:
#ifdef TLVN_NEXT_READABLE_IN_REACTOR
  boost::asio::detail::reactor* reactor_;
#endif
};

}  // namespace tlvn::gateway
