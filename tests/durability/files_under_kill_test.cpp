// Every file the node writes that a later run or another node reads, written
// by the node's own writer in a child process that is killed with SIGKILL at a
// random point of a write, trial after trial: the node's own reader must then
// find the old content or the new one, never a half-written file, never none
// where one stood. Each trial starts from what the previous kill left (stale
// temporary files, a staged identity set), so the writers' recovery is tried
// too, and after the last trial the writer must still work. The trials
// themselves run in tlvn_kill_trials (kill_trials.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>

#include "durable_files.hpp"
#include "support/private_tmpfs.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kTrials = 200;

// Runs tlvn_kill_trials and returns what it printed.
std::string run_kill_trials(const std::string& name, const fs::path& dir, std::uint64_t seed) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "FAULT pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string program = TLVN_KILL_TRIALS;
  std::string dir_arg = dir.string();
  std::string seed_arg = std::to_string(seed);
  std::string trials_arg = std::to_string(kTrials);
  std::vector<char*> argv{
      program.data(), const_cast<char*>(name.c_str()), dir_arg.data(), seed_arg.data(), trials_arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string report;
  char buf[4096];
  for (ssize_t n = 0; rc == 0 && ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR));) {
    if (n > 0) report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (rc != 0) return "FAULT cannot start " + program;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "FAULT tlvn_kill_trials failed: " + report;
  return report;
}

class FilesUnderKill : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FilesUnderKill, ReadAsOldOrNewNeverHalf) {
  const DurableFile& file = durable_files()[GetParam()];
  TempDir temp;
  const fs::path dir = temp.path() / "files";
  // A fixed seed per file: a failure repeats.
  const std::uint64_t seed = 0x6b696c6c + GetParam();
  // The files lie on a private tmpfs: a rename is as atomic there as on a
  // disk, a kill stops a writer the same way, but an fsync costs nothing.
  auto report = run_with_private_tmpfs(dir, 32 << 20, [&] {
    // The node lock's fixed folder too, so that no lock of the machine is touched.
    if (::mount("tlvn-test", "/run/lock", "tmpfs", 0, "mode=1777,size=1m") != 0) {
      return std::string("FAULT cannot mount a private /run/lock");
    }
    return run_kill_trials(file.name, dir, seed);
  });
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->starts_with("FAULT")) << *report;
  std::cout << file.name << ": " << *report;
}

INSTANTIATE_TEST_SUITE_P(EveryDurableFile, FilesUnderKill, ::testing::Range<std::size_t>(0, durable_files().size()),
                         [](const auto& info) { return durable_files()[info.param].name; });

}  // namespace
}  // namespace tlvn::testing
