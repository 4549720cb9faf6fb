/*
 * Spaces chunks out in time: a chunk books a stretch of one shared schedule, as long as its bytes
 * take at the rate in force, and its mover sleeps until that stretch begins.
 * bandwidth_limiter_acquire asks the gate for a cap, books under lock_ and sleeps with the lock
 * released; with no rate in force it returns without booking. timeline_ numbers the restarts of
 * the schedule, so a chunk can tell whether its booking still belongs to the current one.
 */
#include "transfer_rules/bandwidth_limiter.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>

#include "core/race.hpp"
#include "engine/inference_traffic_gate.hpp"

namespace tlvn::transfer {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The lower of the two limits, where an own rate of 0 sets none: own 100 with cap 40 gives 40, own
// 0 with cap 40 gives 40. A result of 0 becomes none, so the division by the rate in the acquire
// never meets a zero.
std::optional<std::uint64_t> effective_rate(std::uint64_t own, std::optional<std::uint64_t> cap) {
  std::optional<std::uint64_t> rate;
  if (own > 0)
    rate = cap ? std::min(*cap, own) : own;
  else
    rate = cap;
  if (rate && *rate == 0) return std::nullopt;
  return rate;
}

// The gate is taken by value so that the coroutine's own frame keeps it alive while suspended.
asio::awaitable<std::optional<std::uint64_t>> wait_inference_gate(std::shared_ptr<engine::InferenceTrafficGate> gate) {
  auto waiting = gate->wait();
  const auto permit = co_await std::move(waiting);
  if (permit.limited) co_return permit.floor_bytes_per_second;
  co_return std::nullopt;
}

}  // namespace

TrafficCapWait inference_traffic_cap(std::shared_ptr<engine::InferenceTrafficGate> gate) {
  return [gate = std::move(gate)] { return wait_inference_gate(gate); };
}

WakeAllSignal* inference_traffic_changed(engine::InferenceTrafficGate& gate) { return &gate.pressure().changed; }

BandwidthLimiter::BandwidthLimiter(std::uint64_t rate, ClockPtr clock, TrafficCapWait traffic_cap,
                                   WakeAllSignal* traffic_changed)
    : rate_(rate),
      clock_(std::move(clock)),
      traffic_cap_(std::move(traffic_cap)),
      traffic_changed_(traffic_changed),
      lock_(new_unregistered_target_lock()),
      next_free_(clock_->steady_now()) {}

std::shared_ptr<BandwidthLimiter> new_bandwidth_limiter(std::optional<std::uint64_t> rate, ClockPtr clock,
                                                        TrafficCapWait traffic_cap, WakeAllSignal* traffic_changed) {
  return std::make_shared<BandwidthLimiter>(rate.value_or(0), std::move(clock), std::move(traffic_cap),
                                            traffic_changed);
}

std::shared_ptr<BandwidthLimiter> new_gated_bandwidth_limiter(std::optional<std::uint64_t> rate,
                                                              std::shared_ptr<engine::InferenceTrafficGate> gate,
                                                              ClockPtr clock) {
  // Taken before the gate is moved away below. The pointer owns nothing; the closure stored beside
  // it in the limiter holds the gate.
  WakeAllSignal* changed = inference_traffic_changed(*gate);
  return new_bandwidth_limiter(rate, std::move(clock), inference_traffic_cap(std::move(gate)), changed);
}

asio::awaitable<void> bandwidth_limiter_acquire(std::shared_ptr<BandwidthLimiter> limiter, std::uint64_t bytes) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Registered before anything is read, so a change made while the slot
    // is worked out still wakes this chunk.
    auto rate_woken = limiter->rate_changed_.register_waiter(executor);
    std::optional<WakeAllSignal::Registration> gate_woken;
    if (limiter->traffic_changed_) gate_woken.emplace(limiter->traffic_changed_->register_waiter(executor));

    // Awaited before the schedule lock is taken, so a chunk held at the gate does not keep others
    // from booking.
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
    std::chrono::steady_clock::time_point end;
    std::uint64_t timeline = 0;
    {
      const auto guard = std::move(*held);
      // Worked out again under the lock, since set_rate may have stored a new limit while this
      // chunk waited for it.
      const auto rate = effective_rate(limiter->rate(), cap);
      if (!rate) {
        limiter->next_free_ = t0;
        co_return;
      }
      // At 1,000,000 bytes per second, three chunks of 500,000 asked for at 0 s on a free schedule
      // start at 0, 0.5 and 1 s and leave next_free_ at 1.5 s. A fourth asked for at 3 s starts at
      // 3 s.
      start = std::max(t0, limiter->next_free_);
      const double seconds = static_cast<double>(bytes) / static_cast<double>(*rate);
      end = start +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
      limiter->next_free_ = end;
      timeline = limiter->timeline_;
    }
    if (start <= t0) co_return;

    // The clock sleeps in whole milliseconds; rounding up keeps a slot from
    // beginning early.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(start - t0);
    std::size_t ended = 0;
    try {
      if (gate_woken) {
        auto race = tlvn::race(tlvn::race(limiter->clock_->sleep(wait), rate_woken.wait()), gate_woken->wait());
        ended = (co_await std::move(race)).index();
      } else {
        auto race = tlvn::race(limiter->clock_->sleep(wait), rate_woken.wait());
        ended = (co_await std::move(race)).index();
      }
    } catch (...) {
      // Cancelled before its slot began: the chunk never moves, so the slot
      // goes back while it is still the last one booked.
      if (const auto guard = try_acquire_model_target_lock(limiter->lock_);
          guard && limiter->timeline_ == timeline && limiter->next_free_ == end) {
        // A handler cannot co_await, so the lock is only tried; if it is busy, the slot stays
        // booked. With slots 1-2 s and 2-3 s booked, cancelling the second moves next_free_ from 3
        // back to 2, while cancelling the first changes nothing.
        limiter->next_free_ = start;
      }
      throw;
    }
    if (ended == 0) co_return;

    // Woken: the slot was booked under the old terms. The first sleeper to
    // wake after a gate change restarts the timeline (a new limit already
    // did); every sleeper then books again.
    auto again = acquire_model_target_lock_async(limiter->lock_);
    auto relocked = co_await std::move(again);
    if (!relocked) co_return;
    const auto guard = std::move(*relocked);
    // A later sleeper finds the number already raised and leaves next_free_ alone; resetting it
    // again would wipe out slots booked since the restart.
    if (limiter->timeline_ == timeline) {
      ++limiter->timeline_;
      limiter->next_free_ = limiter->clock_->steady_now();
    }
  }
}

// The rate is stored before the lock is taken, so a booking made after the restart sees it.
// Sleepers are notified last, when the new timeline number is in place. If the lock is not
// obtained, the new rate still stands and the notice still goes out.
asio::awaitable<void> set_rate(std::shared_ptr<BandwidthLimiter> limiter, std::optional<std::uint64_t> rate) {
  limiter->rate_.store(rate.value_or(0));
  const auto now = limiter->clock_->steady_now();
  auto acquire = acquire_model_target_lock_async(limiter->lock_);
  auto held = co_await std::move(acquire);
  if (held) {
    limiter->next_free_ = now;
    ++limiter->timeline_;
  }
  limiter->rate_changed_.notify_all();
}

}  // namespace tlvn::transfer
