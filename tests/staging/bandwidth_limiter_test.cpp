// The bandwidth limiter on a hand-moved clock.
#include "staging/bandwidth_limiter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/manual_link_clock.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One context on the test thread; time moves only through advance().
struct Bench {
  asio::io_context io;
  std::shared_ptr<tlvn::testing::ManualLinkClock> clock = std::make_shared<tlvn::testing::ManualLinkClock>();
  std::int64_t start = clock->unix_millis();
  std::vector<std::int64_t> done;  // ms after start at which each acquisition returned

  std::shared_ptr<BandwidthLimiter> limiter(std::optional<std::uint64_t> rate,
                                            std::optional<std::uint64_t> cap = std::nullopt) {
    TrafficCapWait gate = [cap]() -> asio::awaitable<std::optional<std::uint64_t>> { co_return cap; };
    return new_bandwidth_limiter(rate, clock, std::move(gate));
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

TEST(BandwidthLimiter, ANewRateStartsFromNowAndKeepsSlotsAlreadyGiven) {
  Bench b;
  auto l = b.limiter(1'000'000);
  b.acquire(l, 1'000'000);  // 0
  b.acquire(l, 1'000'000);  // 1 s
  b.acquire(l, 1'000'000);  // 2 s
  b.change_rate(l, 500'000);
  b.acquire(l, 1'000'000);  // from now: at once
  b.acquire(l, 1'000'000);  // two seconds at the new rate
  for (int i = 0; i < 30; ++i) b.advance(100ms);
  std::sort(b.done.begin(), b.done.end());
  EXPECT_EQ(b.done, (std::vector<std::int64_t>{0, 0, 1000, 2000, 2000}));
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

TEST(BandwidthLimiter, AThrottledInferenceGateCapsTheRate) {
  Bench b;
  engine::apply_inference_pressure(true, "throttled", 500'000);
  auto l = new_bandwidth_limiter(std::nullopt, b.clock);
  b.acquire(l, 1'000'000);
  b.acquire(l, 1'000'000);
  b.advance(1999ms);
  EXPECT_EQ(b.done.size(), 1u);
  b.advance(1ms);
  EXPECT_EQ(b.done.size(), 2u);
  engine::apply_inference_pressure(false, "strict", std::nullopt);
}

}  // namespace
}  // namespace tlvn::staging
