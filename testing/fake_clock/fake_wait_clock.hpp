#pragma once
// A Clock for blocking waits whose time only moves when the code under
// test sleeps: each sleep advances it by its length and returns at once. A
// hook runs on the sleeping thread before each sleep ends, with its index.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "core/clock.hpp"

namespace tlvn::testing {

class FakeWaitClock final : public Clock {
 public:
  [[nodiscard]] std::int64_t unix_millis() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_now() - start_).count();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mu_);
    return start_ + elapsed_;
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    sleep_blocking(duration, {});
    co_return;
  }
  void sleep_blocking(std::chrono::milliseconds duration, std::stop_token) override {
    std::function<void(std::size_t)> hook;
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      index = sleeps_++;
      hook = hook_;
    }
    if (hook) hook(index);
    std::lock_guard lock(mu_);
    elapsed_ += duration;
  }
  void on_sleep(std::function<void(std::size_t index)> hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  [[nodiscard]] std::size_t sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::milliseconds elapsed_{0};
  std::size_t sleeps_ = 0;
  std::function<void(std::size_t)> hook_;
};

}  // namespace tlvn::testing
