#include "core/group_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

// The reaper program (group_reaper.c), linked in as bytes.
extern "C" const unsigned char tlvn_reaper_image_begin[];
extern "C" const unsigned char tlvn_reaper_image_end[];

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

// The reaper program as a sealed memory file, made once per process and kept
// open (close-on-exec) for its life; the descriptor is open for reading only,
// since no file open for writing can be executed.
struct ReaperFile {
  int fd = -1;
  int error = 0;
};

ReaperFile make_reaper_file() {
  const int fd = ::memfd_create("tlvn-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return {-1, errno};
  const unsigned char* at = tlvn_reaper_image_begin;
  while (at < tlvn_reaper_image_end) {
    const ssize_t n = ::write(fd, at, static_cast<std::size_t>(tlvn_reaper_image_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      (void)::close(fd);
      return {-1, err};
    }
    at += n;
  }
  (void)::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int reader = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
  const int err = errno;
  (void)::close(fd);
  if (reader < 0) return {-1, err};
  return {reader, 0};
}

const ReaperFile& reaper_file() {
  static const ReaperFile file = make_reaper_file();
  return file;
}

// The reaper's fixed descriptors (see group_reaper.c).
constexpr int kReaperStatusFd = 3;
constexpr int kReaperProgramFds = 4;  // 4, 5, 6: the program's 0, 1, 2
// The reaper's own program file, run from there: the spawn's dup2s and sweep
// come before the exec, so it must sit where they leave it.
constexpr int kReaperImageFd = 7;
constexpr const char* kReaperImagePath = "/proc/self/fd/7";

// Descriptors above the reaper's fixed ones, closed when this goes: the
// spawn's dup2s then never read a descriptor that an earlier one replaced.
class HighFds {
 public:
  HighFds() { fds_.fill(-1); }
  ~HighFds() {
    for (const int fd : fds_)
      if (fd >= 0) (void)::close(fd);
  }
  HighFds(const HighFds&) = delete;
  HighFds& operator=(const HighFds&) = delete;
  // A copy of `fd` at 10 or above as slot `slot`; false when it cannot be made.
  bool copy(std::size_t slot, int fd) {
    if (fd < 0) return true;
    fds_[slot] = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    return fds_[slot] >= 0;
  }
  [[nodiscard]] int at(std::size_t slot) const { return fds_[slot]; }
  void close(std::size_t slot) {
    if (fds_[slot] >= 0) (void)::close(fds_[slot]);
    fds_[slot] = -1;
  }

 private:
  std::array<int, 5> fds_{};
};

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
  const ReaperFile& reaper_program = reaper_file();
  if (reaper_program.fd < 0) return std::unexpected(reaper_program.error);

  // The program's argv and environment go as words of the reaper's argv
  // (group_reaper.c); the reaper itself runs with an empty environment.
  std::vector<std::string> reaper_args{"tlvn-reaper", std::to_string(::getpid()),
                                       std::to_string(request.args.size() + 1), request.program};
  reaper_args.insert(reaper_args.end(), request.args.begin(), request.args.end());
  reaper_args.insert(reaper_args.end(), request.env.begin(), request.env.end());
  std::vector<char*> argv;
  for (auto& a : reaper_args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(errno);
  HighFds high;
  const bool copied = high.copy(0, status[1]) && high.copy(1, request.stdin_fd) && high.copy(2, request.stdout_fd) &&
                      high.copy(3, request.stderr_fd) && high.copy(4, reaper_program.fd);
  const int copy_error = errno;
  (void)::close(status[1]);
  if (!copied) {
    (void)::close(status[0]);
    return std::unexpected(copy_error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, high.at(0), kReaperStatusFd);
  for (std::size_t i = 1; i < 4; ++i)
    if (high.at(i) >= 0)
      posix_spawn_file_actions_adddup2(&actions, high.at(i), kReaperProgramFds + static_cast<int>(i) - 1);
  posix_spawn_file_actions_adddup2(&actions, high.at(4), kReaperImageFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, kReaperImageFd + 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  // Every signal at its default and blocked: none of this process's
  // dispositions reaches the reaper, and none arrives before it is set up.
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t reaper = 0;
  const int rc = ::posix_spawn(&reaper, kReaperImagePath, &actions, &attr, argv.data(), no_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the reaper's and the program's copies may keep the pipe open.
  high.close(0);
  if (rc != 0) {
    (void)::close(status[0]);
    return std::unexpected(rc);
  }
  // Closed unread once the program has started: the reaper closes its copy
  // after its fork and the program's goes with its exec.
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
