// The peer file route's byte ranges, session list and pacing, the waits on
// the time seam.
#include "transfer/serve/peer_file_rules.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/command_state.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/fake_clock.hpp"
#include "fake_clock/manual_clock.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct RangeCase {
  // Nothing here stands for a request without a range header, which asks for the whole file; an
  // empty file is then a valid answer of zero bytes.
  std::optional<std::string> header;
  std::uint64_t size;
  // The fields are first byte, length and whether a range was asked for, so "bytes=90-200" of 100
  // bytes is cut at the end to {90, 10, true}.
  std::optional<ByteRange> want;  // nothing: InvalidByteRange
};

TEST(PeerByteRange, OneRangeOrRefusalCarryingTheSize) {
  // A suffix longer than the file gives the whole file but still counts as a range: "bytes=-500"
  // of 100 is {0, 100, true}. A plus sign before a number is accepted, a space is not.
  // 18446744073709551616 is one more than 64 bits hold and must be refused, not wrapped to 0. An
  // empty file has no byte to give, so each range asked of it is refused.
  const std::vector<RangeCase> cases{
      {std::nullopt, 100, ByteRange{0, 100, false}},
      {std::nullopt, 0, ByteRange{0, 0, false}},
      {"bytes=0-0", 100, ByteRange{0, 1, true}},
      {"bytes=90-200", 100, ByteRange{90, 10, true}},
      {"bytes=-10", 100, ByteRange{90, 10, true}},
      {"bytes=-500", 100, ByteRange{0, 100, true}},
      {"bytes=10-", 100, ByteRange{10, 90, true}},
      {"bytes=+5-+6", 100, ByteRange{5, 2, true}},
      {"bytes=99-99", 100, ByteRange{99, 1, true}},
      {"bytes=-0", 100, std::nullopt},
      {"bytes=100-", 100, std::nullopt},
      {"bytes=5-2", 100, std::nullopt},
      {"bytes=0-1,3-4", 100, std::nullopt},
      {"bytes= 0-1", 100, std::nullopt},
      {"bytes=0 -1", 100, std::nullopt},
      {"bytes=x-1", 100, std::nullopt},
      {"bytes=18446744073709551616-", 100, std::nullopt},
      {"bytes=5", 100, std::nullopt},
      {"items=0-1", 100, std::nullopt},
      {"bytes=0-0", 0, std::nullopt},
      {"bytes=-1", 0, std::nullopt},
      {"bytes=0-", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_byte_range(c.header, c.size);
    const auto name = c.header.value_or("(none)") + " of " + std::to_string(c.size);
    // The ASSERT in either branch leaves the test at once, since reading the value or the error of
    // the wrong outcome would be undefined.
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << name;
      EXPECT_EQ(*got, *c.want) << name;
    } else {
      ASSERT_FALSE(got.has_value()) << name;
      EXPECT_EQ(got.error(), gateway::GatewayError::invalid_byte_range(c.size)) << name;
      EXPECT_EQ(got.error().extra_header()->second, "bytes */" + std::to_string(c.size)) << name;
    }
  }
}

// The listener's context, with the inference traffic gate of its own test's command state.
std::shared_ptr<PeerServeContext> make_context(
    ClockPtr clock, std::shared_ptr<engine::InferenceTrafficGate> gate = std::make_shared<engine::InferenceTrafficGate>()) {
  auto context = std::make_shared<PeerServeContext>("/nonexistent/manifest.json",
                                                    std::make_shared<gateway::TextHolder>("k"),
                                                    std::make_shared<gateway::TextHolder>("n"), std::move(clock));
  // Set to the caller's own gate, so a cap the test applies to it reaches the pacing. The default
  // argument is evaluated anew at each call, so contexts made without a gate share none.
  context->traffic_gate = std::move(gate);
  return context;
}

// Only the destination varies, so two grants for the same one are equal in every field and join
// one session.
TransferGrant grant_for(std::string dest) { return {"n", std::move(dest), "models", "org/m", "rev", 1}; }

TEST(PeerSessions, OneSessionPerGrantFieldsUpToTheLimitZeroCountingAsOne) {
  for (const std::uint32_t limit : {0u, 1u}) {
    auto context = make_context(std::make_shared<testing::FakeClock>(0));
    auto first = acquire_peer_session(context, grant_for("a"), limit);
    auto joined = acquire_peer_session(context, grant_for("a"), limit);
    ASSERT_TRUE(first && joined) << limit;
    auto other = acquire_peer_session(context, grant_for("b"), limit);
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error(), gateway::GatewayError::peer_session_busy());
    EXPECT_EQ(other.error().extra_header()->second, "1");
    *first = PeerSessionGuard();
    // Overwriting a guard with an empty one gives up its hold. The session for "a" still has the
    // joined guard, so it keeps the only place.
    EXPECT_FALSE(acquire_peer_session(context, grant_for("b"), limit).has_value()) << "one response still runs";
    *joined = PeerSessionGuard();
    // The last guard takes the entry out of the map, which is what makes room for "b".
    EXPECT_TRUE(context->sessions.empty());
    EXPECT_TRUE(acquire_peer_session(context, grant_for("b"), limit).has_value());
  }
  auto context = make_context(std::make_shared<testing::FakeClock>(0));
  auto other_revision = grant_for("a");
  // The destination stays "a"; the missing revision alone makes this a second session. Both guards
  // must live until the size is read.
  other_revision.revision = std::nullopt;
  auto a = acquire_peer_session(context, grant_for("a"), 2);
  auto b = acquire_peer_session(context, other_revision, 2);
  EXPECT_TRUE(a && b);
  EXPECT_EQ(context->sessions.size(), 2u);
}

