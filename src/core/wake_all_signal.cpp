#include "core/wake_all_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/use_tuple.hpp"

namespace tlvn {

namespace asio = boost::asio;

WakeAllSignal::Registration::Registration(Registration&& other) noexcept
    : signal_(std::exchange(other.signal_, nullptr)), waiter_(std::move(other.waiter_)), at_(other.at_) {}

WakeAllSignal::Registration::~Registration() {
  if (!signal_) return;
  std::lock_guard lock(signal_->mutex_);
  if (waiter_->listed) signal_->waiters_.erase(at_);
}

asio::awaitable<void> WakeAllSignal::Registration::wait() {
  // Each registration has a bell of its own that holds one ring, so a ring
  // given before this receive starts is still there.
  auto [ec] = co_await waiter_->bell.async_receive(use_tuple);
  if (ec) throw boost::system::system_error(ec);
}

WakeAllSignal::Registration WakeAllSignal::register_waiter(const asio::any_io_executor& executor) {
  auto waiter = std::make_shared<Waiter>(executor);
  std::lock_guard lock(mutex_);
  auto at = waiters_.insert(waiters_.end(), waiter);
  return Registration(this, std::move(waiter), at);
}

void WakeAllSignal::notify_all() {
  WaiterList rung;
  {
    std::lock_guard lock(mutex_);
    for (auto& w : waiters_) w->listed = false;
    rung.swap(waiters_);
  }
  // Outside the lock: a ring may complete the waiter's receive, and its
  // handler must not run under our mutex.
  for (auto& w : rung) (void)w->bell.try_send(boost::system::error_code{});
}

std::size_t WakeAllSignal::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace tlvn
