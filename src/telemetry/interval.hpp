#pragma once
// A fixed-rate interval on the connection's clock whose first tick is
// immediate. A tick that falls late (the runtime was busy) is taken at once,
// and the next one keeps the period from then, so missed ticks never burst.
// The wait before a tick never exceeds one period, so a wall clock set back
// delays a tick by at most one period instead of stalling the task.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/clock.hpp"

namespace tlvn::telemetry {

class Interval {
 public:
  Interval(ClockPtr clock, std::chrono::milliseconds period)
      : clock_(std::move(clock)), period_(period.count()), next_(clock_->unix_millis()) {}

  boost::asio::awaitable<void> tick() {
    const std::int64_t wait = std::clamp<std::int64_t>(next_ - clock_->unix_millis(), 0, period_);
    if (wait > 0) co_await clock_->sleep(std::chrono::milliseconds(wait));
    const std::int64_t now = clock_->unix_millis();
    next_ = (next_ + period_ < now || next_ > now + period_) ? now + period_ : next_ + period_;
  }

  // The next tick a full period from now, whatever the schedule said: for a
  // task whose work after a tick can be held up and whose peer measures the
  // gaps between what it sends.
  void restart_period() { next_ = clock_->unix_millis() + period_; }

 private:
  ClockPtr clock_;
  std::int64_t period_;
  std::int64_t next_;
};

}  // namespace tlvn::telemetry
