/*
 * Runs commands in a mount namespace that a sleeping keeper process holds open. The constructor
 * starts the keeper and waits for its "ready"; from then on the node is reached through the
 * keeper's /proc entries, ns/mnt for nsenter and root for host_path(). run() waits for its
 * command, while start() leaves one running and notes it in started_, the list that stop() and the
 * destructor work from. run_worker_isolated() uses no keeper: it hands the worker straight to
 * ns-run.
 */
#include "isolated_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tlvn::testing {
namespace {

// The pointers lead into the strings of `args`, so `args` must stay alive and unchanged until the
// spawn is done. The closing null marks the end of the list for posix_spawn.
std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

std::string ns_mount_arg(pid_t keeper) { return "--mount=/proc/" + std::to_string(keeper) + "/ns/mnt"; }

}  // namespace

std::filesystem::path ns_run_script() { return source_path("testing/ns/ns-run"); }

ProcessResult run_worker_isolated(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv{ns_run_script().string(), worker_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

IsolatedNode::IsolatedNode() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on stdout loses O_CLOEXEC and survives the exec; the pipe's original ends do not.
  // Once the parent closes its write end below, a keeper that dies early gives the read loop an
  // end-of-file instead of a hang.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<std::string> args{ns_run_script().string(), "--hold"};
  auto argp = c_args(args);
  const int rc = ::posix_spawn(&keeper_, argp[0], &actions, nullptr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start testing/ns/ns-run");
  }
  // unshare and the script exec in place, so keeper_ ends up as the sleeping
  // process inside the namespace once "ready" is printed.
  std::string line;
  char c = 0;
  while (line.size() < 64 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  if (line != "ready") {
    ::kill(keeper_, SIGKILL);
    ::waitpid(keeper_, nullptr, 0);
    throw std::runtime_error("private mount namespace not ready (is this root?)");
  }
}

IsolatedNode::~IsolatedNode() {
  // stop() erases from started_, so the loop walks a copy.
  for (pid_t pid : std::vector<pid_t>(started_)) stop(pid);
  ::kill(keeper_, SIGKILL);
  ::waitpid(keeper_, nullptr, 0);
}

std::filesystem::path IsolatedNode::host_path(const std::filesystem::path& inside) const {
  // relative_path() drops the leading slash; joining an absolute path would discard the /proc
  // part. With keeper 4321, /etc/x becomes /proc/4321/root/etc/x.
  return std::filesystem::path("/proc/" + std::to_string(keeper_) + "/root") / inside.relative_path();
}

ProcessResult IsolatedNode::run(const std::vector<std::string>& argv, const ProcessOptions& options) const {
  std::vector<std::string> full{"nsenter", ns_mount_arg(keeper_), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return run_process(full, options);
}

ProcessResult IsolatedNode::run_worker(const std::vector<std::string>& args, const ProcessOptions& options) const {
  std::vector<std::string> argv{worker_binary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, options);
}

pid_t IsolatedNode::start(const std::vector<std::string>& argv) {
  // nsenter joins a mount namespace without forking, so the pid is the command's.
  std::vector<std::string> full{"nsenter", ns_mount_arg(keeper_), "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  auto argp = c_args(full);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child lead a new group numbered like its own pid, which lets stop() reach
  // the command and its children through -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, &attr, argp.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // rc tells only whether nsenter started; a command that nsenter cannot run exits early instead
  // of throwing here.
  if (rc != 0) throw std::runtime_error("cannot start " + argv.front() + " in the isolated node");
  started_.push_back(pid);
  return pid;
}

void IsolatedNode::stop(pid_t pid) {
  auto it = std::find(started_.begin(), started_.end(), pid);
  // Only pids still listed are signalled, so a second stop() cannot hit a process that has since
  // been given the same number.
  if (it == started_.end()) return;
  started_.erase(it);
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool IsolatedNode::wait_until_locked(const std::filesystem::path& inside) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::open(host_path(inside).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      // An flock belongs to the open file description, so this fresh open conflicts with any other
      // holder, and LOCK_EX conflicts with a shared lock as well. A file that does not exist yet
      // just means another round.
      const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
      ::close(fd);  // also drops the probe's own lock when it got one
      if (held) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace tlvn::testing
