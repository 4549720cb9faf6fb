// The bandwidth limiter on a hand-moved clock.
#include "transfer_rules/bandwidth_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/command_state.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/manual_clock.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One context on the test thread; time moves only through advance().
struct Bench {
  asio::io_context io;
  std::shared_ptr<tlvn::testing::ManualClock> clock = std::make_shared<tlvn::testing::ManualClock>();
  std::int64_t start = clock->unix_millis();
  std::vector<std::int64_t> done;  // ms after start at which each acquisition returned

  // The stand-in gate: its cap, and the signal its changes give.
  std::shared_ptr<std::optional<std::uint64_t>> cap = std::make_shared<std::optional<std::uint64_t>>();
  WakeAllSignal gate_changed;

  std::shared_ptr<BandwidthLimiter> limiter(std::optional<std::uint64_t> rate,
                                            std::optional<std::uint64_t> initial_cap = std::nullopt) {
    *cap = initial_cap;
    TrafficCapWait gate = [cap = cap]() -> asio::awaitable<std::optional<std::uint64_t>> { co_return *cap; };
    return new_bandwidth_limiter(rate, clock, std::move(gate), &gate_changed);
  }
  void change_cap(std::optional<std::uint64_t> to) {
    *cap = to;
    gate_changed.notify_all();
    settle();
  }
  void settle() {
    for (int i = 0; i < 20; ++i) {
      io.restart();
      io.poll();
    }
  }
  void acquire(const std::shared_ptr<BandwidthLimiter>& l, std::uint64_t bytes) {
    asio::co_spawn(
        io,
        [](std::shared_ptr<BandwidthLimiter> l, std::uint64_t bytes, Bench* b) -> asio::awaitable<void> {
          co_await bandwidth_limiter_acquire(l, bytes);
          b->done.push_back(b->clock->unix_millis() - b->start);
        }(l, bytes, this),
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
    settle();
  }
  void change_rate(const std::shared_ptr<BandwidthLimiter>& l, std::optional<std::uint64_t> rate) {
    asio::co_spawn(io, set_rate(l, rate), [](std::exception_ptr) {});
    settle();
  }
  void advance(std::chrono::milliseconds by) {
    clock->advance(by);
    settle();
  }
};

TEST(BandwidthLimiter, TenSimultaneousSecondsComeOneSecondApart) {
  Bench b;
  auto l = b.limiter(1'000'000);
  for (int i = 0; i < 10; ++i) b.acquire(l, 1'000'000);
  for (int s = 0; s < 10; ++s) b.advance(1000ms);
  EXPECT_EQ(b.done, (std::vector<std::int64_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000}));

