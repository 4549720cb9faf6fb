// The old process's operations on the handover store, the bounded wait on
// the record in virtual time, and the old side's ends driven through a
// record that the test moves as the replacement and the controller would.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/build_info.hpp"
#include "core/handover_flags.hpp"
#include "core/node_lock.hpp"
#include "handover/handover_store.hpp"
#include "handover/handover_wait.hpp"
#include "handover/old_side.hpp"
#include "handover/update_marker.hpp"
#include "handover_test_util.hpp"
#include "support/test_support.hpp"

namespace tlvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Virtual time: each sleep moves it and ends after one trip through the
// executor; a hook sees every sleep (the test's chance to move the record).
struct VirtualHandoverTime {
  // Shared by pointer, so the test can read the time and every clock made from this object moves
  // the same one.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  // Starts out empty, which means no hook. Because clocks hold the pointer, a hook assigned later
  // still takes effect.
  std::shared_ptr<std::function<void()>> on_sleep = std::make_shared<std::function<void()>>();
  class RecordClock final : public tlvn::Clock {
   public:
    RecordClock(std::shared_ptr<std::chrono::steady_clock::time_point> now, std::shared_ptr<std::function<void()>> hook)
        : now_(std::move(now)), hook_(std::move(hook)) {}
    // Wall time stays real; only the steady time is virtual, so only limits measured on steady
    // time can be reached by sleeping.
    [[nodiscard]] std::int64_t unix_millis() const override { return tlvn::real_clock()->unix_millis(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return *now_; }
    // The order matters: finish outstanding jobs, move the time, run the hook, then yield. The
    // hook thus sees the new time, and what it writes to the record is in place before the sleeper
    // looks again.
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
      {
        const auto executor = co_await asio::this_coro::executor;
        test::settle_blocking_jobs(executor);
      }
      *now_ += d;
      if (*hook_) (*hook_)();
      // Suspends once without any real delay, so that other work queued on the executor gets its
      // turn.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

   private:
    std::shared_ptr<std::chrono::steady_clock::time_point> now_;
    std::shared_ptr<std::function<void()>> hook_;
  };
  ClockPtr clock() const { return std::make_shared<RecordClock>(now, on_sleep); }
};

// Writes a record that names this process, with its real start ticks, as the old worker, and
// returns the matching context. The state is set directly, without a transition, so a test can
// begin anywhere in the handover. The write is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value.
HandoverOldContext own_context(const fs::path& dir, HandoverState state) {
  auto record = test::prepared_record(::getpid(), *current_process_identity());
  record.state = state;
  EXPECT_TRUE(write_handover_record(dir / kRecordFileName, record));
  return handover_old_context(dir, record);
}

TEST(HandoverOldStore, OperatorAbortOverridesEveryTargetButResume) {
  TempDir dir;
  auto ctx = own_context(dir.path(), HandoverState::AbortRequested);
  // Kept as raw text, so that even a rewrite with equal meaning but different bytes would show.
  const auto before = testing::read_text(dir / kRecordFileName);
  auto drained = advance_handover_as_old(ctx, HandoverState::Draining, 3);
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().display(), "worker handover was aborted by the operator");
  EXPECT_EQ(testing::read_text(dir / kRecordFileName), before) << "the file is unchanged";

  // Resuming is the one step left open to the old worker after an abort request, and it must
  // really reach the file.
  ASSERT_TRUE(advance_handover_as_old(ctx, HandoverState::OldResumed, 0));
  EXPECT_EQ(read_handover_record(dir / kRecordFileName)->state, HandoverState::OldResumed);
}

