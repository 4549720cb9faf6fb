#pragma once
// The process's async runtime: one io_context run by a pool of worker threads,
// plus a separate pool for blocking jobs (disk walks, hashing, NVML, child
// waits) so they never stall an I/O thread. Include only where tasks are made.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace tlvn {

namespace asio = boost::asio;

// Process-wide pool for blocking jobs, created on first use.
asio::thread_pool& blocking_pool();

// Runs f on the blocking pool and resumes the caller on its own executor with
// f's result. f must not throw. Pass a named function object, not a lambda
// written inside the co_await expression (see below).
template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(F f) {
  using R = std::invoke_result_t<F>;
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice (GCC PR 100611).
  // f (and all it captured) is destroyed on the pool before the caller
  // resumes, so nothing it holds outlives the caller's wait.
  auto job = [f = std::optional<F>(std::move(f))]() mutable -> asio::awaitable<R> {
    if constexpr (std::is_void_v<R>) {
      (*f)();
      f.reset();
      co_return;
    } else {
      R result = (*f)();
      f.reset();
      co_return std::move(result);
    }
  };
  // The job cannot be stopped once running, so the caller's cancellation is
  // not handed to co_spawn: Asio 1.81 forwards it to the pool through a
  // pointer that dies with the job's completion, and an abort racing that
  // completion touched freed memory. An aborted caller stops at its next wait.
  co_return co_await asio::co_spawn(blocking_pool(), std::move(job),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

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
  explicit Runtime(unsigned threads) : io_(static_cast<int>(threads)), threads_(threads) {}
  asio::io_context io_;
  unsigned threads_;
};

}  // namespace tlvn
