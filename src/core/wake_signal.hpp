#pragma once
// A wake-up signal that keeps at most one pending notification: notify()
// wakes the waiter if there is one, otherwise leaves one notification that the
// next wait consumes at once; several notifications before a wait count as
// one. One waiter at a time; the wait supports cancellation, so it can be
// raced with `||` against other waits.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>

namespace tlvn {

class WakeSignal {
 public:
  // The executor only backs the channel; waiters resume on their own executor.
  WakeSignal();
  explicit WakeSignal(const boost::asio::any_io_executor& executor);
  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Thread-safe, never blocks.
  void notify();
  // Completes when a notification is (or already was) pending, and consumes it.
  [[nodiscard]] boost::asio::awaitable<void> wait();
  // Consumes a pending notification without waiting; true when there was one.
  [[nodiscard]] bool try_consume();

 private:
  // The flag is the notification; the channel only rings the bell. Asio 1.81
  // leaves a channel refusing try_send after a waiting receive is cancelled
  // (as the losing side of `||` is), so a cancelled wait resets the bell, and
  // the flag keeps a notification given in between.
  std::atomic<bool> pending_{false};
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace tlvn
