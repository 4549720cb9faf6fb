// Model target locks: one lock per (kind, name), first come first served,
// cancellable waits, dead entries swept.
#include "core/model_target_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/wake_signal.hpp"

namespace tlvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs every handler that is ready, without waiting for more.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Starts one acquisition that records its order of success and keeps its guard
// until `release` is set; `cancel` aborts it while it waits.
struct Acquirer {
  Acquirer(asio::io_context& io, ModelTargetLock lock, std::vector<int>& order, int id) {
    auto task = [](ModelTargetLock lock, std::vector<int>* order, int id,
                   std::shared_ptr<std::optional<ModelTargetGuard>> out) -> asio::awaitable<bool> {
      auto wait = acquire_model_target_lock_async(std::move(lock));
      auto guard = co_await std::move(wait);
      if (!guard) co_return false;
      order->push_back(id);
      out->emplace(std::move(*guard));
      co_return true;
    };
    done = asio::co_spawn(io, task(std::move(lock), &order, id, held),
                          asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  }
  asio::cancellation_signal cancel;
  std::shared_ptr<std::optional<ModelTargetGuard>> held = std::make_shared<std::optional<ModelTargetGuard>>();
  std::future<bool> done;
};

TEST(ModelTargetLocks, OneLockPerTargetServedInOrder) {
  ModelTargetLockRegistry registry;
  auto a = registry.lock({"org/name", ModelTargetKind::Primary});
  auto b = registry.lock({"org/name", ModelTargetKind::Primary});
  auto shared = registry.lock({"org/name", ModelTargetKind::Shared});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, shared);
  // A name that spells another key's text cannot reach its lock.
  EXPECT_NE(registry.lock({std::string("primary\0org/name", 16), ModelTargetKind::Shared}), a);
  EXPECT_NE(registry.lock({"org/name", ModelTargetKind::Shared}), a);

  auto first = try_acquire_model_target_lock(a);
  ASSERT_TRUE(first);
  EXPECT_FALSE(try_acquire_model_target_lock(b));
  EXPECT_TRUE(try_acquire_model_target_lock(shared));  // independent, released at once

