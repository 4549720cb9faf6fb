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

}  // namespace tlvn
