// Striped reads paced by the node's bandwidth limiter and held back by the
// inference traffic gate, against the scripted fault server on a hand-moved
// clock: time spent waiting for pacing is no stall, a stopped read leaves no
// acquire behind and no booked time for stripes it never sent, and a server
// too slow for any stripe still ends the read as stalled after 60 s.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#include <set>
#include <thread>

#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/manual_clock.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs_fault_server/nfs_fault_server.hpp"
#include "nfs_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"

namespace tlvn::nfs {
// Named, not anonymous: the test sources are compiled in unity batches.
namespace stripe_pacing_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NfsFaultServer;
using Reply = NfsFaultServer::Reply;
using Call = NfsFaultServer::Call;
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::string_view kStalled = "nfs origin: striped readers stalled";

// The limiter's acquisitions as the read makes them: how many began and how
// many ended, however they ended.
struct Acquisitions {
  std::atomic<int> begun{0};
  std::atomic<int> ended{0};
  [[nodiscard]] int pending() const { return begun.load() - ended.load(); }
};

asio::awaitable<void> counted_acquire(std::shared_ptr<transfer::BandwidthLimiter> limiter, std::uint64_t bytes,
                                      std::shared_ptr<Acquisitions> count) {
  ++count->begun;
  struct Ended {
    Acquisitions& count;
    ~Ended() { ++count.ended; }
  } ended{*count};
  auto acquiring = transfer::bandwidth_limiter_acquire(std::move(limiter), bytes);
  co_await std::move(acquiring);
}

// One striped read on the test's loop, and how it ended.
struct PacedRead {
  std::atomic<bool> done{false};
  std::optional<std::expected<void, std::string>> result;  // none: it ended by an exception
  asio::cancellation_signal cancel;
};

class StripePacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NfsFaultServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    // One READ per stripe, so the READs logged name the stripes asked for.
    server_->set_read_size(static_cast<std::uint32_t>(kMiB));
    loop_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // The origin file, `size` bytes, and the limiter's pacing as the striped
  // read takes it, counted in `acquisitions`.
  std::string add_file(std::uint64_t size) {
    content_ = offset_pattern(size);
    file_ = server_->add(server_->root(), "f", NfsFaultServer::kFile, content_);
    return content_;
  }
  NfsReadPacing pacing(const std::shared_ptr<transfer::BandwidthLimiter>& limiter) {
    return NfsReadPacing{
        [limiter] { return limiter->rate(); },
        [limiter, count = acquisitions_](std::uint64_t bytes) { return counted_acquire(limiter, bytes, count); }};
  }
  void start(PacedRead& read, std::uint64_t size, const std::shared_ptr<transfer::BandwidthLimiter>& limiter,
             const ClockPtr& clock, NfsReadProgress progress = nullptr) {
    asio::co_spawn(io_,
                   read_file_striped(local_ / "f", std::move(progress), 0, size, pacing(limiter), server_->origin(),
                                     server_->handle_of(file_), clock),
                   asio::bind_cancellation_slot(read.cancel.slot(),
                                                [&read](std::exception_ptr e, std::expected<void, std::string> r) {
                                                  if (!e) read.result.emplace(std::move(r));
                                                  read.done = true;
                                                }));
  }
  // The caller abandons the read, as a cancelled command does.
  void abandon(PacedRead& read) {
    asio::post(io_, [&read] { read.cancel.emit(asio::cancellation_type::terminal); });
  }
  // Every stripe below `stripes` has been asked for.
  bool asked_for_stripes_below(std::uint64_t stripes) const {
    std::set<std::uint64_t> asked;
    for (const auto& call : server_->calls_of("READ")) asked.insert(call.offset / kMiB);
    for (std::uint64_t stripe = 0; stripe < stripes; ++stripe) {
      if (!asked.contains(stripe)) return false;
    }
    return true;
  }
  // A fresh acquisition of 1 MiB on `limiter` waits exactly `expected` on the
  // clock: the time booked for what went before, nothing more.
  void expect_next_mib_waits(const std::shared_ptr<transfer::BandwidthLimiter>& limiter, testing::ManualClock& clock,
                             std::chrono::milliseconds expected) {
    auto fresh = std::make_shared<Acquisitions>();
    asio::co_spawn(io_, counted_acquire(limiter, kMiB, fresh), asio::detached);
    ASSERT_TRUE(testing::eventually([&] { return fresh->ended == 1 || clock.sleeping() > 0; }, 60s));
    if (expected == 0ms) {
      EXPECT_TRUE(testing::eventually([&] { return fresh->ended == 1; }, 60s)) << "a slot of its own, at once";
      EXPECT_EQ(clock.sleeping(), 0u);
      return;
    }
    ASSERT_EQ(fresh->ended, 0) << "its slot is " << expected.count() << " ms away";
    clock.advance(expected - 1ms);
    EXPECT_EQ(clock.sleeping(), 1u) << "its slot has not begun 1 ms before " << expected.count() << " ms";
    clock.advance(1ms);
    EXPECT_EQ(clock.sleeping(), 0u) << "its slot began after " << expected.count() << " ms";
    EXPECT_TRUE(testing::eventually([&] { return fresh->ended == 1; }, 60s));
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
  std::unique_ptr<NfsFaultServer> server_;
  testing::TempDir local_;
  std::string content_;
  std::uint64_t file_ = 0;
  std::shared_ptr<Acquisitions> acquisitions_ = std::make_shared<Acquisitions>();
};

TEST_F(StripePacingTest, AGateHeldForNinetySecondsHoldsTheReadBackWithoutEndingItAsStalled) {
  // Fewer than 33 stripes: one reader.
  const std::uint64_t size = 24 * kMiB;
  const auto content = add_file(size);
  auto clock = std::make_shared<testing::ManualClock>();
  auto gate = std::make_shared<engine::InferenceTrafficGate>();
  gate->relay_started();
  auto limiter = transfer::new_gated_bandwidth_limiter(std::nullopt, gate, clock);

  PacedRead read;
  start(read, size, limiter, clock);
  // The first stripe waits at the gate, the reader's second is asked for,
  // and the stall limit is counting.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return acquisitions_->pending() == 1 && gate->pressure().changed.waiting() == 2 &&
               server_->calls_of("READ").size() >= 2 && clock->sleeping() == 1;
      },
      60s));
  // The relay runs on for 90 s, past the stall limit.
  for (int step = 0; step < 3 && !read.done; ++step) {
    clock->advance(30s);
    ASSERT_TRUE(testing::eventually([&] { return read.done || clock->sleeping() == 1; }, 60s));
  }
  EXPECT_FALSE(read.done) << (read.result && !*read.result ? read.result->error() : std::string("ended"));
  gate->relay_finished();
  ASSERT_TRUE(testing::eventually([&] { return read.done.load(); }, 60s));
  ASSERT_TRUE(read.result);
  ASSERT_TRUE(*read.result) << read.result->error();
  EXPECT_TRUE(testing::read_text(local_ / "f") == content);
  EXPECT_EQ(acquisitions_->pending(), 0);
}

