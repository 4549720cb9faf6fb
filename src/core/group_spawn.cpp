#include "core/group_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tlvn {
namespace {

// The program's argument and environment vectors as exec takes them; they
// point into the request, which must outlive them.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit ExecVectors(const GroupSpawnRequest& request) {
    argv.push_back(const_cast<char*>(request.program.c_str()));
    for (const auto& a : request.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : request.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// Everything the forked side needs, built before the fork: between the fork
// and the exec (and in the reaper, for its whole life) only system calls
// run, since a fork of a threaded process may hold any library lock.
struct ReaperPlan {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  int status_fd = -1;  // write end: an exec or fork error number, else closed unread
  pid_t worker = 0;
};

// fork() without the library's fork handlers, which may lock or allocate.
pid_t raw_fork() { return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0)); }

[[noreturn]] void report_and_exit(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

bool move_fd(int from, int to) {
  if (from < 0) return true;
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

// Closes (or, with CLOSE_RANGE_CLOEXEC, marks close-on-exec) every
// descriptor from 3 up.
void sweep_fds(unsigned flags) {
  if (::syscall(SYS_close_range, 3U, ~0U, flags) == 0) return;
  rlimit limit{};
  const int top =
      ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1'048'576 ? static_cast<int>(limit.rlim_cur) : 65'536;
  for (int fd = 3; fd < top; ++fd) {
    if (flags & CLOSE_RANGE_CLOEXEC)
      (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    else
      (void)::close(fd);
  }
}

[[noreturn]] void exec_program(const ReaperPlan& plan) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  (void)::setpgid(0, 0);
  if (!move_fd(plan.stdin_fd, STDIN_FILENO) || !move_fd(plan.stdout_fd, STDOUT_FILENO) ||
      !move_fd(plan.stderr_fd, STDERR_FILENO))
    report_and_exit(plan.status_fd, errno);
  sweep_fds(CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(plan.path, plan.argv, plan.envp);
  report_and_exit(plan.status_fd, errno);
}

// SIGKILL to every child of this (single-threaded) process. An orphan
// beneath it becomes its child once its parent is gone, so repeated rounds
// reach every descendant. A listed pid stays ours until we reap it.
void kill_children() {
  const int fd = ::open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  long pid = -1;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
      } else {
        if (pid > 0) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = -1;
      }
    }
  }
  if (pid > 0) (void)::kill(static_cast<pid_t>(pid), SIGKILL);
  (void)::close(fd);
}

// Reaps the orphans that have ended; true once the program has ended (left
// unreaped, so its group id cannot be taken by another process yet).
bool program_ended(pid_t program) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;  // no child at all
    if (info.si_pid == 0) return false;
    if (info.si_pid == program) return true;
    (void)::waitpid(info.si_pid, nullptr, 0);
  }
}

[[noreturn]] void exit_as(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const rlimit no_core{0, 0};
    (void)::setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    (void)::sigaction(sig, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::kill(::getpid(), sig);
  }
  ::_exit(127);
}

// The reaper: every signal stays blocked (the worker's handlers must never
// run here); SIGCHLD and SIGTERM are taken with sigwaitinfo.
[[noreturn]] void run_and_reap(const ReaperPlan& plan) {
  (void)::setpgid(0, 0);
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // A worker that ignores SIGCHLD would have its children reaped unseen.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  (void)::sigaction(SIGCHLD, &dfl, nullptr);
  if (::getppid() != plan.worker) report_and_exit(plan.status_fd, ESRCH);
  const pid_t program = raw_fork();
  if (program < 0) report_and_exit(plan.status_fd, errno);
  if (program == 0) exec_program(plan);
  // The worker's descriptors (its listeners and connections among them) and
  // the program's pipes are not the reaper's to keep.
  sweep_fds(0);

  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  while (!program_ended(program)) {
    if (::sigwaitinfo(&wake, nullptr) == SIGTERM) break;
  }
  (void)::kill(-program, SIGKILL);
  int status = 0;
  bool have_status = false;
  for (;;) {
    int st = 0;
    pid_t pid = 0;
    while ((pid = ::waitpid(-1, &st, WNOHANG)) > 0) {
      if (pid != program) continue;
      status = st;
      have_status = true;
    }
    if (pid < 0) break;  // no child left
    kill_children();
    pid = ::waitpid(-1, &st, 0);
    if (pid == program) {
      status = st;
      have_status = true;
    }
    if (pid < 0 && errno == ECHILD) break;
  }
  if (!have_status) ::_exit(127);
  exit_as(status);
}

}  // namespace

std::expected<pid_t, int> spawn_group_leader(const GroupSpawnRequest& request) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, STDIN_FILENO);
  if (request.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stdout_fd, STDOUT_FILENO);
  if (request.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, request.stderr_fd, STDERR_FILENO);
  // After the dup2s, so the child's own 0-2 are in place before the sweep.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  const ExecVectors vectors(request);
  char* const* argv = vectors.argv.data();
  char* const* envp = vectors.envp.data();

  pid_t pid = 0;
  // posix_spawnp searches the PATH of the worker's own environment.
  const int rc = ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::expected<pid_t, int> spawn_reaped_group(const GroupSpawnRequest& request) {
  const ExecVectors vectors(request);
  char* const* argv = vectors.argv.data();
  char* const* envp = vectors.envp.data();

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(errno);
  const ReaperPlan plan{request.program.c_str(), argv, envp, request.stdin_fd, request.stdout_fd,
                        request.stderr_fd, status[1], ::getpid()};
  // The reaper starts with every signal blocked, so none arrives before it
  // has set itself up, and none of the worker's handlers ever runs in it.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  (void)::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t reaper = raw_fork();
  if (reaper == 0) run_and_reap(plan);
  const int fork_error = errno;
  (void)::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  (void)::close(status[1]);
  if (reaper < 0) {
    (void)::close(status[0]);
    return std::unexpected(fork_error);
  }
  // Closed unread once the program has started: the reaper closes its copy
  // after the fork and the program's goes with its exec.
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(status[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  (void)::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    (void)::waitpid(reaper, nullptr, 0);
    return std::unexpected(err);
  }
  return reaper;
}

}  // namespace tlvn
