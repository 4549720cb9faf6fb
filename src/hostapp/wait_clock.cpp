/*
 * Supplies the real clock behind the wait interface, as one stateless object shared by its
 * callers.
 */
#include "hostapp/wait_clock.hpp"

#include <thread>

namespace tlvn::hostapp {

namespace {

class SystemWaitClock final : public WaitClock {
 public:
  [[nodiscard]] std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) const override { std::this_thread::sleep_for(duration); }
};

}  // namespace

const WaitClock& system_wait_clock() {
  // Built on the first call, once even when threads race.
  static const SystemWaitClock clock;
  return clock;
}

}  // namespace tlvn::hostapp
