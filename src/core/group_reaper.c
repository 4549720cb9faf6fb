/* The reaper of a reaped group (core/group_spawn.hpp): a program of its own,
 * started by posix_spawn and exec, so it shares no memory with the process
 * that started it. A fork of that process would keep a copy of every page the
 * process rewrites afterwards for as long as the run lasts.
 *
 * It is built into the library as bytes and run from a sealed memory file,
 * so every program that links the library has it, with nothing to install
 * (or, where the kernel will not execute a memory file, from the node's copy
 * of it on disk).
 * Plain C, without the sanitizers, and linked against the system's C library
 * (whose pages are shared with every other process): the memory file's pages
 * count as the reaper's own, so the program is kept small. It runs with an
 * empty environment, so nothing meant for the program (a preload, a library
 * path) changes the reaper.
 *
 *   argv: "tlvn-reaper" PARENT_PID N PROGRAM ARG... ENTRY...
 *         N words of the program's argv (PROGRAM is its own argv[0] and the
 *         path run), then its whole environment
 *   fds:  0-2 the reaper's own; 3 the status pipe's write end; 4, 5, 6 the
 *         program's standard input, output and error (each its own when closed);
 *         7 the memory file the reaper was run from, if it was (closed with
 *         the others)
 *
 * It leads a process group of its own (set at its spawn), becomes a child
 * subreaper and the parent-death signal's target, starts PROGRAM leader of
 * another group, and when the program ends, SIGTERM arrives or its parent
 * ends, kills the program's group and every process left beneath it, reaps
 * them, and ends as the program did. Every signal stays blocked from its
 * spawn on; SIGCHLD and SIGTERM are taken with sigwaitinfo. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

enum { kStatusFd = 3, kProgramStdin = 4, kProgramStdout = 5, kProgramStderr = 6 };

static int status_fd = kStatusFd;

static void report_and_exit(int err) {
  if (status_fd >= 0) {
    ssize_t n;
    do {
      n = write(status_fd, &err, sizeof err);
    } while (n < 0 && errno == EINTR);
  }
  _exit(127);
}

/* Closes (or, with CLOSE_RANGE_CLOEXEC, marks close-on-exec) every
 * descriptor from `first` up. */
static void sweep_fds(unsigned first, unsigned flags) {
  if (syscall(SYS_close_range, first, ~0U, flags) == 0) return;
  struct rlimit limit;
  const int top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1048576 ? (int)limit.rlim_cur : 65536;
  for (int fd = (int)first; fd < top; ++fd) {
    if (flags & CLOSE_RANGE_CLOEXEC)
      (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
    else
      (void)close(fd);
  }
}

static int is_open(int fd) { return fcntl(fd, F_GETFD) >= 0; }

/* The program's descriptor `from` (one of 4-6) as its `to` (0-2); its own
 * when the reaper was given none. */
static int place_fd(int from, int to) {
  if (!is_open(from)) return 1;
  return dup2(from, to) == to;
}

static void exec_program(char** argv, char** envp) {
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, NULL);
  (void)setpgid(0, 0);
  if (!place_fd(kProgramStdin, STDIN_FILENO) || !place_fd(kProgramStdout, STDOUT_FILENO) ||
      !place_fd(kProgramStderr, STDERR_FILENO))
    report_and_exit(errno);
  /* The status pipe (close-on-exec) stays open until the exec. */
  for (int fd = kProgramStdin; fd <= kProgramStderr; ++fd) (void)close(fd);
  sweep_fds(kProgramStderr + 1, CLOSE_RANGE_CLOEXEC);
  sigset_t none;
  sigemptyset(&none);
  (void)sigprocmask(SIG_SETMASK, &none, NULL);
  execve(argv[0], argv, envp);
  report_and_exit(errno);
}

/* SIGKILL to every pid listed in the text of `fd` (space-separated). */
static void kill_listed(int fd) {
  char buf[4096];
  long pid = -1;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c >= '0' && c <= '9') {
        pid = (pid < 0 ? 0 : pid * 10) + (c - '0');
      } else {
        if (pid > 0) (void)kill((pid_t)pid, SIGKILL);
        pid = -1;
      }
    }
  }
  if (pid > 0) (void)kill((pid_t)pid, SIGKILL);
}

/* The parent named in /proc/PID/stat (after the command, which may hold any
 * character); 0 when it cannot be read. */
