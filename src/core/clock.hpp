#pragma once
// The one time source of the worker. Long waits (the link's renewal watchdog
// sleeps for weeks, claim polls and retries back off for seconds to minutes,
// the handover and the containers' health and exit waits poll for minutes)
// and the few thread-based waits (the Xid listener, the application
// container's health wait) all take a Clock, so that tests can hand in one
// whose time passes at once or only when the test moves it
// (testing/fake_clock). Production uses the system clock and Asio timers.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace tlvn {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock milliseconds since 1970 (negative before).
  [[nodiscard]] virtual std::int64_t unix_millis() const = 0;
  // Monotonic time for deadlines measured against the sleeps.
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const {
    return std::chrono::steady_clock::now();
  }
  // Suspends the calling task for `duration`. A cancelled wait ends early with
  // the cancellation error, as any Asio wait does.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
  // Blocks the calling thread for `duration`, or less once `stop` is
  // requested. Only for waits that run on a thread of their own.
  virtual void sleep_blocking(std::chrono::milliseconds duration, std::stop_token stop = {});
};
using ClockPtr = std::shared_ptr<Clock>;

// The system clock, steady timers on the caller's executor, and real sleeps.
[[nodiscard]] ClockPtr real_clock();

}  // namespace tlvn
