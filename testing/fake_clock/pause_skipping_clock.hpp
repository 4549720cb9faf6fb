#pragma once
// A clock under which one pause of the code under test (its wait between
// attempts, say) passes at once and is counted, while every other wait and
// reading goes to the clock beneath: the system clock, or a manual one whose
// deadlines the test moves.
#include <atomic>
#include <chrono>
#include <utility>

#include "core/clock.hpp"

namespace tlvn::testing {

class PauseSkippingClock final : public Clock {
 public:
  explicit PauseSkippingClock(std::chrono::milliseconds skipped, ClockPtr beneath = real_clock())
      : skipped_(skipped), beneath_(std::move(beneath)) {}

  [[nodiscard]] std::int64_t unix_millis() const override { return beneath_->unix_millis(); }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return beneath_->steady_now(); }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    if (duration == skipped_) {
      ++pauses;
      co_return;
    }
    auto waiting = beneath_->sleep(duration);
    co_await std::move(waiting);
  }

  std::atomic<int> pauses{0};

 private:
  std::chrono::milliseconds skipped_;
  ClockPtr beneath_;
};

}  // namespace tlvn::testing