TEST_F(StripePacingTest, AStoppedReadLeavesNoAcquireBehindAndBooksNoTimeForStripesItNeverSent) {
  struct Case {
    const char* name;
    bool gate_held;                    // else the gate is open and the second stripe sleeps for its slot
    int acquisitions_begun;            // when the read is stopped
    std::chrono::milliseconds booked;  // the slots of the stripes that went, at 1 MiB/s
  };
  for (const Case& c : {Case{"held at the gate", true, 1, 0ms}, Case{"asleep for its slot", false, 2, 1000ms}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(local_ / "f");
    acquisitions_ = std::make_shared<Acquisitions>();
    const std::uint64_t size = 24 * kMiB;
    if (file_ == 0) add_file(size);
    auto clock = std::make_shared<testing::ManualClock>();
    auto gate = std::make_shared<engine::InferenceTrafficGate>();
    if (c.gate_held) gate->relay_started();
    auto limiter = transfer::new_gated_bandwidth_limiter(kMiB, gate, clock);

    PacedRead read;
    start(read, size, limiter, clock);
    ASSERT_TRUE(testing::eventually(
        [&] {
          if (acquisitions_->begun != c.acquisitions_begun || acquisitions_->pending() != 1) return false;
          // The stall limit's sleep, and the pacing's own wait.
          return c.gate_held ? gate->pressure().changed.waiting() == 2 && clock->sleeping() == 1
                             : clock->sleeping() == 2;
        },
        60s));
    abandon(read);
    ASSERT_TRUE(testing::eventually([&] { return read.done.load(); }, 60s));
    EXPECT_FALSE(read.result) << "an abandoned read ends with the caller's cancellation";
    EXPECT_EQ(acquisitions_->pending(), 0) << "the stopped read's acquire ended with it";
    EXPECT_EQ(gate->pressure().changed.waiting(), 0u);
    EXPECT_EQ(clock->sleeping(), 0u);

    if (c.gate_held) gate->relay_finished();
    expect_next_mib_waits(limiter, *clock, c.booked);
  }
}

TEST_F(StripePacingTest, ALowRateWithSeveralReadersPacesEveryStripeWithoutEndingTheReadAsStalled) {
  // 35 stripes: two in, 33 left, just enough for a second reader, and never
  // a third once a third stripe is in.
  const std::uint64_t stripes = 35;
  const std::uint64_t size = stripes * kMiB;
  const auto content = add_file(size);
  std::atomic<bool> holding{true};
  server_->set_script([&](const Call& call, std::size_t) {
    return call.procedure == "READ" && call.offset >= 2 * kMiB && holding ? Reply::hold() : Reply{};
  });
  auto clock = std::make_shared<testing::ManualClock>();
  auto gate = std::make_shared<engine::InferenceTrafficGate>();
  auto limiter = transfer::new_gated_bandwidth_limiter(std::nullopt, gate, clock);
  testing::LogCapture logs;

  // Once two stripes are in, a whole measurement window passes: the
  // coordinator adds a reader. Once four are in, a relay closes the gate.
  std::atomic<std::uint64_t> written{0};
  auto progress = [&](std::uint8_t, std::uint64_t bytes) {
    const auto now_written = written.fetch_add(bytes) + bytes;
    if (now_written == 2 * kMiB) clock->advance(400ms);
    if (now_written == 4 * kMiB) gate->relay_started();
  };
  PacedRead read;
  start(read, size, limiter, clock, progress);
  ASSERT_TRUE(testing::eventually(
      [&] {
        return logs.count("growing the fan-out") == 1 && server_->calls_of("FSINFO").size() == 2 &&
               asked_for_stripes_below(4);
      },
      60s))
      << logs.all();
  // The third and fourth stripes (and whatever else was held) go; the READs
  // asked for after them wait until the gate is closed.
  server_->release();
  ASSERT_TRUE(testing::eventually([&] { return written >= 4 * kMiB; }, 60s));
  holding = false;
  server_->release();
  // While the pen holder's next stripe waits at the gate, the other reader
  // reads every stripe left (with four in, the permits allow them all and
  // one more claim, which finds none left) and unmounts: no READ of its is
  // on its way once time moves.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return acquisitions_->pending() == 1 && gate->pressure().changed.waiting() == 2 &&
               server_->calls_of("UMNT").size() == 1;
      },
      60s));
  // The relay goes on under a throttled floor of 400 KiB/s: 2.56 s a slot,
  // each stripe's behind the one before. The first is free.
  const std::uint64_t paced_slots = stripes - written / kMiB - 1;
  gate->apply_inference_pressure(true, "throttled", 400 * 1024);
  std::chrono::milliseconds advanced{0};
  while (!read.done) {
    // Moved only while a stripe sleeps for its slot (besides the stall
    // limit's sleep).
    ASSERT_TRUE(testing::eventually(
        [&] { return read.done || (acquisitions_->pending() == 1 && clock->sleeping() >= 2); }, 60s));
    if (read.done) break;
    clock->advance(1s);
    advanced += 1s;
  }
  ASSERT_TRUE(read.result);
  ASSERT_TRUE(*read.result) << read.result->error() << " after " << advanced.count() << " ms";
  EXPECT_GE(paced_slots, 28u);
  EXPECT_GE(advanced, std::chrono::milliseconds(paced_slots * 2560));
  EXPECT_TRUE(testing::read_text(local_ / "f") == content);
  EXPECT_EQ(server_->calls_of("MNT").size(), 2u) << "two readers";
  EXPECT_EQ(acquisitions_->pending(), 0);
}

