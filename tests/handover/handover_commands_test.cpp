// The abort finalization's look at the replacement: a child that has exited
// but was never reaped (a zombie keeps its start ticks) counts as gone, and
// looking at it reaps it, so finalization can complete.
#include "handover/handover_commands.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "handover/handover_store.hpp"

namespace tlvn::handover {
namespace {

TEST(ReplacementStillRunning, AZombieCountsAsGoneAndIsReaped) {
  int to_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_child[1]);  // else the child's own write end keeps its read from ending
    char byte = 0;
    (void)::read(to_child[0], &byte, 1);
    ::_exit(0);
  }
  ::close(to_child[0]);
  const auto ticks = process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  const ReplacementIdentity child{static_cast<std::uint32_t>(pid), *ticks};
  EXPECT_TRUE(replacement_still_running(child));

  ::close(to_child[1]);  // the child exits and, unreaped, stays a zombie
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(replacement_still_running(child));
  // Reaped by the look above: nothing is left to wait for.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_FALSE(replacement_still_running({static_cast<std::uint32_t>(pid), std::nullopt}));
}

}  // namespace
}  // namespace tlvn::handover
