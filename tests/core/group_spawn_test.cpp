// A program run beneath a reaper of its own (real processes through /bin/sh):
// the reaper ends as the program did, what the program left behind goes with
// it (a grandchild that left the session included), SIGTERM ends the whole
// run, an exec failure is the call's error, none of it reaches this process's
// own waits, the program writes where it was told, and the reaper keeps no
// copy of this process's memory.
#include "core/group_spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

std::optional<pid_t> pid_in(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const auto text = testing::read_text(file);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  return static_cast<pid_t>(std::stol(text));
}

pid_t spawn_shell(const std::string& script) {
  GroupSpawnRequest request{"/bin/sh", {"-c", script}, environment()};
  const auto started = spawn_reaped_group(request);
  EXPECT_TRUE(started.has_value()) << (started ? 0 : started.error());
  return started.value_or(-1);
}

TEST(ReapedGroup, TheReaperEndsAsTheProgramDidAndTakesWhatItLeftWithIt) {
  struct Case {
    std::string script;  // $OUT: a folder of the test
    bool exited;
    int code_or_signal;
    bool leaves_processes = false;
  };
  const std::vector<Case> cases = {
      {"exit 3", true, 3},
      {"kill -9 $$", false, SIGKILL},
      // A grandchild in the group, and one that left the group and the
      // session, both still running when the program ends.
      {"sleep 1000 & echo $! > $OUT/grandchild.pid;"
       " setsid sh -c 'echo $$ > $OUT/escapee.tmp; mv $OUT/escapee.tmp $OUT/escapee.pid; exec sleep 1000' &"
       " i=0; while [ ! -f $OUT/escapee.pid ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; exit 0",
       true, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    testing::TempDir dir;
    const pid_t reaper = spawn_shell("export OUT=" + dir.path().string() + "; " + c.script);
    ASSERT_GT(reaper, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
    EXPECT_EQ(WIFEXITED(status), c.exited);
    EXPECT_EQ(c.exited ? WEXITSTATUS(status) : WTERMSIG(status), c.code_or_signal);
    // The reaper ends only after it has reaped them: they are gone, not zombies.
    if (!c.leaves_processes) continue;
    for (const auto* name : {"grandchild.pid", "escapee.pid"}) {
      const auto pid = pid_in(dir / name);
      ASSERT_TRUE(pid.has_value()) << name;
      std::error_code ec;
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(*pid), ec)) << name;
    }
  }
  // Nothing of it was left to this process's own waits.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ReapedGroup, SigtermToTheReaperEndsTheWholeRun) {
  testing::TempDir dir;
  const std::string out = dir.path().string();
  const pid_t reaper =
      spawn_shell("setsid sh -c 'echo $$ > " + out + "/escapee.pid; exec sleep 1000' & echo $$ > " + out +
                  "/program.pid; wait");
  ASSERT_GT(reaper, 0);
  ASSERT_TRUE(testing::eventually([&] { return pid_in(dir / "escapee.pid") && pid_in(dir / "program.pid"); }, 10s));
  ASSERT_EQ(::kill(reaper, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(reaper, &status, 0), reaper);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL) << "the program was killed";
  EXPECT_TRUE(testing::process_ended(*pid_in(dir / "escapee.pid")));
  EXPECT_TRUE(testing::process_ended(*pid_in(dir / "program.pid")));
}

// A field of /proc/PID/smaps_rollup in kB; -1 when it cannot be read.
long rollup_kb(pid_t pid, const std::string& field) {
  std::istringstream in(testing::read_text("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  std::string name;
  long kb = -1;
  while (in >> name) {
    if (name == field + ":" && in >> kb) return kb;
    std::string rest;
    std::getline(in, rest);
  }
  return -1;
}

// The reaper shares no memory with the process that started it: what this
// process rewrites after the start is not copied into the reaper, which a
// fork would keep for the whole run.
TEST(ReapedGroup, TheReaperKeepsNoCopyOfTheMemoryOfItsStarter) {
  constexpr std::size_t kSize = std::size_t{256} << 20;
  void* area = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  std::memset(area, 1, kSize);
  GroupSpawnRequest request{"/bin/sleep", {"1000"}, environment()};
  const auto reaper = spawn_reaped_group(request);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  std::memset(area, 2, kSize);
  const long private_dirty = rollup_kb(*reaper, "Private_Dirty");
  const long pss = rollup_kb(*reaper, "Pss");
  const long ours = rollup_kb(::getpid(), "Private_Dirty");
  RecordProperty("reaper_private_dirty_kb", std::to_string(private_dirty));
  std::cout << "reaper Private_Dirty " << private_dirty << " kB, Pss " << pss << " kB; this process " << ours
            << " kB\n";
  EXPECT_GE(private_dirty, 0);
  EXPECT_LT(private_dirty, 1024);
  ASSERT_EQ(::kill(*reaper, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(*reaper, &status, 0), *reaper);
  ::munmap(area, kSize);
}

// The program's standard streams are the ones asked for, and the reaper
// keeps none of them: the program's output ends where the program does.
TEST(ReapedGroup, TheProgramWritesToTheStreamsItWasGiven) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  GroupSpawnRequest request{"/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, environment()};
  request.stdout_fd = out[1];
  request.stderr_fd = out[1];
  const auto reaper = spawn_reaped_group(request);
  ::close(out[1]);
  ASSERT_TRUE(reaper.has_value()) << reaper.error();
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  EXPECT_EQ(text, "out\nerr\n");
  int status = 0;
  ASSERT_EQ(::waitpid(*reaper, &status, 0), *reaper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
}

// A reaper that cannot list what the program left (no process table under
// /proc: here a folder mounted over it, in a mount namespace of the test's
// own) still ends once the program has, as the program did: an escapee it
// cannot find is left to whoever reaps orphans rather than waited for
// without end. The run happens in a child of the test, whose namespace the
// reaper shares.
TEST(ReapedGroup, AReaperThatCannotListWhatIsLeftStillEndsAsTheProgramDid) {
  testing::TempDir dir;
  const std::string out = dir.path().string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(90);
    GroupSpawnRequest request{
        "/bin/sh",
        {"-c", "setsid sh -c 'echo $$ > " + out + "/escapee.tmp; mv " + out + "/escapee.tmp " + out +
                   "/escapee.pid; exec sleep 1000' & while [ ! -f " + out + "/go ]; do sleep 0.01; done; exit 3"},
        environment()};
    const auto reaper = spawn_reaped_group(request);
    if (!reaper) ::_exit(91);
    if (!testing::eventually([&] { return pid_in(dir / "escapee.pid").has_value(); }, 30s)) ::_exit(92);
    const pid_t escapee = *pid_in(dir / "escapee.pid");
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(93);
    testing::write_text(dir / "go", "");
    int status = 0;
    const bool ended = ::waitpid(*reaper, &status, 0) == *reaper;
    (void)::kill(escapee, SIGKILL);
    ::_exit(ended && WIFEXITED(status) && WEXITSTATUS(status) == 3 ? 0 : 94);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "90: no namespace, 91: no start, 92: no escapee, 93: no mount, 94: wrong end";
}

TEST(ReapedGroup, AProgramThatCannotBeExecutedIsTheCallsError) {
  GroupSpawnRequest request{"/nonexistent/program", {}, environment()};
  const auto started = spawn_reaped_group(request);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), ENOENT);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "its reaper was reaped";
}

}  // namespace
}  // namespace tlvn
