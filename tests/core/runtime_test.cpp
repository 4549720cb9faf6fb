// The runtime's worker threads: an event wakes one worker, not a second one
// for the reactor, and a worker kept busy brings the others in.
#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/use_tuple.hpp"

namespace tlvn {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

std::unique_ptr<Runtime> runtime_with(const char* threads) {
  ::setenv("TLVN_WORKER_THREADS", threads, 1);
  auto runtime = Runtime::create();
  EXPECT_TRUE(runtime.has_value());
  return runtime ? std::move(*runtime) : nullptr;
}

long voluntary_switches(const std::filesystem::path& status) {
  std::ifstream in(status);
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

// Voluntary switches of every thread of the process but the one named.
long switches_of_others(pid_t except) {
  long sum = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    if (task.path().filename() == std::to_string(except)) continue;
    sum += voluntary_switches(task.path() / "status");
  }
  return sum;
}

long own_voluntary_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

// A byte arrives on a socket, a worker reads it and answers; the sender waits
// for the answer before the next byte, so the workers are idle between
// events, as on a quiet node. Each event makes the worker that takes it from
// the reactor leave its wait once; a scheduler that also woke a second worker
// to take the reactor over doubled that.
TEST(Runtime, AnEventFromTheReactorWakesOneWorker) {
  constexpr int kEvents = 40;
  auto runtime = runtime_with("4");
  ASSERT_TRUE(runtime);
  // The test's own thread only waits for the runtime; it is left out.
  const auto main_tid = static_cast<pid_t>(::syscall(SYS_gettid));
  long worker_switches = 0;
  auto main_task = [&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::local::stream_protocol::socket ours(ex);
    asio::local::stream_protocol::socket theirs(ex);
    asio::local::connect_pair(ours, theirs);
    const int sender_fd = theirs.native_handle();
    std::promise<long> counted;
    auto counted_result = counted.get_future();
    std::thread sender([&, sender_fd] {
      char byte = 'x';
      long before = 0;
      long own_before = 0;
      for (int i = 0; i <= kEvents; ++i) {
        if (i == 1) {  // the first round only settles the workers
          before = switches_of_others(main_tid);
          own_before = own_voluntary_switches();
        }
        (void)::write(sender_fd, &byte, 1);
        char answer = 0;
        (void)::read(sender_fd, &answer, 1);
      }
      const long own = own_voluntary_switches() - own_before;
      counted.set_value(switches_of_others(main_tid) - before - own);
    });
    for (int i = 0; i <= kEvents; ++i) {
      char byte = 0;
      auto read = asio::async_read(ours, asio::buffer(&byte, 1), use_tuple);
      auto [ec, n] = co_await std::move(read);
      if (ec || n != 1) break;
      auto write = asio::async_write(ours, asio::buffer(&byte, 1), use_tuple);
      (void)co_await std::move(write);
    }
    sender.join();
    worker_switches = counted_result.get();
    co_return 0;
  };
  ASSERT_EQ(runtime->block_on(main_task()), 0);
  // One wait left per event; a little slack for a worker that found the
  // scheduler's lock taken.
  EXPECT_LE(worker_switches, kEvents + kEvents / 4) << "voluntary switches of the workers over " << kEvents
                                                    << " events";
}

// Two chains of handlers that keep the processor busy, each queueing the
// next: they start on one worker, which must bring another worker in.
TEST(Runtime, AWorkerKeptBusyBringsAnotherWorkerIn) {
  auto runtime = runtime_with("2");
  ASSERT_TRUE(runtime);
  std::mutex mutex;
  std::set<std::thread::id> seen;
  auto both_seen = [&] {
    std::lock_guard lock(mutex);
    return seen.size() >= 2;
  };
  auto chain = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    while (!both_seen()) {
      {
        std::lock_guard lock(mutex);
        seen.insert(std::this_thread::get_id());
      }
      // Busy, not waiting: a handler that computes.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
      while (std::chrono::steady_clock::now() < until) {
      }
      co_await asio::post(ex, asio::use_awaitable);
    }
  };
  auto main_task = [&]() -> asio::awaitable<int> {
    auto both = chain() && chain();
    co_await std::move(both);
    co_return 0;
  };
  ASSERT_EQ(runtime->block_on(main_task()), 0);
  EXPECT_TRUE(both_seen());
}

}  // namespace
}  // namespace tlvn
