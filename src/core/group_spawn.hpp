#pragma once
// The one way the node starts a program: posix_spawn, the child the leader of
// a process group of its own (so it and all it starts can be signalled as
// one), its signal dispositions and mask reset, and no descriptor of the
// worker's beyond 0-2. Asio's sockets and many library descriptors are not
// close-on-exec; without the sweep a child would keep the worker's listeners
// bound and its controller and Docker connections open after the worker ends.
#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace tlvn {

struct GroupSpawnRequest {
  std::string program;  // a name without "/" is looked up in the worker's PATH
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value", the child's whole environment
  int stdin_fd = -1;             // -1: the worker's own standard input
  int stdout_fd = -1;            // -1: the worker's own
  int stderr_fd = -1;            // -1: the worker's own
};

// The child's pid, or the error number of the failed start.
[[nodiscard]] std::expected<pid_t, int> spawn_group_leader(const GroupSpawnRequest& request);

// Why a reaped group did not start: the error number of what failed, and
// where no way of running the reaper itself works on this host, a sentence
// that names each way's failure and what the operator can change.
struct ReapedSpawnError {
  int error = 0;
  std::string reaper_text;
  // The sentence when there is one, else the system's text of the error.
  [[nodiscard]] std::string display() const;
};

// The program run beneath a reaper of its own, for a program whose
// descendants must not outlive it even when they leave its process group
// (setsid) or lose their parent. The reaper is a small program of its own,
// carried in this library and started by posix_spawn from a sealed memory
// file: it shares no memory with this process (a fork would keep a copy of
// every page this process rewrites for as long as the run lasts), and every
// program linking the library has it, tests included, with nothing installed
// beside it. Where the kernel will not execute a memory file (vm.memfd_noexec,
// no /proc), it runs from a copy of it that the node keeps in a folder of its
// own, /var/lib/tolvane/reaper, reached only through folders that nobody but
// root can change; the copy of a build is locked while a process runs from
// it, and copies no process holds are removed when a process writes its own.
// Only a reaper image that was made is kept: a failure is tried afresh. It
// leads a process group of its own, is a child subreaper (so
// every orphan beneath it becomes its child, not init's) and starts the
// program as spawn_group_leader would, leader of another group. When the
// program ends, when the reaper receives SIGTERM, or when the thread that
// called this ends (its parent-death signal), the reaper kills the program's
// group and every process left beneath it, reaps them all, and ends as the
// program did: its exit code, or killed by its signal. This process never
// becomes a subreaper itself, so no orphan reaches its own waits. `program`
// is a path (no search); the pid is the reaper's; the error is that of the
// reaper's start or of the program's exec, which the call waits for.
[[nodiscard]] std::expected<pid_t, ReapedSpawnError> spawn_reaped_group(const GroupSpawnRequest& request);

}  // namespace tlvn