TEST_F(StripePacingTest, AServerTooSlowForAnyStripeStillEndsTheReadAsStalledAfter60Seconds) {
  // Eight READs a stripe, each answered 15 s after it was asked: within the
  // READ's own 20 s, but no stripe is whole within the stall limit.
  server_->set_read_size(128 * 1024);
  const std::uint64_t size = 24 * kMiB;
  add_file(size);
  server_->set_script([](const Call& call, std::size_t) { return call.procedure == "READ" ? Reply::hold() : Reply{}; });
  auto clock = std::make_shared<testing::ManualClock>();
  auto gate = std::make_shared<engine::InferenceTrafficGate>();
  auto limiter = transfer::new_gated_bandwidth_limiter(std::nullopt, gate, clock);

  PacedRead read;
  start(read, size, limiter, clock);
  for (std::size_t round = 1; round <= 4; ++round) {
    // Both stripes' next READs are held, the ones before them answered.
    ASSERT_TRUE(testing::eventually(
        [&] { return read.done || (server_->calls_of("READ").size() == 2 * round && server_->held() == 2); }, 60s));
    ASSERT_FALSE(read.done) << "ended after " << (round - 1) * 15 << " s";
    if (round < 4) {
      clock->advance(15s);
      server_->release();
    }
  }
  // 45 s have passed, and its READs are held: only the stall limit can end
  // the read now, and at 60 s to the millisecond.
  clock->advance(14999ms);
  EXPECT_EQ(clock->sleeping(), 1u) << "the stall limit's sleep, not yet due";
  clock->advance(1ms);
  EXPECT_EQ(clock->sleeping(), 0u);
  ASSERT_TRUE(testing::eventually([&] { return read.done.load(); }, 60s));
  server_->release();
  ASSERT_TRUE(read.result);
  ASSERT_FALSE(*read.result);
  EXPECT_EQ(read.result->error(), kStalled);
  EXPECT_EQ(fs::file_size(local_ / "f"), 0u);
  EXPECT_EQ(acquisitions_->begun, 0);
}

}  // namespace stripe_pacing_test
}  // namespace tlvn::nfs