TEST(HandoverOldStore, DrainWritesTheStreamCountAndRefusesAnotherGeneration) {
  TempDir dir;
  auto ctx = own_context(dir.path(), HandoverState::DrainAuthorized);
  ASSERT_TRUE(advance_handover_as_old(ctx, HandoverState::Draining, 2));
  // Draining may follow itself, and each call replaces the stream count: 2 is written first, then
  // 1, and 1 is what the file holds.
  ASSERT_TRUE(advance_handover_as_old(ctx, HandoverState::Draining, 1));
  auto record = read_handover_record(dir / kRecordFileName);
  EXPECT_EQ(record->state, HandoverState::Draining);
  EXPECT_EQ(record->active_streams, 1u);

  auto foreign = ctx;
  // The generation still matches; a different token is enough to make the record foreign.
  foreign.record.token = std::string(64, 'f');
  auto refused = advance_handover_as_old(foreign, HandoverState::Committing, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "handover record no longer belongs to the old generation");
}

TEST(HandoverOldStore, RemovalOfAnotherGenerationKeepsItsFilesButLowersTheFlags) {
  TempDir dir;
  auto ctx = own_context(dir.path(), HandoverState::Claimed);
  testing::write_text(dir / kClaimFileName, "1\n");
  auto foreign = ctx;
  // Only the generation in the context changes, while the files on disk still belong to the
  // original one.
  foreign.record.generation = std::string(32, 'e');
  // These flags belong to the process rather than to a record, which is why they must drop even
  // when the files are left alone.
  set_handover_active(true);
  set_handover_link_parked(true);
  remove_aborted_handover(foreign);
  EXPECT_FALSE(handover_active());
  EXPECT_FALSE(handover_link_parked());
  EXPECT_TRUE(fs::exists(dir / kRecordFileName));
  EXPECT_TRUE(fs::exists(dir / kClaimFileName));

  // Raised again because the first removal lowered it; otherwise the next check would hold without
  // the second call doing anything.
  set_handover_active(true);
  // With the matching generation the record and the claim are both removed.
  remove_aborted_handover(ctx);
  EXPECT_FALSE(handover_active());
  EXPECT_FALSE(fs::exists(dir / kRecordFileName));
  EXPECT_FALSE(fs::exists(dir / kClaimFileName));
}

TEST(HandoverOldStore, BarrierFailuresCountOnlyInTheOldProcessOwnRecord) {
  TempDir dir;
  auto ctx = own_context(dir.path(), HandoverState::Committing);
  ASSERT_TRUE(record_systemd_barrier_failure(ctx));
  ASSERT_TRUE(record_systemd_barrier_failure(ctx));
  // Read back from the file: the second call adds to the count stored by the first, giving 2.
  EXPECT_EQ(read_handover_record(dir / kRecordFileName)->systemd_barrier_failures, 2u);
  auto other = ctx;
  other.record.generation = std::string(32, 'd');
  auto refused = record_systemd_barrier_failure(other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "cannot record a barrier failure for another handover");
}

TEST(HandoverOldStore, OnlyTheHolderOwnsTheNodeLock) {
  TempDir dir;
  const auto path = (dir / "node.lock").string();
  EXPECT_FALSE(owns_node_lock(path)) << "no file";
  {
    // The lock lives as long as this variable, so the end of the block releases it while the file
    // stays behind.
    auto held = acquire_node_lock(path);
    ASSERT_TRUE(held);
    EXPECT_TRUE(owns_node_lock(path));
  }
  // The file still names this process but nobody holds the flock.
  EXPECT_FALSE(owns_node_lock(path));

  // Another process holds it: the file names that one.
  test::LiveProcess other;
  // The sleeping process takes no flock of its own; what differs from the step before is the pid
  // that the file names.
  testing::write_text(path, std::to_string(other.pid()) + "\n");
  EXPECT_FALSE(owns_node_lock(path));
}

