#include "transfer_rules/pacing.hpp"

#include <algorithm>
#include <optional>

#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

std::chrono::nanoseconds reserve_pacing_slot(PacingTimeline timeline, std::uint64_t bytes, double bytes_per_second) {
  const auto duration =
      std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(bytes) / bytes_per_second * 1e9));
  std::lock_guard lock(timeline.mutex);
  const auto now = timeline.clock.steady_now();
  // A chunk asked for soon after the previous slot ended (within its own
  // duration or half a second, the longer) continues the timeline from that
  // end: the time a response spends between two chunks (preparing the next,
  // sending the last, waiting for a busy machine's scheduler, which on a
  // loaded machine leaves a thread unscheduled for well over 100 ms now and
  // then) then does not push the whole stream behind the rate. After a
  // longer pause the timeline starts again from now: idle time is not banked.
  const auto slack = std::max<std::chrono::nanoseconds>(duration, std::chrono::milliseconds(500));
  const auto start = now - timeline.next <= slack ? timeline.next : now;
  timeline.next = start + duration;
  const auto wait = timeline.next - now;
  return wait.count() > 0 ? std::chrono::duration_cast<std::chrono::nanoseconds>(wait) : std::chrono::nanoseconds(0);
}

boost::asio::awaitable<void> pace_on_timeline(PacingTimeline timeline, engine::InferenceTrafficGate& gate,
                                              std::uint64_t bytes, std::uint32_t aggregate_mibps) {
  auto waiting = gate.wait();
  const auto permit = co_await std::move(waiting);
  std::optional<double> rate;
  if (aggregate_mibps > 0) rate = static_cast<double>(aggregate_mibps) * 1048576.0;
  if (permit.limited && permit.floor_bytes_per_second > 0) {
    const auto cap = static_cast<double>(permit.floor_bytes_per_second);
    rate = rate ? std::min(*rate, cap) : cap;
  }
  if (!rate) co_return;
  const auto wait = reserve_pacing_slot(timeline, bytes, *rate);
  if (wait.count() <= 0) co_return;
  // Rounded up: a chunk never leaves before the end of its slot.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(wait);
  auto sleep = timeline.clock.sleep(millis);
  co_await std::move(sleep);
}

}  // namespace tlvn::transfer