  // After a pause longer than the outstanding slots, the next one is at once.
  b.advance(5000ms);
  const auto sleeps = b.clock->sleeps_begun();
  b.acquire(l, 1'000'000);
  EXPECT_EQ(b.done.back(), 15'000);
  EXPECT_EQ(b.clock->sleeps_begun(), sleeps);
}

TEST(BandwidthLimiter, TheSmallerOfRateAndTrafficCapWins) {
  struct Case {
    std::optional<std::uint64_t> rate;
    std::optional<std::uint64_t> cap;
    std::int64_t second_at_ms;  // when a second 1,000,000-byte chunk may go
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0},  // no limit at all
      {0, 500'000, 2000},               // the cap alone
      {2'000'000, 500'000, 2000},       // the cap is lower
      {2'000'000, 5'000'000, 500},      // the rate is lower
  };
  for (const auto& c : cases) {
    Bench b;
    auto l = b.limiter(c.rate, c.cap);
    b.acquire(l, 1'000'000);
    b.acquire(l, 1'000'000);
    for (int i = 0; i < 30; ++i) b.advance(100ms);
    ASSERT_EQ(b.done.size(), 2u);
    EXPECT_EQ(b.done[0], 0);
    EXPECT_EQ(b.done[1], c.second_at_ms) << (c.rate ? *c.rate : 0) << " / " << (c.cap ? *c.cap : 0);
    if (!c.rate && !c.cap) {
      EXPECT_EQ(b.clock->sleeps_begun(), 0u);
    }
  }
}

// Chunks asleep in their slots book again at the new rate, from now.
TEST(BandwidthLimiter, ANewRateReschedulesTheChunksStillWaitingFromNow) {
  Bench b;
  auto l = b.limiter(1'000'000);
  b.acquire(l, 1'000'000);  // 0
  b.acquire(l, 1'000'000);  // booked for 1 s
  b.acquire(l, 1'000'000);  // booked for 2 s
  b.change_rate(l, 500'000);
  b.acquire(l, 1'000'000);
  b.acquire(l, 1'000'000);
  for (int i = 0; i < 80; ++i) b.advance(100ms);
  EXPECT_EQ(b.done, (std::vector<std::int64_t>{0, 0, 2000, 4000, 6000}));
}

// Two dozen 1 MiB chunks at 1 KiB/s are booked hours ahead; a limit lifted,
// or a gate cap lifted, lets every one of them go at once.
TEST(BandwidthLimiter, ALiftedLimitOrGateCapFreesChunksBookedHoursAhead) {
  for (const bool by_gate : {false, true}) {
    Bench b;
    auto l = by_gate ? b.limiter(std::nullopt, 1024) : b.limiter(1024);
    for (int i = 0; i < 24; ++i) b.acquire(l, 1 << 20);
    b.advance(1000ms);
    ASSERT_EQ(b.done.size(), 1u) << by_gate;
    if (by_gate) {
      b.change_cap(std::nullopt);
    } else {
      b.change_rate(l, std::nullopt);
    }
    EXPECT_EQ(b.done.size(), 24u) << by_gate;
    EXPECT_EQ(b.done.back(), 1000) << by_gate;
    EXPECT_EQ(b.clock->sleeping(), 0u) << by_gate;
  }
}

// A gate cap raised from 1 KiB/s to 1 MB/s: the sleepers book again at the
// new cap, one second apart, from the moment of the change.
TEST(BandwidthLimiter, ARaisedGateCapReschedulesTheSleepers) {
  Bench b;
  auto l = b.limiter(std::nullopt, 1024);
  for (int i = 0; i < 3; ++i) b.acquire(l, 1'000'000);
  b.advance(500ms);
  b.change_cap(1'000'000);
  for (int i = 0; i < 30; ++i) b.advance(100ms);
  EXPECT_EQ(b.done, (std::vector<std::int64_t>{0, 500, 1500}));
}

TEST(BandwidthLimiter, ARateThatBecomesUnlimitedFreesACallerWaitingForTheSchedule) {
  Bench b;
  auto l = b.limiter(1'000'000);
  b.acquire(l, 3'000'000);  // the schedule is taken three seconds ahead
  auto held = try_acquire_model_target_lock(l->schedule_lock());
  ASSERT_TRUE(held);
  b.acquire(l, 1'000'000);  // waits for the schedule
  EXPECT_EQ(b.done.size(), 1u);
  b.change_rate(l, std::nullopt);
  held.reset();
  b.settle();
  ASSERT_EQ(b.done.size(), 2u);
  EXPECT_EQ(b.done[1], 0);
  EXPECT_EQ(b.clock->sleeps_begun(), 0u);
  // From the reset schedule, a limit again starts at the present.
  b.change_rate(l, 1'000'000);
  b.acquire(l, 1'000'000);
  EXPECT_EQ(b.done.size(), 3u);
}

// A chunk cancelled while it sleeps for its slot never moves: the slot goes
// back while it is the last one booked, and stays taken once a later chunk
// is booked behind it (that one keeps the time it was given).
TEST(BandwidthLimiter, AChunkCancelledBeforeItsSlotGivesTheSlotBackWhileNoneIsBookedBehindIt) {
  for (const bool booked_behind : {false, true}) {
    SCOPED_TRACE(booked_behind ? "a chunk booked behind it" : "the last one booked");
    Bench b;
    auto l = b.limiter(1'000'000);
    b.acquire(l, 1'000'000);
    asio::cancellation_signal cancel;
    bool cancelled = false;
    asio::co_spawn(
        b.io, bandwidth_limiter_acquire(l, 1'000'000),
        asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) { cancelled = e != nullptr; }));
    b.settle();  // its slot: 1 s to 2 s
    if (booked_behind) b.acquire(l, 1'000'000);
    cancel.emit(asio::cancellation_type::terminal);
    b.settle();
    EXPECT_TRUE(cancelled);
    b.acquire(l, 1'000'000);
    for (int i = 0; i < 40; ++i) b.advance(100ms);
    const std::vector<std::int64_t> expected =
        booked_behind ? std::vector<std::int64_t>{0, 2000, 3000} : std::vector<std::int64_t>{0, 1000};
    EXPECT_EQ(b.done, expected);
    EXPECT_EQ(b.clock->sleeping(), 0u);
  }
}

TEST(BandwidthLimiter, AThrottledInferenceGateCapsTheRate) {
  Bench b;
  CommandState state;
  const auto gate = state.shared_part<engine::InferenceTrafficGate>();
  gate->apply_inference_pressure(true, "throttled", 500'000);
  auto l = new_gated_bandwidth_limiter(std::nullopt, gate, b.clock);
  b.acquire(l, 1'000'000);
  b.acquire(l, 1'000'000);
  b.advance(1999ms);
  EXPECT_EQ(b.done.size(), 1u);
  b.advance(1ms);
  EXPECT_EQ(b.done.size(), 2u);
}

}  // namespace
}  // namespace tlvn::transfer
