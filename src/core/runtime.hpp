#pragma once
// The process's async runtime: one io_context run by a pool of worker threads,
// plus a separate pool for blocking jobs (disk walks, hashing, NVML, child
// waits) so they never stall an I/O thread. Include only where tasks are made.
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tlvn {

namespace asio = boost::asio;

// Process-wide pool for blocking jobs, created on first use.
asio::thread_pool& blocking_pool();

namespace detail {

// A blocking job's caller, as seen from the execution context it waits on.
// The job may outlive that context (its loop torn down at an exit, a test's
// io_context going out of scope), and the pool thread must then touch nothing
// of the context: not its queue, not its outstanding work, not a strand. The
// context's shutdown and the job's end meet under one lock, and whichever
// comes first decides: the result is posted to the caller, or the caller is
// abandoned (its handler destroyed there, while the context still exists) and
// the result dropped on the pool.
class BlockingWait {
 public:
  virtual ~BlockingWait() = default;
  // Called by the context's shutdown.
  virtual void abandon() = 0;
  // Whether the context's shutdown has abandoned it.
  [[nodiscard]] virtual bool abandoned() = 0;
};

// Ties a wait to its caller's context; false when the context has already
// shut down.
bool track_blocking_wait(asio::execution_context& context, std::shared_ptr<BlockingWait> wait);
// Unties a finished wait; only while the context still exists.
void untrack_blocking_wait(asio::execution_context& context, const BlockingWait* wait);
// How many jobs callers on this context still wait for. A job's result is
// already posted to its caller when it stops counting, so a virtual clock
// that waits for zero before moving time never runs ahead of a slow job.
std::size_t blocking_waits_pending(asio::execution_context& context);

template <class Handler, class Value>
class PendingBlockingResult final : public BlockingWait {
 public:
  using Executor = asio::associated_executor_t<Handler>;

  explicit PendingBlockingResult(Handler handler)
      : executor_(asio::get_associated_executor(handler)),
        // The caller's loop keeps running (io_context::run does not return)
        // while the job is out.
        work_(std::in_place, *executor_),
        handler_(std::move(handler)) {}

  [[nodiscard]] asio::execution_context& context() const { return asio::query(*executor_, asio::execution::context); }

  // On the pool, once the job has ended.
  void complete(std::exception_ptr error, std::optional<Value> value) {
    std::lock_guard lock(mutex_);
    if (!handler_) return;  // the context is gone: nobody waits for the result
    asio::execution_context& ctx = context();
    asio::post(*executor_, asio::append(std::move(*handler_), std::move(error), std::move(value)));
    release();
    untrack_blocking_wait(ctx, this);
  }

  void abandon() override {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (handler_) handler.emplace(std::move(*handler_));
      release();
    }
    // Destroyed outside the lock: the caller's frames unwind through its
    // still-living context.
  }

  bool abandoned() override {
    std::lock_guard lock(mutex_);
    return !handler_;
  }

 private:
  // Everything that refers to the context goes while the context exists.
  void release() {
    handler_.reset();
    work_.reset();
    executor_.reset();
  }

  std::mutex mutex_;
  std::optional<Executor> executor_;
  std::optional<asio::executor_work_guard<Executor>> work_;
  std::optional<Handler> handler_;
};

}  // namespace detail

// Runs f on the blocking pool and resumes the caller on its own executor with
// f's result (an exception that f throws is rethrown in the caller). Pass a
// named function object, not a lambda written inside the co_await expression:
// g++ 12 destroys such temporaries twice (GCC PR 100611).
//
// f (and all it captured) is destroyed on the pool before the caller resumes,
// so nothing it holds outlives the caller's wait. The job cannot be stopped
// once running, so the caller's cancellation is not taken: an aborted caller
// stops at its next wait. When the caller's context is torn down while f runs,
// the caller's frames are destroyed with the context, f runs to its end and
// its result is dropped: an exit never waits for a long job.
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto start = [](auto handler, F job) {
    using Pending = detail::PendingBlockingResult<decltype(handler), Value>;
    auto pending = std::make_shared<Pending>(std::move(handler));
    if (!detail::track_blocking_wait(pending->context(), pending)) return;
    auto run = [pending = std::move(pending), job = std::optional<F>(std::move(job))]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          value.emplace();
        } else {
          value.emplace((*job)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      job.reset();
      pending->complete(std::move(error), std::move(value));
    };
    asio::post(blocking_pool(), std::move(run));
  };
  auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value>)>(
      std::move(start), asio::use_awaitable, std::move(f));
  auto value = co_await std::move(op);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The value of one job that runs on the blocking pool apart from any caller,
