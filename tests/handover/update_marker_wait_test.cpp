// The update marker's lock as a daemon's task waits for it: tried on the
// blocking pool, waited for on the task's clock (a manual one here), and
// given up at the patience, naming the holder.
#include "handover/update_marker_wait.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "fake_clock/manual_clock.hpp"
#include "handover/update_marker.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(UpdateMarkerWait, TheLockIsWaitedForOnTheClockAndAHolderIsNamedPastThePatience) {
  struct Case {
    const char* name;
    bool folder = true;
    bool held = false;
    // Virtual time after which the holder lets go; none: never.
    std::optional<std::chrono::milliseconds> let_go_after;
    // What comes of it: the lock, or the failure's text.
    std::optional<std::string> failure;
  };
  const std::string pid = std::to_string(::getpid());
  const Case cases[] = {
      {"free", true, false, std::nullopt, std::nullopt},
      {"no folder (not made without create)", false, false, std::nullopt,
       "cannot lock the update marker: No such file or directory (os error 2)"},
      {"held, let go within the patience", true, true, 29s, std::nullopt},
      {"held past the patience", true, true, std::nullopt,
       "the update marker's lock on {dir} is still held by process " + pid + " after 30s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::LogCapture logs;
    testing::TempDir dir;
    const fs::path folder = c.folder ? dir.path() : dir / "missing";
    const fs::path marker = update_marker_path(folder);
    util::UniqueFd holder;
    if (c.held) {
      holder = util::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);
    }
    auto clock = std::make_shared<testing::ManualClock>();
    const auto started = clock->steady_now();
    asio::io_context io;
    auto done = asio::co_spawn(io, await_update_marker_lock(marker, false, clock), asio::use_future);
    // The test's thread runs the task: it comes back here between tries, or
    // the wait would never end.
    while (done.wait_for(0s) != std::future_status::ready) {
      io.restart();
      io.run_for(5ms);
      if (clock->sleeping() == 0) continue;
      if (c.let_go_after && clock->steady_now() - started >= *c.let_go_after) holder.reset();
      clock->advance(kUpdateMarkerLockRetry);
    }
    auto locked = done.get();
    if (!c.failure) {
      ASSERT_TRUE(locked) << locked.error().display(marker);
      EXPECT_FALSE(holder) << "taken only once the holder let go";
      const util::UniqueFd other(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      EXPECT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), -1) << "the task holds the lock";
    } else {
      ASSERT_FALSE(locked);
      std::string failure = *c.failure;
      if (const auto at = failure.find("{dir}"); at != std::string::npos) failure.replace(at, 5, folder.string());
      EXPECT_EQ(locked.error().display(marker), failure);
      EXPECT_EQ(locked.error().timed_out(), c.held);
      if (c.held) {
        EXPECT_EQ(locked.error().holder, pid);
        EXPECT_EQ(clock->steady_now() - started, kUpdateMarkerLockPatience) << "given up at the patience, not before";
      }
    }
    // Said once, naming the holder, and only when there is one.
    const auto waiting = logs.matching("waiting for the update marker's lock");
    ASSERT_EQ(waiting.size(), c.held ? 1u : 0u) << logs.all();
    if (c.held) {
      EXPECT_NE(waiting.front().find("holder=" + pid), std::string::npos) << waiting.front();
    }
  }
}

}  // namespace
}  // namespace tlvn::handover