static pid_t parent_of(const char* pid) {
  char path[300];
  snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n;
  do {
    n = read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  (void)close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* close_paren = strrchr(buf, ')');
  if (!close_paren) return 0;
  char state = 0;
  int ppid = 0;
  if (sscanf(close_paren + 1, " %c %d", &state, &ppid) != 2) return 0;
  return (pid_t)ppid;
}

/* SIGKILL to every child of this (single-threaded) process; false when its
 * children cannot be listed at all. An orphan beneath it becomes its child
 * once its parent is gone, so repeated rounds reach every descendant. A
 * listed pid stays ours until we reap it. Kernels without the children file
 * have the process table read instead. */
static int kill_children(void) {
  const int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    kill_listed(fd);
    (void)close(fd);
    return 1;
  }
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  const pid_t self = getpid();
  /* A table that does not hold the reaper itself is no process table (a
   * folder mounted over /proc, another namespace's): it lists nothing. */
  int listed_self = 0;
  struct dirent* entry;
  while ((entry = readdir(proc)) != NULL) {
    if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
    const pid_t pid = (pid_t)atol(entry->d_name);
    if (pid == self) listed_self = 1;
    if (parent_of(entry->d_name) == self) (void)kill(pid, SIGKILL);
  }
  (void)closedir(proc);
  return listed_self;
}

/* Reaps the orphans that have ended; true once the program has ended (left
 * unreaped, so its group id cannot be taken by another process yet). */
static int program_ended(pid_t program) {
  for (;;) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0) return 1; /* no child at all */
    if (info.si_pid == 0) return 0;
    if (info.si_pid == program) return 1;
    (void)waitpid(info.si_pid, NULL, 0);
  }
}

static void exit_as(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const struct rlimit no_core = {0, 0};
    (void)setrlimit(RLIMIT_CORE, &no_core);
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    (void)sigaction(sig, &dfl, NULL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    (void)sigprocmask(SIG_UNBLOCK, &only, NULL);
    (void)kill(getpid(), sig);
  }
  _exit(127);
}

int main(int argc, char** argv) {
  /* Every signal blocked, whatever the spawn left: none may end the reaper
   * before it has taken the program's descendants with it. */
  sigset_t all;
  sigfillset(&all);
  (void)sigprocmask(SIG_SETMASK, &all, NULL);
  if (!is_open(kStatusFd)) status_fd = -1;
  if (argc < 4) report_and_exit(EINVAL);
  const pid_t parent = (pid_t)atol(argv[1]);
  const long words = atol(argv[2]);
  if (words < 1 || words > argc - 3) report_and_exit(EINVAL);
  /* The program's argv ends where its environment begins, which ends with ours. */
  char** program_argv = calloc((size_t)words + 1, sizeof *program_argv);
  if (!program_argv) report_and_exit(ENOMEM);
  memcpy(program_argv, argv + 3, (size_t)words * sizeof *program_argv);
  char** program_envp = argv + 3 + words;
  (void)prctl(PR_SET_NAME, "tlvn-reaper", 0, 0, 0);
  (void)fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
  (void)prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  /* An ignored SIGCHLD would have the children reaped unseen. */
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  (void)sigaction(SIGCHLD, &dfl, NULL);
  /* The parent ended before the death signal was set: nobody waits for us. */
  if (getppid() != parent) report_and_exit(ESRCH);
  const pid_t program = fork();
  if (program < 0) report_and_exit(errno);
  if (program == 0) exec_program(program_argv, program_envp);
  /* The program's descriptors and the status pipe are not the reaper's to
   * keep: the status pipe reads as closed once the program has started. */
  sweep_fds(kStatusFd, 0);
  status_fd = -1;

  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGCHLD);
  sigaddset(&wake, SIGTERM);
  while (!program_ended(program)) {
    if (sigwaitinfo(&wake, NULL) == SIGTERM) break;
  }
  (void)kill(-program, SIGKILL);
  int status = 0;
  int have_status = 0;
  for (;;) {
    int st = 0;
    pid_t pid = 0;
    while ((pid = waitpid(-1, &st, WNOHANG)) > 0) {
      if (pid != program) continue;
      status = st;
      have_status = 1;
    }
    if (pid < 0) break; /* no child left */
    if (!kill_children()) {
      /* Nothing lists what is left: wait for the program alone, and leave
       * the rest to whoever reaps orphans, rather than wait for processes
       * that nothing here can end. */
      if (!have_status && waitpid(program, &st, 0) == program) {
        status = st;
        have_status = 1;
      }
      break;
    }
    pid = waitpid(-1, &st, 0);
    if (pid == program) {
      status = st;
      have_status = 1;
    }
    if (pid < 0 && errno == ECHILD) break;
  }
  if (!have_status) _exit(127);
  exit_as(status);
  return 127;
}
