#pragma once
// A Clock whose time only moves when the code under test sleeps: each
// sleep is recorded, advances the clock by its length and ends at once (after
// one trip through the executor, so other tasks still get their turn).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace tlvn::testing {

class FakeClock final : public Clock {
 public:
  explicit FakeClock(std::int64_t start_unix_millis) : now_ms_(start_unix_millis) {}

  [[nodiscard]] std::int64_t unix_millis() const override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
  // Moves with the virtual time.
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(unix_millis()));
  }

  // Every wait asked for, in order.
  [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;
  // Called (on the sleeping task) before each sleep ends, with its index.
  void on_sleep(std::function<void(std::size_t index, std::chrono::milliseconds duration)> hook);
  void advance(std::chrono::milliseconds by);

 private:
  mutable std::mutex mu_;
  std::int64_t now_ms_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::function<void(std::size_t, std::chrono::milliseconds)> hook_;
};

}  // namespace tlvn::testing
