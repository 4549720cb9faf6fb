/*
 * Keeps, for each execution context, the set of waiters to detach when that context shuts down.
 * The free functions reach the set through use_service, which creates the service on first use.
 * Adding, removing and shutdown take the same mutex, and once shutdown has run, registration is
 * refused.
 */
#include "core/context_waiters.hpp"

#include <mutex>
#include <unordered_set>

namespace tlvn::detail {

namespace {

class ContextWaiters final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit ContextWaiters(boost::asio::execution_context& context) : service(context) {}

  bool add(ContextWaiter& waiter) {
    std::lock_guard hold(mutex_);
    // Tested under the lock that shutdown() holds, so a waiter is either in the set to be detached
    // or refused.
    if (shut_down_) return false;
    waiters_.insert(&waiter);
    return true;
  }

  void remove(ContextWaiter& waiter) {
    std::lock_guard hold(mutex_);
    // Erasing a waiter that shutdown() has already cleared does nothing.
    waiters_.erase(&waiter);
  }

 private:
  void shutdown() override {
    std::lock_guard hold(mutex_);
    shut_down_ = true;
    // Under our lock: a waiter's frame cannot go meanwhile (its context runs
    // nothing now), and detach() takes only the ringer's lock.
    for (auto* waiter : waiters_) waiter->detach();
    waiters_.clear();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_set<ContextWaiter*> waiters_;
};

}  // namespace

bool track_context_waiter(boost::asio::execution_context& context, ContextWaiter& waiter) {
  return boost::asio::use_service<ContextWaiters>(context).add(waiter);
}

void untrack_context_waiter(boost::asio::execution_context& context, ContextWaiter& waiter) {
  boost::asio::use_service<ContextWaiters>(context).remove(waiter);
}

}  // namespace tlvn::detail
