/*
 * Supplies the default blocking sleep of Clock and the production clock, one instance shared by
 * the process.
 */
#include "core/clock.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>

namespace tlvn {

void Clock::sleep_blocking(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate stays false, so a spurious wake-up resumes the wait; only the elapsed duration
  // or a stop request ends it.
  cv.wait_for(lock, stop, duration, [] { return false; });
}

namespace {

class RealClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    // In slices: a wait of centuries would overflow the timer's clock.
    constexpr std::chrono::milliseconds kSlice = std::chrono::hours(24);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A wait of 60 hours runs as steps of 24, 24 and 12; a zero or negative duration never arms
    // the timer.
    while (duration > std::chrono::milliseconds::zero()) {
      const auto step = std::min(duration, kSlice);
      timer.expires_after(step);
      co_await timer.async_wait(boost::asio::use_awaitable);
      duration -= step;
    }
  }
};

}  // namespace

ClockPtr real_clock() {
  // Initialised once even when several threads make the first call together.
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

}  // namespace tlvn