asio::awaitable<void> paced_chunk(std::shared_ptr<PeerServeContext> context, std::uint32_t mibps,
                                  std::vector<std::int64_t>* left) {
  co_await pace_peer_chunk(context, 1048576, mibps);
  // The subtracted value is the start time the helpers below give their clock, so the times count
  // from 0.
  left->push_back(context->clock->unix_millis() - 1'700'000'000'000);
}

// Starts `chunks` paced 1 MiB chunks at one moment and lets the virtual time
// pass in 100 ms steps; returns the times (ms) at which each chunk left.
std::vector<std::int64_t> leave_times(
    std::uint32_t mibps, std::size_t chunks,
    std::shared_ptr<engine::InferenceTrafficGate> gate = std::make_shared<engine::InferenceTrafficGate>()) {
  auto clock = std::make_shared<testing::ManualClock>(1'700'000'000'000);
  std::vector<std::int64_t> left;
  {
    asio::io_context io;
    auto context = make_context(clock, std::move(gate));
    for (std::size_t i = 0; i < chunks; ++i) asio::co_spawn(io, paced_chunk(context, mibps, &left), asio::detached);
    // Runs each chunk up to its wait before any time passes; one that need not wait is recorded at
    // 0 here.
    io.poll();
    // The bound is 10 virtual seconds: a chunk that never leaves makes the result too short
    // instead of hanging the test.
    for (int step = 0; step < 100 && left.size() < chunks; ++step) {
      clock->advance(100ms);
      // A context that ran out of work is stopped, and poll would then do nothing until it is
      // restarted.
      io.restart();
      io.poll();
    }
  }
  return left;
}

TEST(PeerPacing, ChunksQueueOneSecondApartAtOneMiBPerSecond) {
  EXPECT_EQ(leave_times(1, 2), (std::vector<std::int64_t>{1000, 2000}));
  EXPECT_EQ(leave_times(0, 2), (std::vector<std::int64_t>{0, 0})) << "no rate, no wait";
}

// One response's chunks one after another, each asked for `gap` after the
// previous one left (the time spent preparing and sending it); the times
// (ms) at which they left.
std::vector<std::int64_t> stream_leave_times(std::uint32_t mibps, std::size_t chunks, std::chrono::milliseconds gap) {
  auto clock = std::make_shared<testing::ManualClock>(1'700'000'000'000);
  std::vector<std::int64_t> left;
  {
    asio::io_context io;
    auto context = make_context(clock);
    // The coroutine reaches its captures through this lambda object, so it has to be a named local
    // that outlives the polls, not a temporary.
    auto stream = [&]() -> asio::awaitable<void> {
      for (std::size_t i = 0; i < chunks; ++i) {
        co_await pace_peer_chunk(context, 1048576, mibps);
        left.push_back(clock->unix_millis() - 1'700'000'000'000);
        // No pause follows the last chunk, so the coroutine ends once all times are recorded.
        if (i + 1 < chunks) co_await clock->sleep(gap);
      }
    };
    asio::co_spawn(io, stream(), asio::detached);
    io.poll();
    for (int step = 0; step < 1000 && left.size() < chunks; ++step) {
      clock->advance(10ms);
      io.restart();
      io.poll();
    }
  }
  return left;
}

TEST(PeerPacing, TimeSpentBetweenChunksDoesNotSlowAStreamBelowTheRate) {
  // The second chunk is asked for at 1100 but leaves at 2000, not 2100: its slot runs on from the
  // previous departure.
  EXPECT_EQ(stream_leave_times(1, 4, 100ms), (std::vector<std::int64_t>{1000, 2000, 3000, 4000}));
  // A longer pause is not banked: the next chunk takes its whole slot.
  EXPECT_EQ(stream_leave_times(1, 3, 2500ms), (std::vector<std::int64_t>{1000, 4500, 8000}));
}

TEST(PeerPacing, ATrafficCapBelowTheRateWins) {
  CommandState state;
  const auto gate = state.shared_part<engine::InferenceTrafficGate>();
  // Half a MiB per second makes a 1 MiB chunk take 2000 ms. The gate keeps this cap for both calls
  // below, while each call starts with a new clock and context and so an empty queue.
  gate->apply_inference_pressure(true, "throttled", 524288);
  EXPECT_EQ(leave_times(1, 2, gate), (std::vector<std::int64_t>{2000, 4000}));
  EXPECT_EQ(leave_times(0, 1, gate), (std::vector<std::int64_t>{2000})) << "the cap alone";
  gate->apply_inference_pressure(true, "throttled", 4 * 1048576);
  EXPECT_EQ(leave_times(1, 1, gate), (std::vector<std::int64_t>{1000})) << "a cap above the rate";
}

}  // namespace
}  // namespace tlvn::transfer