// Describes one wait as the old worker makes it before draining. The two phrases are the parts of
// the timeout message that say what was awaited and what to do next. The function at the end
// judges only the state; a change of generation is caught by the wait itself.
HandoverRecordWait drain_wait(const fs::path& path, const std::string& generation) {
  return {path,
          generation,
          "controller authorization to drain the old gateway",
          "keep both gateways active",
          kHandoverWaitSlice,
          kHandoverRecordPoll,
          [](HandoverState s) {
            if (s == HandoverState::DrainAuthorized) return HandoverWaitVerdict::done();
            if (s == HandoverState::AbortRequested) return HandoverWaitVerdict::fail(HandoverError::operator_aborted());
            // Any other state, ReplacementReady for one, keeps the wait going until its slice runs
            // out.
            return HandoverWaitVerdict::wait();
          }};
}

// Runs the wait to its end on the test's own thread. When run() returns, the coroutine has
// finished, so get() does not block and would rethrow an exception that escaped it. Sleep hooks
// run on this thread too, in between the polls.
HandoverResult<void> run_wait(HandoverRecordWait wait, const VirtualHandoverTime& time) {
  asio::io_context io;
  auto fut = asio::co_spawn(io, await_handover_record(std::move(wait), time.clock()), asio::use_future);
  io.run();
  return fut.get();
}

TEST(HandoverRecordWait, SliceEndsInATimeoutNamingTheLastState) {
  TempDir dir;
  auto ctx = own_context(dir.path(), HandoverState::ReplacementReady);
  VirtualHandoverTime time;
  // A copy of the time point, since the shared one moves with every sleep.
  const auto start = *time.now;
  // No hook is set, so the record stays at replacement_ready and only the deadline can end the
  // wait.
  auto waited = run_wait(drain_wait(ctx.record_path, ctx.record.generation), time);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind(), HandoverError::Kind::Timeout);
  EXPECT_EQ(waited.error().display(),
            "timed out after 300s waiting for controller authorization to drain the old gateway in handover "
            "generation " +
                ctx.record.generation + " (last state: replacement_ready); keep both gateways active");
  // Exact equality means that the sleeps add up to the 300 s slice; a last sleep longer than the
  // time left would show up as more.
  EXPECT_EQ(*time.now - start, 300s) << "polled up to the deadline, never past it";
}

TEST(HandoverRecordWait, EndsAtTheStateItWaitsForOrFailsOn) {
  struct Case {
    const char* name;
    std::function<void(HandoverRecord&)> change;
    std::string error;  // empty: success
  };
  // The third case leaves the state at ReplacementReady, for which the verdict is to wait, so its
  // failure can come only from the changed generation.
  const std::vector<Case> cases = {
      {"authorised", [](HandoverRecord& r) { r.state = HandoverState::DrainAuthorized; }, ""},
      {"aborted", [](HandoverRecord& r) { r.state = HandoverState::AbortRequested; },
       "worker handover was aborted by the operator"},
      {"taken over", [](HandoverRecord& r) { r.generation = std::string(32, '9'); },
       "handover record was replaced by another generation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto ctx = own_context(dir.path(), HandoverState::ReplacementReady);
    VirtualHandoverTime time;
    int sleeps = 0;
    *time.on_sleep = [&] {
      // The first three sleeps leave the record alone, so the wait has to keep polling an
      // unchanged state before the fourth one alters it.
      if (++sleeps != 4) return;
      auto record = *read_handover_record(ctx.record_path);
      // Applied straight to the stored record, without a transition check, in place of the other
      // party to the handover.
      c.change(record);
      ASSERT_TRUE(write_handover_record(ctx.record_path, record));
    };
    auto waited = run_wait(drain_wait(ctx.record_path, ctx.record.generation), time);
    if (c.error.empty()) {
      EXPECT_TRUE(waited) << waited.error().display();
    } else {
      ASSERT_FALSE(waited);
      EXPECT_EQ(waited.error().display(), c.error);
    }
    // The poll right after the fourth sleep must see the change and end the wait: a fifth sleep
    // would mean it was missed, fewer than four that the wait ended too early.
    EXPECT_EQ(sleeps, 4);
  }
}

}  // namespace
}  // namespace tlvn::handover
