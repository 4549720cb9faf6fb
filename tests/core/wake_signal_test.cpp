// A wake-up signal wakes every frame that waits on it when it is notified
// (one on this context, one on another), and keeps a notification that
// finds nobody waiting for the next wait.
#include "core/wake_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

namespace tlvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> wait_for(WakeSignal& signal) {
  auto wait = signal.wait();
  co_await std::move(wait);
}

void settle(asio::io_context& io) {
  for (int i = 0; i < 50; ++i) {
    io.restart();
    io.poll();
  }
}

bool ready(const std::future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

TEST(WakeSignal, ANotificationWakesEveryWaiterAndOneThatFindsNoneIsKept) {
  WakeSignal signal;
  asio::io_context here;
  asio::io_context there;
  auto first = asio::co_spawn(here, wait_for(signal), asio::use_future);
  auto second = asio::co_spawn(here, wait_for(signal), asio::use_future);
  auto third = asio::co_spawn(there, wait_for(signal), asio::use_future);
  settle(here);
  settle(there);
  EXPECT_FALSE(ready(first));
  EXPECT_FALSE(ready(second));
  EXPECT_FALSE(ready(third));

  signal.notify();
  settle(here);
  settle(there);
  ASSERT_TRUE(ready(first)) << "the first waiter was left waiting";
  ASSERT_TRUE(ready(second));
  ASSERT_TRUE(ready(third));
  first.get();
  second.get();
  third.get();

  // Taken by the waiters it woke: the next wait waits.
  auto after = asio::co_spawn(here, wait_for(signal), asio::use_future);
  settle(here);
  EXPECT_FALSE(ready(after));
  signal.notify();
  settle(here);
  ASSERT_TRUE(ready(after));
  after.get();

  // Kept for the next wait when nobody waits, once however often given.
  signal.notify();
  signal.notify();
  auto kept = asio::co_spawn(here, wait_for(signal), asio::use_future);
  settle(here);
  ASSERT_TRUE(ready(kept));
  kept.get();
  EXPECT_FALSE(signal.try_consume());
}

}  // namespace
}  // namespace tlvn
