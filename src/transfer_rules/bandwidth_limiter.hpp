#pragma once
// Paces the byte flow of one stage operation: every chunk reserves a slot of
// bytes / rate seconds on one shared timeline, and its mover waits until the
// slot begins. The rate is the operation's own limit, lowered to the node's
// traffic cap (the inference traffic gate's floor) while that is in force.
// Idle time is not banked: a slot never starts before it was asked for.
// A changed limit or a change of the gate wakes every chunk still waiting
// for its slot: the timeline starts again from now and each asks anew at the
// rate then in force, so a raised limit helps the chunks already asleep.
//
//   auto limiter = new_gated_bandwidth_limiter(payload.max_bytes_per_second, gate);
//   co_await bandwidth_limiter_acquire(limiter, chunk.size());  // then move the chunk
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/model_target_lock.hpp"
#include "core/wake_all_signal.hpp"
#include "core/clock.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

// Completes once transfers may run; yields the node's traffic cap in bytes
// per second while one is in force.
using TrafficCapWait = std::function<boost::asio::awaitable<std::optional<std::uint64_t>>()>;

// The inference traffic gate: a limited verdict caps at its floor. The wait
// holds the gate.
[[nodiscard]] TrafficCapWait inference_traffic_cap(std::shared_ptr<engine::InferenceTrafficGate> gate);

class BandwidthLimiter {
 public:
  BandwidthLimiter(std::uint64_t rate, ClockPtr clock, TrafficCapWait traffic_cap,
                   WakeAllSignal* traffic_changed);
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Bytes per second; 0: no limit of its own.
  [[nodiscard]] std::uint64_t rate() const { return rate_.load(); }
  // The lock of the schedule; a test holds it to keep a caller waiting.
  [[nodiscard]] const ModelTargetLock& schedule_lock() const { return lock_; }

 private:
  friend boost::asio::awaitable<void> bandwidth_limiter_acquire(std::shared_ptr<BandwidthLimiter>, std::uint64_t);
  friend boost::asio::awaitable<void> set_rate(std::shared_ptr<BandwidthLimiter>, std::optional<std::uint64_t>);

  std::atomic<std::uint64_t> rate_;
  ClockPtr clock_;
  TrafficCapWait traffic_cap_;
  WakeAllSignal* traffic_changed_;  // none: the gate's changes reach no sleeper
  WakeAllSignal rate_changed_;
  ModelTargetLock lock_;
  std::chrono::steady_clock::time_point next_free_;  // guarded by lock_
  std::uint64_t timeline_ = 0;  // guarded by lock_; counts restarts of the timeline
};

// The gate's change signal.
[[nodiscard]] WakeAllSignal* inference_traffic_changed(engine::InferenceTrafficGate& gate);

// `rate`: none or 0 for no limit of its own. The clock and the gate (its
// wait and its change signal) are seams for tests; without them no gate
// holds the limiter back.
[[nodiscard]] std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(std::optional<std::uint64_t> rate,
                                                                      ClockPtr clock = real_clock(),
                                                                      TrafficCapWait traffic_cap = {},
                                                                      WakeAllSignal* traffic_changed = nullptr);
// The limiter of a stage operation, held back by `gate` (the process's, a
// part of its command state).
[[nodiscard]] std::shared_ptr<BandwidthLimiter> new_gated_bandwidth_limiter(
    std::optional<std::uint64_t> rate, std::shared_ptr<engine::InferenceTrafficGate> gate,
    ClockPtr clock = real_clock());

// Completes when the caller may move a chunk of `bytes`. Never fails; a
// caller cancelled while it waits for the schedule returns without a slot,
// and one cancelled while it sleeps for its slot gives the slot back unless
// a later chunk was booked behind it.
[[nodiscard]] boost::asio::awaitable<void> bandwidth_limiter_acquire(std::shared_ptr<BandwidthLimiter> limiter,
                                                                     std::uint64_t bytes);
// A changed limit starts from a clean timeline: chunks already moving go on,
// chunks still waiting for their slot ask again from now.
[[nodiscard]] boost::asio::awaitable<void> set_rate(std::shared_ptr<BandwidthLimiter> limiter,
                                                    std::optional<std::uint64_t> rate);

}  // namespace tlvn::transfer
