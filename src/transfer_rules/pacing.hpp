#pragma once
// Pacing on a shared timeline: the peer file route and the LAN image
// registry let their chunks leave at a rate, one slot of `bytes ÷ rate`
// seconds after another, lowered to the node's traffic cap while the
// inference traffic gate holds one.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "core/clock.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

// One pacing clock that several responses share: the earliest time the next
// paced piece of any of them may leave.
struct PacingTimeline {
  Clock& clock;
  std::mutex& mutex;
  std::chrono::steady_clock::time_point& next;
};

// Reserves the next `bytes ÷ rate` seconds on the shared pacing clock and
// returns how long the caller waits before its chunk leaves.
[[nodiscard]] std::chrono::nanoseconds reserve_pacing_slot(PacingTimeline timeline, std::uint64_t bytes,
                                                           double bytes_per_second);

// Waits at `gate`, then for the piece's slot on `timeline` at the smaller of
// `aggregate_mibps` MiB/s (0: none) and the node's traffic cap. The timeline
// and the gate must outlive the wait.
[[nodiscard]] boost::asio::awaitable<void> pace_on_timeline(PacingTimeline timeline,
                                                            engine::InferenceTrafficGate& gate, std::uint64_t bytes,
                                                            std::uint32_t aggregate_mibps);

}  // namespace tlvn::transfer
