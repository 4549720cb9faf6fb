// Blocking jobs against the lifetime of the event loop that waits for them:
// a loop torn down while a job runs (an exit, a test's io_context going out
// of scope) must leave the pool nothing of it to touch.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/runtime.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;

// Fulfils its promise when destroyed, wherever that happens.
struct DropSignal {
  explicit DropSignal(std::promise<void> p) : promise(std::move(p)) {}
  ~DropSignal() { promise.set_value(); }
  std::promise<void> promise;
};

struct HeldResult {
  std::shared_ptr<DropSignal> dropped;
};

// Starts, then holds until released, then returns a result that reports when
// it is destroyed.
struct HeldJob {
  std::shared_ptr<std::promise<void>> started;
  std::shared_future<void> release;
  std::shared_ptr<DropSignal> result;
  HeldResult operator()() {
    started->set_value();
    release.wait();
    return {std::move(result)};
  }
};

TEST(BlockingJob, LoopTornDownWhileTheJobRunsUnwindsTheCallerAndDropsTheResult) {
  auto started = std::make_shared<std::promise<void>>();
  auto job_started = started->get_future();
  std::promise<void> release;
  std::promise<void> result_dropped;
  auto result_gone = result_dropped.get_future();
  auto caller_unwound = std::make_shared<bool>(false);
  auto caller_resumed = std::make_shared<bool>(false);
  {
    asio::io_context io;
    HeldJob job{started, release.get_future().share(), std::make_shared<DropSignal>(std::move(result_dropped))};
    auto caller = [](HeldJob job, std::shared_ptr<bool> unwound,
                     std::shared_ptr<bool> resumed) -> asio::awaitable<void> {
      struct OnUnwind {
        std::shared_ptr<bool> flag;
        ~OnUnwind() { *flag = true; }
      } on_unwind{std::move(unwound)};
      auto result = co_await spawn_blocking(std::move(job));
      *resumed = true;
    };
    asio::co_spawn(io, caller(std::move(job), caller_unwound, caller_resumed), asio::detached);
    // The caller reaches its wait; the job is out on the pool.
    while (job_started.wait_for(0s) != std::future_status::ready) io.run_one_for(10ms);
  }
  // The loop is gone: the waiting caller went with it.
  EXPECT_TRUE(*caller_unwound);
  EXPECT_FALSE(*caller_resumed);

  // The job ends into the dead loop; its result is dropped on the pool.
  release.set_value();
  ASSERT_EQ(result_gone.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(*caller_resumed);
}

// The caller resumes and its loop goes at once, while the pool thread may
// still be leaving the job: the teardown of a test fixture after its last wait.
TEST(BlockingJob, LoopTornDownRightAfterTheCallerResumes) {
  for (int round = 0; round < 200; ++round) {
    asio::io_context io;
    bool resumed = false;
    auto caller = [](bool& resumed) -> asio::awaitable<void> {
      auto job = [] { return std::string(64, 'x'); };
      auto text = co_await spawn_blocking(std::move(job));
      resumed = text.size() == 64;
    };
    asio::co_spawn(io, caller(resumed), asio::detached);
    while (!resumed) io.run_one_for(10ms);
  }
}

TEST(BlockingJob, ResultsAndExceptionsReachTheCaller) {
  asio::io_context io;
  auto fut = asio::co_spawn(
      io,
      []() -> asio::awaitable<std::string> {
        auto value_job = [] { return 42; };
        const int value = co_await spawn_blocking(std::move(value_job));
        int side = 0;
        auto void_job = [&side] { side = 7; };
        co_await spawn_blocking(std::move(void_job));
        auto throwing_job = []() -> int { throw std::runtime_error("job failed"); };
        try {
          co_await spawn_blocking(std::move(throwing_job));
        } catch (const std::runtime_error& e) {
          co_return std::to_string(value) + "/" + std::to_string(side) + "/" + e.what();
        }
        co_return "no exception";
      }(),
      asio::use_future);
  io.run();  // returns only once every job is back: a job out keeps the loop running
  EXPECT_EQ(fut.get(), "42/7/job failed");
}

// A shared result whose job hangs while the loops of its waiters go one by
// one (no abort: a test's io_context, the daemon's exit): the waiters of the
// gone loops do not pile up, and the one still waiting gets the value.
TEST(SharedBlockingResult, WaitersOfLoopsGoneLeaveAsTheNextComesAndTheLiveOneGetsTheValue) {
  auto result = std::make_shared<SharedBlockingResult<std::string>>();
  const auto wait_on = [&](boost::asio::io_context& io, std::string& got) {
    boost::asio::co_spawn(
        io, [result, &got]() -> boost::asio::awaitable<void> { got = co_await result->wait(); },
        boost::asio::detached);
    io.poll();
  };
  std::string lost;
  for (int i = 0; i < 50; ++i) {
    boost::asio::io_context gone;
    wait_on(gone, lost);
  }
  boost::asio::io_context live;
  std::string got;
  wait_on(live, got);
  EXPECT_EQ(result->waiters_listed(), 1u);
  result->set("value");
  live.run();
  EXPECT_EQ(got, "value");
  EXPECT_EQ(lost, "");
}

}  // namespace
}  // namespace tlvn