  asio::io_context io;
  std::vector<int> order;
  Acquirer w1(io, a, order, 1);
  Acquirer w2(io, b, order, 2);
  Acquirer w3(io, a, order, 3);
  settle(io);
  EXPECT_TRUE(order.empty());
  // The second waiter is cancelled: it leaves the queue without the lock.
  w2.cancel.emit(asio::cancellation_type::terminal);
  settle(io);
  ASSERT_EQ(w2.done.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(w2.done.get());

  first.reset();
  settle(io);
  EXPECT_EQ(order, std::vector<int>{1});
  w1.held->reset();
  settle(io);
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
  EXPECT_TRUE(w3.done.get());
  EXPECT_FALSE(try_acquire_model_target_lock(a));
  w3.held->reset();
  EXPECT_TRUE(try_acquire_model_target_lock(a));
}

TEST(ModelTargetLocks, DeadEntriesAreSweptAndTheLockMadeAnew) {
  ModelTargetLockRegistry registry;
  std::weak_ptr<ModelTargetMutex> old;
  {
    auto lock = registry.lock({"org/a", ModelTargetKind::Primary});
    old = lock;
    auto guard = try_acquire_model_target_lock(lock);
    EXPECT_EQ(registry.entry_count(), 1u);
  }
  EXPECT_TRUE(old.expired());
  EXPECT_EQ(registry.entry_count(), 1u);  // dead until the next call
  auto other = registry.lock({"org/b", ModelTargetKind::Primary});
  EXPECT_EQ(registry.entry_count(), 1u);
  auto again = registry.lock({"org/a", ModelTargetKind::Primary});
  EXPECT_TRUE(try_acquire_model_target_lock(again));
  EXPECT_EQ(model_target_kind_text(ModelTargetKind::Shared), "shared");
}

TEST(ModelTargetLocks, ManyTasksOnManyThreadsTakeTurns) {
  ModelTargetLockRegistry registry;
  auto lock = registry.lock({"org/busy", ModelTargetKind::Primary});
  asio::thread_pool pool(4);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 64; ++i) {
    auto task = [](ModelTargetLock lock, std::atomic<int>* inside,
                   std::atomic<int>* overlaps) -> asio::awaitable<void> {
      auto wait = acquire_model_target_lock_async(lock);
      auto guard = co_await std::move(wait);
      if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
      std::this_thread::sleep_for(100us);
      inside->fetch_sub(1);
    };
    done.push_back(asio::co_spawn(pool, task(lock, &inside, &overlaps), asio::use_future));
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_TRUE(try_acquire_model_target_lock(lock));
}

asio::awaitable<void> take_and_keep(ModelTargetLock lock) {
  auto wait = acquire_model_target_lock_async(std::move(lock));
  const auto guard = co_await std::move(wait);
}

// A waiter whose context is destroyed while it waits goes with the context:
// it neither keeps its place in the queue nor keeps a permit handed to it, so
// the lock is free once its holder lets go.
TEST(ModelTargetLocks, AWaiterWhoseContextGoesLeavesTheLockFree) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "handed the permit before its context went" : "still queued");
    const auto lock = new_unregistered_target_lock();
    auto held = try_acquire_model_target_lock(lock);
    ASSERT_TRUE(held);
    {
      asio::io_context io;
      asio::co_spawn(io, take_and_keep(lock), asio::detached);
      settle(io);
      ASSERT_EQ(model_target_lock_waiters(lock), 1u);
      // The permit reaches the waiter's bell, but the waiter never runs again.
      if (granted_first) held.reset();
    }
    EXPECT_EQ(model_target_lock_waiters(lock), 0u);
    held.reset();
    EXPECT_TRUE(try_acquire_model_target_lock(lock));
  }
}

asio::awaitable<void> wait_for(WakeSignal& signal) {
  auto wait = signal.wait();
  co_await std::move(wait);
}

// A release or a notification from another thread in the moment the waiter's
// context is destroyed: the teardown abandons the context's waiting channel
// operations without the channels' own locks, so a ring that reached the
// waiter's channel then took an operation that was gone. Waiters on other
// signals of the same context, whose operations the teardown abandons first,
// widen that moment.
TEST(ModelTargetLocks, ARingFromAnotherThreadAsTheWaitersContextGoesTouchesNothingOfIt) {
  for (const bool signal_rings : {false, true}) {
    SCOPED_TRACE(signal_rings ? "a wake-up signal notified" : "the lock handed on");
    std::vector<std::unique_ptr<WakeSignal>> others(200);
    for (auto& other : others) other = std::make_unique<WakeSignal>();
    for (int round = 0; round < 100; ++round) {
      const auto lock = new_unregistered_target_lock();
      auto held = try_acquire_model_target_lock(lock);
      ASSERT_TRUE(held);
      WakeSignal signal;
      auto io = std::make_unique<asio::io_context>();
      // The probed waiter's channel is the context's oldest: its operation is abandoned last.
      if (signal_rings)
        asio::co_spawn(*io, wait_for(signal), asio::detached);
      else
        asio::co_spawn(*io, take_and_keep(lock), asio::detached);
      for (const auto& other : others) asio::co_spawn(*io, wait_for(*other), asio::detached);
      settle(*io);
      std::latch both(2);
      std::thread teardown([&] {
        both.arrive_and_wait();
        io.reset();
      });
      both.arrive_and_wait();
      if (signal_rings)
        signal.notify();
      else
        held.reset();
      teardown.join();
      held.reset();
      EXPECT_TRUE(try_acquire_model_target_lock(lock));
    }
  }
}

}  // namespace
}  // namespace tlvn