// for every coroutine that waits for it, on whatever execution context each
// runs (the single-flight status checks: one check, many commands). A waiter
// may be aborted: it stops waiting with operation_aborted and the job goes on.
// Each wait is tied to its caller's context as spawn_blocking's is: when that
// context is torn down first, the waiter goes with it there, and set() hands
// the value over (a post and the release of the waiter's hold on the loop)
// under the same lock as that teardown, so a job ending as a loop goes never
// touches what is left of the loop. Held in a std::shared_ptr.
template <class T>
class SharedBlockingResult : public std::enable_shared_from_this<SharedBlockingResult<T>> {
 public:
  // Once, from any thread: every waiter, and any later one at once, gets a copy.
  void set(T value) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      value_.emplace(std::move(value));
      waiters.swap(waiters_);
    }
    // The value never changes again: read without the lock.
    for (auto& w : waiters) w.deliver(nullptr, *value_);
  }

  // How many waiters wait for the value.
  [[nodiscard]] std::size_t waiters_listed() {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  [[nodiscard]] asio::awaitable<T> wait() {
    auto start = [self = this->shared_from_this()](auto handler) { self->start_wait(std::move(handler)); };
    auto op = asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<T>)>(
        std::move(start), asio::use_awaitable);
    auto value = co_await std::move(op);
    co_return std::move(*value);
  }

 private:
  struct Waiter {
    std::function<void(std::exception_ptr, std::optional<T>)> deliver;
    std::shared_ptr<detail::BlockingWait> wait;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    using Pending = detail::PendingBlockingResult<Handler, T>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto pending = std::make_shared<Pending>(std::move(handler));
    if (!detail::track_blocking_wait(pending->context(), pending)) return;
    std::optional<T> ready;
    {
      std::lock_guard lock(mutex_);
      if (value_) {
        ready = value_;
      } else {
        // Waiters whose loops went while they waited leave as the next one
        // comes: a hung job must not gather one entry per loop gone either.
        std::erase_if(waiters_, [](const Waiter& w) { return w.wait->abandoned(); });
        waiters_.push_back({[pending](std::exception_ptr error, std::optional<T> value) {
                              pending->complete(std::move(error), std::move(value));
                            },
                            pending});
      }
    }
    if (ready) {
      pending->complete(nullptr, std::move(ready));
      return;
    }
    if (!slot.is_connected()) return;
    // Runs on the waiter's own executor, where the abort is delivered.
    slot.assign([weak_self = this->weak_from_this(), weak = std::weak_ptr<Pending>(pending)](asio::cancellation_type) {
      auto waiting = weak.lock();
      if (!waiting) return;
      if (auto self = weak_self.lock()) self->forget(waiting.get());
      waiting->complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                        std::nullopt);
    });
  }

  // An aborted waiter leaves the list at once: a hung job must not gather
  // one entry per command routed to it.
  void forget(const detail::BlockingWait* wait) {
    std::lock_guard lock(mutex_);
    std::erase_if(waiters_, [wait](const Waiter& w) { return w.wait.get() == wait; });
  }

  std::mutex mutex_;
  std::optional<T> value_;       // under mutex_ until set, then constant
  std::vector<Waiter> waiters_;  // under mutex_
};

class Runtime {
 public:
  // Worker threads: TLVN_WORKER_THREADS when set (a positive integer, anything
  // else is a start-up fault), else the processors available to the process.
  static std::expected<std::unique_ptr<Runtime>, std::string> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] asio::io_context& io() { return io_; }
  [[nodiscard]] unsigned threads() const { return threads_; }

  // Runs the top-level task to completion on the worker threads; the calling
  // thread only waits. Afterwards the runtime is stopped.
  int block_on(asio::awaitable<int> main_task);

 private:
  // The context is told to expect one thread: that is Asio's wake policy in
  // which the worker that takes an event from the reactor runs its handlers
  // itself and a handler posted from a worker stays with that worker, instead
  // of waking a sleeping worker for every queued handler and for the reactor
  // task. Every worker still runs the one context under its locks; the
  // workers' own loop (`run_worker`) wakes a sleeping worker when one worker has
  // more to run than it keeps up with.
  explicit Runtime(unsigned threads) : io_(1), threads_(threads) {}
  void run_worker();
  void wake_a_worker();

  asio::io_context io_;
  unsigned threads_;
};

}  // namespace tlvn
