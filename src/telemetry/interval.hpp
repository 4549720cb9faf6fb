#pragma once
// A fixed-rate interval whose first tick is immediate. A tick that falls late
// (the runtime was busy) is taken at once, and the next one keeps the period
// from then, so missed ticks never burst.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace tlvn::telemetry {

class Interval {
 public:
  Interval(const boost::asio::any_io_executor& executor, std::chrono::milliseconds period)
      : timer_(executor), period_(period), next_(std::chrono::steady_clock::now()) {}

  boost::asio::awaitable<void> tick() {
    timer_.expires_at(next_);
    co_await timer_.async_wait(boost::asio::use_awaitable);
    auto now = std::chrono::steady_clock::now();
    next_ = (next_ + period_ < now) ? now + period_ : next_ + period_;
  }

 private:
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace tlvn::telemetry
