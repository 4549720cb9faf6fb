#pragma once
// Updates of the node's files that an intended exit must not cut short. The
// process ends on purpose with _Exit (other threads still run), which would
// stop a writer between its steps: a set of identity files half replaced, a
// temporary file left beside its target. A writer holds a StateWriteGuard
// for its whole update; an exit waits for the guards in flight, with a bound.
#include <chrono>

namespace tlvn::util {

class StateWriteGuard {
 public:
  StateWriteGuard();
  ~StateWriteGuard();
  StateWriteGuard(const StateWriteGuard&) = delete;
  StateWriteGuard& operator=(const StateWriteGuard&) = delete;
};

// Waits until no other thread holds a StateWriteGuard, or `bound` has passed.
// Guards held by the calling thread itself are not waited for. True when none
// is left.
[[nodiscard]] bool wait_for_state_writes(std::chrono::milliseconds bound);

}  // namespace tlvn::util
