#pragma once
// A WaitClock for blocking waits whose time only moves when the code under
// test sleeps: each sleep advances it by its length and returns at once. A
// hook runs on the sleeping thread before each sleep ends, with its index.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>

#include "hostapp/wait_clock.hpp"

namespace tlvn::testing {

class FakeWaitClock final : public hostapp::WaitClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override {
    std::lock_guard lock(mu_);
    return start_ + elapsed_;
  }
  void sleep_for(std::chrono::milliseconds duration) const override {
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
  mutable std::chrono::milliseconds elapsed_{0};
  mutable std::size_t sleeps_ = 0;
  std::function<void(std::size_t)> hook_;
};

}  // namespace tlvn::testing
