/*
 * Spreads transfers over time so that their bytes keep to a rate. Each acquire books the next
 * stretch of a shared timeline by moving next_free_ forward under an asynchronous lock, then
 * sleeps until its own start with the lock released, so others can book meanwhile. set_rate
 * changes the rate and restarts the timeline from the present.
 */
#include "staging/bandwidth_limiter.hpp"

#include <cmath>

#include "engine/inference_traffic_gate.hpp"

namespace tlvn::staging {

namespace asio = boost::asio;

namespace {

// The smaller of the two limits, where an own rate of 0 means none: own 100 with cap 40 gives 40,
// and own 0 with cap 40 gives 40 too. A cap of 0 also ends as no limit, so callers never divide by
// zero.
std::optional<std::uint64_t> effective_rate(std::uint64_t own, std::optional<std::uint64_t> cap) {
  std::optional<std::uint64_t> rate;
  if (own > 0)
    rate = cap ? std::min(*cap, own) : own;
  else
    rate = cap;
  if (rate && *rate == 0) return std::nullopt;
  return rate;
}

asio::awaitable<std::optional<std::uint64_t>> wait_inference_gate() {
  const auto permit = co_await engine::traffic_gate_wait();
  if (permit.limited) co_return permit.floor_bytes_per_second;
  co_return std::nullopt;
}

}  // namespace

TrafficCapWait inference_traffic_cap() { return wait_inference_gate; }

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, link::LinkClockPtr clock, TrafficCapWait traffic_cap)
    : rate_(rate),
      clock_(std::move(clock)),
      traffic_cap_(std::move(traffic_cap)),
      lock_(new_unregistered_target_lock()),
      next_free_(clock_->steady_now()) {}

std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(std::optional<std::uint64_t> rate, link::LinkClockPtr clock,
                                                        TrafficCapWait traffic_cap) {
  return std::make_shared<BandwidthLimiter>(rate.value_or(0), std::move(clock), std::move(traffic_cap));
}

asio::awaitable<void> bandwidth_limiter_acquire(std::shared_ptr<BandwidthLimiter> limiter, std::uint64_t bytes) {
  std::optional<std::uint64_t> cap;
  if (limiter->traffic_cap_) {
    auto gate = limiter->traffic_cap_();
    cap = co_await std::move(gate);
  }
  if (!effective_rate(limiter->rate(), cap)) co_return;
  const auto t0 = limiter->clock_->steady_now();
  auto acquire = acquire_model_target_lock_async(limiter->lock_);
  auto held = co_await std::move(acquire);
  if (!held) co_return;
  std::chrono::steady_clock::time_point start;
  {
    const auto guard = std::move(*held);
    // Computed again because set_rate may have changed the rate while this task waited for the
    // lock.
    const auto rate = effective_rate(limiter->rate(), cap);
    if (!rate) {
      limiter->next_free_ = t0;
      co_return;
    }
    start = std::max(t0, limiter->next_free_);
    // The cost falls on the next caller. At 1000 bytes per second, 500 bytes booked with
    // next_free_ 2 s ahead start at 2 s and move it to 2.5 s.
    const double seconds = static_cast<double>(bytes) / static_cast<double>(*rate);
    limiter->next_free_ =
        start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
  }
  if (start > t0) {
    // The clock sleeps in whole milliseconds; rounding up keeps a slot from
    // beginning early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(start - t0);
    auto sleep = limiter->clock_->sleep(wait);
    co_await std::move(sleep);
  }
}

asio::awaitable<void> set_rate(std::shared_ptr<BandwidthLimiter> limiter, std::optional<std::uint64_t> rate) {
  // Stored before the lock is requested, so acquires already queued for it use the new rate. Those
  // already sleeping keep their old wait.
  limiter->rate_.store(rate.value_or(0));
  const auto now = limiter->clock_->steady_now();
  auto acquire = acquire_model_target_lock_async(limiter->lock_);
  auto held = co_await std::move(acquire);
  if (held) limiter->next_free_ = now;
}

}  // namespace tlvn::staging
