#pragma once
// A wake-up signal that keeps at most one pending notification: notify()
// wakes every waiter there is (each wait that has begun and not ended),
// otherwise leaves one notification that the next wait consumes at once;
// several notifications before a wait count as one. The wait supports
// cancellation, so it can be raced with `||` against other waits.
//
// Each wait rings a bell of its own, made on the waiter's executor and owned
// by the waiting frame: a wait never sits in a queue of another context (the
// process-wide system executor's, say), so a waiter whose context is
// destroyed while it waits goes with that context, and nothing of it is left
// for the process's exit to destroy.
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tlvn {

class WakeSignal {
 public:
  WakeSignal();
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;
  // A waiter still waiting ends with operation_aborted.
  ~WakeSignal();

  // Thread-safe, never blocks.
  void notify();
  // Completes when a notification comes, or consumes one already pending.
  [[nodiscard]] boost::asio::awaitable<void> wait();
  // Consumes a pending notification without waiting; true when there was one.
  [[nodiscard]] bool try_consume();

  struct State;

 private:
  // Shared with a waiting frame, which may be destroyed after the signal.
  std::shared_ptr<State> state_;
};

}  // namespace tlvn
