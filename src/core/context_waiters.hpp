#pragma once
// The waiters of the wake-up signals and target locks that wait on one
// execution context, as that context sees them.
//
// A waiter waits on a channel of its own context, and another thread may ring
// that channel at any time (a notify, a lock handed on). A context's
// destruction abandons the channels' waiting operations without the channels'
// own locks, so a ring from another thread in that moment would reach an
// operation already taken away. This service is created after the context's
// channel service and so shuts down before it (services stop in reverse order
// of creation): it detaches every waiter from what rings it first, under that
// ringer's lock, and from then on nothing outside the context touches its
// channels.
#include <boost/asio/execution_context.hpp>

namespace tlvn::detail {

class ContextWaiter {
 public:
  virtual ~ContextWaiter() = default;
  // Called once by the context's shutdown: nothing may ring the waiter's
  // channel after this returns.
  virtual void detach() = 0;
};

// Registers `waiter` with its context, whose channel service must already
// exist (make the waiter's channel first); false when the context has shut
// down, and the waiter must then not wait.
[[nodiscard]] bool track_context_waiter(boost::asio::execution_context& context, ContextWaiter& waiter);
// Unregisters a waiter; only while the context still exists.
void untrack_context_waiter(boost::asio::execution_context& context, ContextWaiter& waiter);

}  // namespace tlvn::detail
