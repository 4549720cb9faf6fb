#include "core/runtime.hpp"

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <unordered_map>
#include <vector>

namespace tlvn {

namespace detail {
namespace {

// Per execution context: the blocking jobs whose callers wait on it.
class BlockingWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingWaits(asio::execution_context& context) : service(context) {}

  bool add(std::shared_ptr<BlockingWait> wait) {
    std::lock_guard lock(mutex_);
    if (shut_down_) return false;
    waits_.emplace(wait.get(), std::move(wait));
    return true;
  }

  void remove(const BlockingWait* wait) {
    std::lock_guard lock(mutex_);
    waits_.erase(wait);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return waits_.size();
  }

 private:
  // Runs before the context's scheduler shuts down (services stop in reverse
  // order of creation), so an abandoned caller still unwinds through it.
  void shutdown() override {
    std::unordered_map<const BlockingWait*, std::shared_ptr<BlockingWait>> waits;
    {
      std::lock_guard lock(mutex_);
      shut_down_ = true;
      waits.swap(waits_);
    }
    for (auto& [_, wait] : waits) wait->abandon();
  }

  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<const BlockingWait*, std::shared_ptr<BlockingWait>> waits_;
};

}  // namespace

bool track_blocking_wait(asio::execution_context& context, std::shared_ptr<BlockingWait> wait) {
  return asio::use_service<BlockingWaits>(context).add(std::move(wait));
}

void untrack_blocking_wait(asio::execution_context& context, const BlockingWait* wait) {
  asio::use_service<BlockingWaits>(context).remove(wait);
}

std::size_t blocking_waits_pending(asio::execution_context& context) {
  return asio::use_service<BlockingWaits>(context).size();
}

}  // namespace detail

asio::thread_pool& blocking_pool() {
  // Blocking jobs may wait long (child processes, NVML); keep plenty of threads.
  static asio::thread_pool pool(32);
  return pool;
}

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  unsigned threads = 0;
  if (const char* v = std::getenv("TLVN_WORKER_THREADS")) {
    std::string_view s(v);
    unsigned long n = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || p != s.data() + s.size() || n == 0 || n > 4096) {
      return std::unexpected("TLVN_WORKER_THREADS must be a positive integer, got \"" + std::string(s) + "\"");
    }
    threads = static_cast<unsigned>(n);
  } else {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) threads = static_cast<unsigned>(CPU_COUNT(&set));
    if (threads == 0) threads = 1;
  }
  return std::unique_ptr<Runtime>(new Runtime(threads));
}

Runtime::~Runtime() { io_.stop(); }

namespace {

// A worker whose handlers follow one another closer than kSameBurst ran them
// without waiting for an event in between (an idle node's events are seconds
// apart). Once such a burst has kept it on the processor for most of
// kShareAfter, short beside any request's time and long beside the few
// handlers that one event brings, it wakes a sleeping worker to share the
// queue, and so again for each further period. Processor time, not wall
// time, is what counts: a worker that the machine's other processes held off
// the processor had no backlog that another worker would clear sooner.
constexpr std::chrono::microseconds kSameBurst{2000};
constexpr std::chrono::microseconds kShareAfter{1000};

std::chrono::nanoseconds thread_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace

void Runtime::wake_a_worker() {
  // Posted from outside the context's own run call, so the context takes it
  // for outside work and wakes one sleeping worker (or the reactor's) for it;
  // the woken worker runs the oldest queued handler, then stays while its own
  // burst lasts.
  asio::post(io_, [] {});
}

// One worker: one handler a pass (waiting for it when none is queued), so a
// burst spreads over the workers one by one while an idle node's event wakes
// only the worker that takes it from the reactor. The processor clock is read
// once a burst and once per kShareAfter of it, never per handler.
void Runtime::run_worker() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last{};
  Clock::time_point checked_at{};
  std::chrono::nanoseconds cpu_at{};
  while (io_.run_one() > 0) {
    const auto now = Clock::now();
    if (now - last > kSameBurst) {
      checked_at = now;
      cpu_at = thread_cpu_time();
    } else if (now - checked_at >= kShareAfter) {
      const auto cpu = thread_cpu_time();
      if (cpu - cpu_at >= kShareAfter / 2) wake_a_worker();
      checked_at = now;
      cpu_at = cpu;
    }
    last = now;
  }
}

int Runtime::block_on(asio::awaitable<int> main_task) {
  auto work = asio::make_work_guard(io_);
  auto fut = asio::co_spawn(io_, std::move(main_task), asio::use_future);
  std::vector<std::jthread> workers;
  workers.reserve(threads_);
  for (unsigned i = 0; i < threads_; ++i) workers.emplace_back([this] { run_worker(); });
  int status = 1;
  try {
    status = fut.get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[worker] internal error: %s\n", e.what());
    status = 1;
  }
  work.reset();
  io_.stop();
  workers.clear();
  return status;
}

}  // namespace tlvn
