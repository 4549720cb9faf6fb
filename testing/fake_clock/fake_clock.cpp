/*
 * Implements a virtual clock in which a sleep costs no real time: it books its length, runs the
 * test's hook and yields once to the executor, with one mutex guarding time, history and hook.
 */
#include "fake_clock/fake_clock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tlvn::testing {

std::int64_t FakeClock::unix_millis() const {
  std::lock_guard lock(mu_);
  return now_ms_;
}

boost::asio::awaitable<void> FakeClock::sleep(std::chrono::milliseconds duration) {
  std::function<void(std::size_t, std::chrono::milliseconds)> hook;
  std::size_t index = 0;
  {
    std::lock_guard lock(mu_);
    index = sleeps_.size();
    sleeps_.push_back(duration);
    now_ms_ += duration.count();
    hook = hook_;
  }
  // The hook runs from a copy and with the lock released, so it may call advance() or on_sleep()
  // without deadlocking on mu_.
  if (hook) hook(index, duration);
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
}

std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

void FakeClock::on_sleep(std::function<void(std::size_t, std::chrono::milliseconds)> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

void FakeClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mu_);
  now_ms_ += by.count();
}

}  // namespace tlvn::testing
