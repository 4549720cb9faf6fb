#include "util/state_write.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace tlvn::util {
namespace {

using namespace std::chrono_literals;

TEST(StateWrites, AnExitWaitsForTheUpdatesOfOtherThreadsWithinItsBound) {
  EXPECT_TRUE(wait_for_state_writes(0ms));

  std::promise<void> holding;
  std::promise<void> release;
  std::jthread writer([&, done = release.get_future()] {
    const StateWriteGuard in_flight;
    holding.set_value();
    done.wait();
  });
  holding.get_future().wait();
  EXPECT_FALSE(wait_for_state_writes(50ms));  // the bound holds against a writer that does not end

  {
    // The exiting thread's own update does not hold it up.
    const StateWriteGuard own;
    release.set_value();
    EXPECT_TRUE(wait_for_state_writes(60s));
  }
}

}  // namespace
}  // namespace tlvn::util
