#include "core/process_exit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/state_write.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;

TEST(ProcessExit, FinishesAFileUpdateUnderWayOnAnotherThread) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child writes into this test's folder
  testing::TempDir dir;
  const auto target = dir / "state.json";
  EXPECT_EXIT(
      {
        std::promise<void> writing;
        std::thread([&] {
          const util::StateWriteGuard in_flight;
          writing.set_value();
          std::this_thread::sleep_for(300ms);  // a slow disk between the steps of an update
          (void)util::write_file_atomic(target, "renewed");
        }).detach();
        writing.get_future().wait();
        exit_process_now(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EQ(testing::read_text(target), "renewed");
}

}  // namespace
}  // namespace tlvn
