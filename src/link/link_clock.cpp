/*
 * Implements the link's clock with the system clock for timestamps and an Asio timer, created per
 * sleep on the caller's executor, for waiting.
 */
#include "link/link_clock.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tlvn::link {
namespace {

class SystemLinkClock final : public LinkClock {
 public:
  [[nodiscard]] std::int64_t unix_millis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }

  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    // In slices: a wait of centuries would overflow the timer's clock.
    constexpr std::chrono::milliseconds kSlice = std::chrono::hours(24);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A zero or negative duration returns without waiting; 60 hours run as slices of 24, 24 and
    // 12. A cancelled wait throws out of the loop, so no further slice starts.
    while (duration > std::chrono::milliseconds::zero()) {
      const auto step = std::min(duration, kSlice);
      timer.expires_after(step);
      co_await timer.async_wait(boost::asio::use_awaitable);
      duration -= step;
    }
  }
};

}  // namespace

LinkClockPtr system_link_clock() {
  static const auto clock = std::make_shared<SystemLinkClock>();
  return clock;
}

}  // namespace tlvn::link
