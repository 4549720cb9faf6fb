// A task aborted while it waits for a lock or a signal that outlives its
// context (the build lock of the process's cache inventory, a wake-up signal)
// goes with that context: when the context is destroyed before the abort
// reaches the waiter, nothing of the waiter stays behind in the lock or the
// signal, so destroying them afterwards, as the process's exit does, touches
// nothing of the gone context.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <memory>
#include <optional>

#include "cache/cache_inventory.hpp"
#include "core/wake_signal.hpp"
#include "link/commands/task_handle.hpp"

namespace tlvn::cache {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> take_build_lock(CacheInventoryState& state, std::optional<InventoryBuildLock>& held) {
  auto locking = state.lock_build();
  auto lock = co_await std::move(locking);
  held.emplace(std::move(lock));
}

asio::awaitable<void> build_once(CacheInventoryState& state) {
  auto locking = state.lock_build();
  const auto lock = co_await std::move(locking);
}

asio::awaitable<void> wait_for(WakeSignal& signal) {
  auto waiting = signal.wait();
  co_await std::move(waiting);
}

asio::awaitable<void> notify_then_wait(WakeSignal& signal) {
  signal.notify();
  auto waiting = signal.wait();
  co_await std::move(waiting);
}

void run_on_a_fresh_context(asio::awaitable<void> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  done.get();
}

TEST(AbortedWaiter, OfTheCacheInventoryBuildLockGoesWithItsContext) {
  // The process's state: it outlives every context.
  auto state = std::make_unique<CacheInventoryState>();
  std::optional<InventoryBuildLock> held;
  {
    asio::io_context io;
    asio::co_spawn(io, take_build_lock(*state, held), asio::detached);
    io.poll();
    ASSERT_TRUE(held.has_value());
    const auto waiter = link::TaskHandle::spawn(io.get_executor(), build_once(*state), "inventory build");
    io.poll();
    ASSERT_FALSE(waiter.finished());
    waiter.abort();
    // The context goes before the abort reaches the waiter.
  }
  // The process's exit: the state goes while the lock is still held.
  state.reset();
}

TEST(AbortedWaiter, OfAWakeSignalGoesWithItsContext) {
  auto signal = std::make_unique<WakeSignal>();
  {
    asio::io_context io;
    const auto waiter = link::TaskHandle::spawn(io.get_executor(), wait_for(*signal), "wake-up");
    io.poll();
    ASSERT_FALSE(waiter.finished());
    waiter.abort();
  }
  run_on_a_fresh_context(notify_then_wait(*signal));
  signal.reset();
}

}  // namespace
}  // namespace tlvn::cache
