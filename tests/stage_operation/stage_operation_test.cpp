// Stage operations: permits, cancellation, the registry and the guard.
#include "stage_operation/stage_operation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::staging {
namespace {

namespace asio = boost::asio;
using tlvn::testing::eventually;

// Follows a stage operation from its registration through permits and cancellation to Finished or
// Abandoned, and checks the connection limit by itself. Tests take the registry out of a
// CommandState, insert an operation, hold permits from check_transfer_cancelled and then watch
// state() and registry.find(). After a cancellation the operation stays Running and registered
// until the last permit is back. Coroutines mostly run on a RunningContext's thread, so results
// cross over in atomics and are awaited with eventually; fixed 50 ms sleeps appear only where
// something must not happen.
std::shared_ptr<StageOperation> new_operation(const std::string& repo = "org/model") {
  return StageOperation::create({repo, TargetStorage::Primary}, transfer::new_bandwidth_limiter(std::nullopt), 0);
}

// Runs the context on a thread of its own until the test ends.
struct RunningContext {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  // Declared last because the thread enters run() as soon as it is built and needs both the
  // context and the work guard, which keeps run() from returning while idle.
  std::thread thread{[this] { io.run(); }};
  ~RunningContext() {
    work.reset();
    // Resetting the guard alone would leave run() waiting for pending timers or waiters; stop()
    // makes it return whatever is outstanding, so the join below can finish.
    io.stop();
    thread.join();
  }
};

TEST(StageOperations, CancelWithTwoPermitsHeldFinishesOnlyAfterBothAreGivenBack) {
  const auto state = std::make_shared<CommandState>();  // the worker process's
  auto& registry = state->part<StageOperationRegistry>();
  RunningContext rt;
  const std::string id = "op-two-permits";
  auto op = new_operation();
  ASSERT_TRUE(*registry.insert(id, op));
  auto first = check_transfer_cancelled(op);
  auto second = check_transfer_cancelled(op);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(op->active_work(), 2u);
  EXPECT_EQ(op->connections->limit(), kDefaultMaxConnections);

  // Cancelling refuses new permits but takes none back: the two already given still count as
  // active work.
  mark_stage_operation_cancelled(*op);
  auto later = check_transfer_cancelled(op);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), "Model transfer cancelled by the operator");
  EXPECT_EQ(op->active_work(), 2u);

  std::atomic<bool> cleaned{false};
  asio::co_spawn(rt.io, stage_operation_cleanup_task(state, id, op), [&](std::exception_ptr) { cleaned = true; });
  // Gives the cleanup time to finish too early, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(op->state(), StageOperationState::Running);
  EXPECT_TRUE(op->cancelled());

  release_counted_slot(*first);
  release_counted_slot(*first);  // a second give-back of the same permit does nothing
  EXPECT_EQ(op->active_work(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(op->state(), StageOperationState::Running);
  EXPECT_EQ(registry.find(id), op);

  // Overwriting the expected value destroys the permit in it, which gives the slot back without an
  // explicit release.
  second = std::unexpected(std::string("dropped"));  // the permit goes with its holder
  // The flag is set after the cleanup coroutine has ended, so the state and the registry can be
  // read without further polling.
  ASSERT_TRUE(eventually([&] { return cleaned.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(op->state(), StageOperationState::Finished);
  EXPECT_EQ(registry.find(id), nullptr);
}

TEST(StageOperations, CancellingTwiceIsCancellingOnceAndWakesEveryWaiter) {
  RunningContext rt;
  auto op = new_operation();
  // The held permit keeps the operation from finishing, so the checks below see a cancellation
  // that wakes waiters but leaves the state Running.
  auto held = check_transfer_cancelled(op);
  ASSERT_TRUE(held);
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(rt.io, wait_stage_operation_cancelled(op), [&](std::exception_ptr) { ++woken; });
  // All three must be parked before the cancellation; one that started later would find it already
  // set and return at once, without testing the wake-up.
  ASSERT_TRUE(eventually([&] { return op->cancel_signal.waiting() == 3; }, std::chrono::seconds(10)));
  mark_stage_operation_cancelled(*op);
  mark_stage_operation_cancelled(*op);
  ASSERT_TRUE(eventually([&] { return woken == 3; }, std::chrono::seconds(10)));
  EXPECT_TRUE(op->cancelled());
  EXPECT_FALSE(op->accepting_work());
  EXPECT_EQ(op->active_work(), 1u);
  EXPECT_EQ(op->state(), StageOperationState::Running);
  // A waiter that comes after the cancellation returns at once.
  std::atomic<bool> late{false};
  asio::co_spawn(rt.io, wait_stage_operation_cancelled(op), [&](std::exception_ptr) { late = true; });
  EXPECT_TRUE(eventually([&] { return late.load(); }, std::chrono::seconds(10)));
}

// Removal from the registry depends on the operation as well as the id. Finishing the second
// operation under the first one's id ends it and frees its target lock, but the first stays
// registered until it is finished itself.
TEST(StageOperations, FinishingAnIdHeldByAnotherOperationLeavesThatEntry) {
  const auto state = std::make_shared<CommandState>();  // the worker process's
  auto& registry = state->part<StageOperationRegistry>();
  const std::string id = "op-shared-id";
  auto registered = new_operation();
  auto other = new_operation("org/other");
  ASSERT_TRUE(*registry.insert(id, registered));
  // A taken id is reported as false and does not replace the entry.
  EXPECT_FALSE(*registry.insert(id, other));  // one entry per id
  const ModelTargetLockRegistry locks;
  auto lock = locks.lock({"org/other", ModelTargetKind::Primary});
  other->hold_target_lock(*try_acquire_model_target_lock(lock));
  finish_stage_operation(registry, id, other);
  EXPECT_EQ(registry.find(id), registered);
  EXPECT_EQ(other->state(), StageOperationState::Finished);
  EXPECT_FALSE(other->holds_target_lock());
  EXPECT_TRUE(try_acquire_model_target_lock(lock));  // the target lock was released
  finish_stage_operation(registry, id, registered);
  EXPECT_EQ(registry.find(id), nullptr);
}

// A staging run: registers, holds its guard and works until cancelled.
asio::awaitable<void> staging_run(CommandStatePtr state, std::string id, std::shared_ptr<StageOperation> op,
                                  std::atomic<bool>* started) {
  const auto executor = co_await asio::this_coro::executor;
  // The guard gets the executor so that it can start the cleanup if the run ends before finish()
  // is called.
  StageOperationGuard guard(std::move(state), id, op, executor);
  asio::steady_timer forever(executor, std::chrono::hours(1));
  *started = true;
  // A cancellation makes this wait throw, so finish() below is skipped and the guard's destructor
  // handles the operation.
  co_await forever.async_wait(asio::use_awaitable);
  guard.finish();
}

TEST(StageOperations, ACancelledStagingRunFinishesItsOperationOnceThePermitsDrain) {
  const auto state = std::make_shared<CommandState>();  // the worker process's
  auto& registry = state->part<StageOperationRegistry>();
  RunningContext rt;
  const std::string id = "op-cancelled-run";
  auto op = new_operation();
  ASSERT_TRUE(*registry.insert(id, op));
  auto permit = check_transfer_cancelled(op);
  ASSERT_TRUE(permit);
  asio::cancellation_signal cancel;
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  asio::co_spawn(rt.io, staging_run(state, id, op, &started),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr) { ended = true; }));
  ASSERT_TRUE(eventually([&] { return started.load(); }, std::chrono::seconds(10)));
  // A cancellation signal is not thread-safe, so it is emitted on the context's thread. The run
  // sets started and begins its wait without yielding in between, so the posted handler finds it
  // already waiting.
  asio::post(rt.io, [&] { cancel.emit(asio::cancellation_type::all); });
  ASSERT_TRUE(eventually([&] { return ended.load(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(op->cancelled());
  // The run has ended and its guard has cancelled the operation, but the permit is still out, so
  // the cleanup has to keep waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(op->state(), StageOperationState::Running);
  EXPECT_EQ(registry.find(id), op);

  permit = std::unexpected(std::string("done"));
  ASSERT_TRUE(eventually([&] { return op->state() == StageOperationState::Finished; }, std::chrono::seconds(10)));
  EXPECT_EQ(registry.find(id), nullptr);
}

TEST(StageOperations, AStagingRunDestroyedAfterTheContextStoppedIsAbandoned) {
  const auto state = std::make_shared<CommandState>();  // the worker process's
  auto& registry = state->part<StageOperationRegistry>();
  tlvn::testing::LogCapture logs(true);
  const std::string id = "op-abandoned";
  auto op =
      StageOperation::create({"org/kept", TargetStorage::Shared}, transfer::new_bandwidth_limiter(std::nullopt), 4);
  ASSERT_TRUE(*registry.insert(id, op));
  const ModelTargetLockRegistry locks;
  auto lock = locks.lock({"org/kept", ModelTargetKind::Shared});
  op->hold_target_lock(*try_acquire_model_target_lock(lock));
  {
    // No thread runs this context; the test steps it by hand until the run is waiting on its
    // timer.
    asio::io_context io;
    std::atomic<bool> started{false};
    asio::co_spawn(io, staging_run(state, id, op, &started), [](std::exception_ptr) {});
    while (!started) io.run_one();
    // With the context stopped and then destroyed, the guard has nowhere to run a cleanup, so it
    // marks the operation abandoned instead of finished.
    io.stop();
  }  // the run's frame is destroyed with the context, off any running loop
  EXPECT_EQ(op->state(), StageOperationState::Abandoned);
  EXPECT_TRUE(op->cancelled());
  // An abandoned operation keeps both its registry entry and its target lock, so the target cannot
  // be locked again, as the failed attempt below shows.
  EXPECT_EQ(registry.find(id), op);
  EXPECT_TRUE(op->holds_target_lock());
  EXPECT_FALSE(try_acquire_model_target_lock(lock));
  const auto records = logs.records("stage command dropped without a cleanup runtime; target retained");
  // One record only, at error level, naming the operation and the target that stays held.
  ASSERT_EQ(records.size(), 1u) << logs.all();
  const auto& fields = records[0]["fields"];
  EXPECT_EQ(fields["operation_id"], id);
  EXPECT_EQ(fields["repo_id"], "org/kept");
  EXPECT_EQ(fields["target_storage"], "shared");
  EXPECT_TRUE(fields["error"].is_string());
  EXPECT_EQ(records[0]["level"], "ERROR");
}

TEST(StageOperations, ConnectionSlotsWaitForAGiveBack) {
  RunningContext rt;
  ConnectionLimit limit(2);
  ASSERT_TRUE(limit.try_take());
  ASSERT_TRUE(limit.try_take());
  EXPECT_FALSE(limit.try_take());
  std::atomic<bool> got{false};
  // Both slots are taken, so the third taker has to wait on the limit's changed signal.
  asio::co_spawn(rt.io, limit.take(), [&](std::exception_ptr) { got = true; });
  ASSERT_TRUE(eventually([&] { return limit.changed.waiting() == 1; }, std::chrono::seconds(10)));
  EXPECT_FALSE(got);
  // Two slots are active, so giving back five stops at 0; the waiter then takes one, which is why
  // 1 is active at the end.
  limit.give_back(5);  // never below 0
  ASSERT_TRUE(eventually([&] { return got.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(limit.active(), 1u);
}

}  // namespace
}  // namespace tlvn::staging
