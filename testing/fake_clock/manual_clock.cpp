#include "fake_clock/manual_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tlvn::testing {

std::int64_t ManualClock::unix_millis() const {
  std::lock_guard lock(mu_);
  return now_ms_;
}

boost::asio::awaitable<void> ManualClock::sleep(std::chrono::milliseconds duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto sleeper = std::make_shared<Sleeper>();
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
  sleeper->timer = timer;
  // Read under the lock: once listed, advance() on another thread may wake
  // the sleeper at any moment.
  bool due_now = false;
  {
    std::lock_guard lock(mu_);
    ++begun_;
    sleeper->due_ms = now_ms_ + duration.count();
    due_now = sleeper->due_ms <= now_ms_;
    if (due_now) {
      sleeper->woken = true;
    } else {
      sleepers_.push_back(sleeper);
    }
  }
  if (due_now) {
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    co_return;
  }
  // advance() cancels the timer of a sleep that is due; any other end of
  // the wait is a cancellation of the sleeper. The cancel is posted to this
  // executor, so on a one-thread context it cannot come before the wait.
  auto [ec] = co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  bool woken = false;
  {
    std::lock_guard lock(mu_);
    woken = sleeper->woken;
    sleepers_.remove(sleeper);
  }
  if (!woken) throw boost::system::system_error(ec ? ec : boost::asio::error::operation_aborted);
}

void ManualClock::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(mu_);
  now_ms_ += by.count();
  for (auto& s : sleepers_) {
    if (!s->woken && s->due_ms <= now_ms_) {
      s->woken = true;
      if (auto timer = s->timer.lock()) {
        const auto executor = timer->get_executor();
        boost::asio::post(executor, [timer = std::move(timer)] { timer->cancel(); });
      }
    }
  }
}

std::size_t ManualClock::sleeps_begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

std::size_t ManualClock::sleeping() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& s : sleepers_) n += s->woken || s->timer.expired() ? 0 : 1;
  return n;
}

}  // namespace tlvn::testing
