#pragma once
// The clock of blocking waits that last seconds to minutes (the application
// container's health wait): tests replace it so that such a wait passes
// without sleeping.
#include <chrono>

namespace tlvn::hostapp {

class WaitClock {
 public:
  virtual ~WaitClock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  // Blocks the calling thread.
  virtual void sleep_for(std::chrono::milliseconds duration) const = 0;
};

// The steady clock and a real sleep.
[[nodiscard]] const WaitClock& system_wait_clock();

}  // namespace tlvn::hostapp
