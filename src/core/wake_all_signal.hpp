#pragma once
// A wake-up that reaches every task waiting at the moment it is given, for
// state that many tasks watch at once. A waiter registers first, then
// re-checks the state it waits on, then waits on its registration: a
// notification given at any time after the registration completes that wait,
// even when it came before the wait began, so a change made between the
// re-check and the wait is never missed. A notification given before the
// registration is not kept (the re-check sees its change instead).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace tlvn {

class WakeAllSignal {
  using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Waiter {
    explicit Waiter(const boost::asio::any_io_executor& ex) : bell(ex, 1) {}
    Bell bell;
    bool listed = true;  // guarded by the signal's mutex
  };
  using WaiterList = std::list<std::shared_ptr<Waiter>>;

 public:
  // One waiter's place in the list; leaving the scope drops it. Not shared
  // between tasks.
  class Registration {
   public:
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&&) = delete;
    ~Registration();

    // Completes at the first notification since the registration (at once
    // when one was already given). Cancellation ends it with
    // operation_aborted, as any Asio wait.
    [[nodiscard]] boost::asio::awaitable<void> wait();

   private:
    friend class WakeAllSignal;
    Registration(WakeAllSignal* signal, std::shared_ptr<Waiter> waiter, WaiterList::iterator at)
        : signal_(signal), waiter_(std::move(waiter)), at_(at) {}
    WakeAllSignal* signal_;
    std::shared_ptr<Waiter> waiter_;
    WaiterList::iterator at_;
  };

  WakeAllSignal() = default;
  WakeAllSignal(const WakeAllSignal&) = delete;
  WakeAllSignal& operator=(const WakeAllSignal&) = delete;

  // The executor only backs the waiter's bell; the waiter resumes on its own.
  [[nodiscard]] Registration register_waiter(const boost::asio::any_io_executor& executor);
  // Thread-safe, never blocks on a waiter.
  void notify_all();
  // Registered waiters that no notification has reached yet.
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  WaiterList waiters_;
};

}  // namespace tlvn
