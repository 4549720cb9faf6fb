#pragma once
// A latest-value channel between tasks on any threads: one value and a
// version; writing replaces the value and wakes every waiting reader. Readers
// never see values replaced before they looked. Once closed (the writing side
// is gone), waits fail.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/use_tuple.hpp"

namespace tlvn::link {

template <class T>
class LatestValue {
 public:
  explicit LatestValue(T initial) : value_(std::move(initial)) {}

  // The current value and its version.
  [[nodiscard]] std::pair<T, std::uint64_t> read() const {
    std::lock_guard g(mutex_);
    return {value_, version_};
  }
  [[nodiscard]] std::uint64_t version() const {
    std::lock_guard g(mutex_);
    return version_;
  }

  void write(T value) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard g(mutex_);
      value_ = std::move(value);
      ++version_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  void close() {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard g(mutex_);
      closed_ = true;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->try_send(boost::system::error_code{});
  }

  // Waits until the version differs from `seen`; false once the channel is
  // closed (and the version did not move).
  boost::asio::awaitable<bool> changed(std::uint64_t seen) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto waiter = std::make_shared<Waiter>(ex, 1);
      {
        std::lock_guard g(mutex_);
        if (version_ != seen) co_return true;
        if (closed_) co_return false;
        waiters_.push_back(waiter);
      }
      auto [ec] = co_await waiter->async_receive(use_tuple);
      if (ec) {
        // A wait that lost a race (one per datagram in the responder) must
        // not stay behind until the next write: memory would grow with
        // whatever anyone on the LAN chooses to send.
        std::lock_guard g(mutex_);
        std::erase(waiters_, waiter);
        co_return false;
      }
    }
  }

  // Waits not yet woken by a write or close.
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard g(mutex_);
    return waiters_.size();
  }

 private:
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  mutable std::mutex mutex_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tlvn::link
