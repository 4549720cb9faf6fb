#pragma once
// A Clock whose time moves only when the test calls advance(): a sleep
// ends once the virtual time reaches its end (a sleep of zero ends at once),
// and a cancelled sleep ends early with the cancellation error, as a timer
// wait does. For code that races a sleep with other events and must see the
// events win until the test lets time pass.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "core/clock.hpp"

namespace tlvn::testing {

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t start_unix_millis = 1'700'000'000'000) : now_ms_(start_unix_millis) {}

  [[nodiscard]] std::int64_t unix_millis() const override;
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(unix_millis()));
  }

  // Moves the time on and ends every sleep that is due; safe from any thread.
  void advance(std::chrono::milliseconds by);
  // How many sleeps were begun, and how many are waiting now.
  [[nodiscard]] std::size_t sleeps_begun() const;
  [[nodiscard]] std::size_t sleeping() const;

 private:
  struct Sleeper {
    std::int64_t due_ms = 0;
    bool woken = false;
    // Owned by the sleeping frame: a loop torn down with a sleep pending
    // destroys the timer with that frame, while its context still stands,
    // and a clock that outlives the loop keeps no timer of a dead context.
    std::weak_ptr<boost::asio::steady_timer> timer;
  };
  mutable std::mutex mu_;
  std::int64_t now_ms_;
  std::size_t begun_ = 0;
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace tlvn::testing
