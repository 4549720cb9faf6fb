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
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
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
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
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
  ASSERT_TRUE(reaper.has_value()) << reaper.error().display();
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
  ASSERT_TRUE(reaper.has_value()) << reaper.error().display();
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

// The tests below run the spawn in a fresh process (a death test re-executed,
// not forked), whose first spawn makes the reaper's image: an image made by
// an earlier test of this process would hide what they check.
class FreshProcess {
 public:
  FreshProcess() : style_(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~FreshProcess() { GTEST_FLAG_SET(death_test_style, style_); }
  FreshProcess(const FreshProcess&) = delete;
  FreshProcess& operator=(const FreshProcess&) = delete;

 private:
  std::string style_;
};

// How the kernel is locked down around a spawn.
struct Lockdown {
  const char* memfd_noexec = nullptr;  // written in a pid namespace of its own
  bool no_proc = false;                // a tmpfs over /proc
  bool state_noexec = false;           // /var/lib/tolvane on a tmpfs mounted noexec
};

// Runs `check` in a pid namespace of its own (its pid 1), and a mount
// namespace of its own where the lockdown needs one; ends this process with
// the code `check` returned, 80-89 when the lockdown could not be set up.
[[noreturn]] void exit_after_under(const Lockdown& lockdown, const std::function<int()>& check) {
  const pid_t outer = ::fork();
  if (outer < 0) ::_exit(80);
  if (outer == 0) {
    if ((lockdown.no_proc || lockdown.state_noexec) &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0))
      ::_exit(81);
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(82);
    const pid_t inner = ::fork();
    if (inner < 0) ::_exit(83);
    if (inner == 0) {
      if (lockdown.memfd_noexec) {
        const int fd = ::open("/proc/sys/vm/memfd_noexec", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::write(fd, lockdown.memfd_noexec, std::strlen(lockdown.memfd_noexec)) < 0) ::_exit(84);
        ::close(fd);
      }
      if (lockdown.state_noexec &&
          ::mount("tlvn-noexec", "/var/lib/tolvane", "tmpfs", MS_NOEXEC, "mode=0755,size=4m") != 0)
        ::_exit(85);
      if (lockdown.no_proc && ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(86);
      ::_exit(check());
    }
    int status = 0;
    if (::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) ::_exit(87);
    ::_exit(WEXITSTATUS(status));
  }
  int status = 0;
  if (::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) ::_exit(88);
  ::_exit(WEXITSTATUS(status));
}

// A program started beneath its reaper and ended with code 7: 0 when the run
// ended that way; its error on standard error otherwise.
int run_exit_7() {
  GroupSpawnRequest request{"/bin/sh", {"-c", "exit 7"}, environment()};
  const auto reaper = spawn_reaped_group(request);
  if (!reaper) {
    std::cerr << "spawn failed: " << reaper.error().display() << "\n";
    return 1;
  }
  int status = 0;
  if (::waitpid(*reaper, &status, 0) != *reaper) return 2;
  return WIFEXITED(status) && WEXITSTATUS(status) == 7 ? 0 : 3;
}

const fs::path kReaperCopyDir = "/var/lib/tolvane/reaper";
const std::string kHeldCopy = "tlvn-reaper.1111111111111111";

// The reaper's folder with another build's copy, one that a process still
// runs from (this one holds its lock), the temporary file of a write cut
// short, and a name that is not the node's; then the run under `lockdown`.
[[noreturn]] void exit_after_run_beside_old_copies(const Lockdown& lockdown) {
  std::error_code ec;
  fs::remove_all(kReaperCopyDir, ec);
  fs::create_directories(kReaperCopyDir, ec);
  fs::permissions(kReaperCopyDir, fs::perms(0700), ec);
  if (ec) std::_Exit(70);
  for (const auto& name : {std::string("tlvn-reaper.0000000000000000"), kHeldCopy,
                           std::string(".tlvn.tlvn-reaper.2222222222222222.0123abcd.tmp"), std::string("notes")})
    testing::write_text(kReaperCopyDir / name, "x");
  const int held = ::open((kReaperCopyDir / kHeldCopy).c_str(), O_RDONLY | O_CLOEXEC);
  if (held < 0 || ::flock(held, LOCK_SH) != 0) std::_Exit(71);
  exit_after_under(lockdown, run_exit_7);
}

// Where the kernel will not execute a memory file the reaper still starts:
// from an executable memory file asked for by name where the setting lets
// one be (vm.memfd_noexec=1), else from its copy on disk, in a folder of the
// node's own (vm.memfd_noexec=2; no /proc, through which alone a memory file
// is run). Copies of the reaper that no process holds are removed when a
// copy is written; one a process holds, and names not the node's, stay.
TEST(ReapedGroup, StartsWhereAMemoryFileMayNotBeExecuted) {
  struct Case {
    const char* name;
    Lockdown lockdown;
    bool from_disk;
  };
  const std::vector<Case> cases = {
      {"vm.memfd_noexec=1", {.memfd_noexec = "1"}, false},
      {"vm.memfd_noexec=2", {.memfd_noexec = "2"}, true},
      {"no /proc", {.no_proc = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const FreshProcess fresh;
      EXPECT_EXIT(exit_after_run_beside_old_copies(c.lockdown), ::testing::ExitedWithCode(0), "");
    }
    auto names = testing::names_in(kReaperCopyDir);
    if (!c.from_disk) {
      EXPECT_EQ(names, (std::vector<std::string>{".tlvn.tlvn-reaper.2222222222222222.0123abcd.tmp", "notes",
                                                 "tlvn-reaper.0000000000000000", kHeldCopy}))
          << "nothing is written or removed";
      continue;
    }
    std::erase(names, "notes");
    std::erase(names, kHeldCopy);
    EXPECT_EQ(names.size(), 1u) << "one copy of this build, nothing unheld beside it";
    if (names.size() != 1) continue;
    EXPECT_TRUE(names[0].starts_with("tlvn-reaper.")) << names[0];
    EXPECT_NE(names[0], "tlvn-reaper.0000000000000000");
    EXPECT_TRUE(fs::exists(kReaperCopyDir / "notes"));
    EXPECT_TRUE(fs::exists(kReaperCopyDir / kHeldCopy));
    struct stat st {};
    EXPECT_EQ(::lstat((kReaperCopyDir / names[0]).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0500u);
    EXPECT_EQ(::lstat(kReaperCopyDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

// Where neither way works (no executable memory file, and the node's state
// folder mounted noexec), the error names both and what the operator can do.
TEST(ReapedGroup, NamesEachWayThatFailedWhenTheReaperCannotStart) {
  const FreshProcess fresh;
  EXPECT_EXIT(exit_after_under({.memfd_noexec = "2", .state_noexec = true},
                               [] {
                                 GroupSpawnRequest request{"/bin/sh", {"-c", "exit 7"}, environment()};
                                 const auto reaper = spawn_reaped_group(request);
                                 if (reaper) return 1;
                                 std::cerr << "spawn failed: " << reaper.error().display() << "\n";
                                 return 0;
                               }),
              ::testing::ExitedWithCode(0),
              "spawn failed: cannot start the process reaper: memfd_create refused an executable memory file: "
              "Permission denied \\(os error 13\\); and its copy in /var/lib/tolvane/reaper cannot be run either: "
              "its filesystem is mounted noexec; let the worker execute memory files \\(vm.memfd_noexec=0 and "
              "/proc mounted\\), or keep /var/lib/tolvane owned by root, writable by nobody else and on a "
              "filesystem mounted with exec\n");
}

// A start while every descriptor is taken must fail; once they are free
// again, the next must run: ends this process with 0 when both did.
[[noreturn]] void exit_after_a_start_without_descriptors() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(80);
  const struct rlimit low = {64, limit.rlim_max};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) std::_Exit(81);
  std::vector<int> taken;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  GroupSpawnRequest request{"/bin/sh", {"-c", "exit 7"}, environment()};
  if (spawn_reaped_group(request)) std::_Exit(82);
  for (const int fd : taken) ::close(fd);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) std::_Exit(83);
  std::_Exit(run_exit_7());
}

// A first start that failed for want of descriptors is not kept: once they
// are free again the next start works.
TEST(ReapedGroup, AFirstStartThatFailedIsTriedAgainOnceDescriptorsAreFree) {
  const FreshProcess fresh;
  EXPECT_EXIT(exit_after_a_start_without_descriptors(), ::testing::ExitedWithCode(0), "");
}

TEST(ReapedGroup, AProgramThatCannotBeExecutedIsTheCallsError) {
  GroupSpawnRequest request{"/nonexistent/program", {}, environment()};
  const auto started = spawn_reaped_group(request);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().error, ENOENT);
  EXPECT_EQ(started.error().display(), "No such file or directory (os error 2)");
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "its reaper was reaped";
}

}  // namespace
}  // namespace tlvn
