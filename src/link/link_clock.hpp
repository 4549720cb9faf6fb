#pragma once
// The clock behind the controller link's long waits: the renewal watchdog
// sleeps for weeks, the claim poll and the renewal retries back off for
// seconds to minutes. Production uses the system clock and Asio timers; tests
// hand in a clock that records every wait and lets virtual time pass at once
// (testing/fake_clock).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

namespace tlvn::link {

class LinkClock {
 public:
  virtual ~LinkClock() = default;
  // Wall-clock milliseconds since 1970 (negative before).
  [[nodiscard]] virtual std::int64_t unix_millis() const = 0;
  // Suspends the calling task for `duration`. A cancelled wait ends early with
  // the cancellation error, as any Asio wait does.
  [[nodiscard]] virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
  // Monotonic time for deadlines measured against sleep().
  [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const {
    return std::chrono::steady_clock::now();
  }
};
using LinkClockPtr = std::shared_ptr<LinkClock>;

// The system clock and steady timers on the caller's executor.
[[nodiscard]] LinkClockPtr system_link_clock();

}  // namespace tlvn::link
