#include "core/group_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

// The reaper program (group_reaper.c), linked in as bytes.
extern "C" const unsigned char tlvn_reaper_image_begin[];
extern "C" const unsigned char tlvn_reaper_image_end[];

namespace tlvn {
namespace {

constexpr log::Logger kGroupSpawnLog{"tolvane_worker::group_spawn"};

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

// The reaper's fixed descriptors (see group_reaper.c).
constexpr int kReaperStatusFd = 3;
constexpr int kReaperProgramFds = 4;  // 4, 5, 6: the program's 0, 1, 2
// The memory file the reaper is run from, run from there: the spawn's dup2s
// and sweep come before the exec, so it must sit where they leave it.
constexpr int kReaperImageFd = 7;
constexpr const char* kReaperImagePath = "/proc/self/fd/7";

// MFD_EXEC (Linux 6.3), which older headers lack: where vm.memfd_noexec is 1
// a memory file made without it can never be executed.
constexpr unsigned kMfdExec = 0x0010U;

// Where a memory file may not be executed, the reaper runs from a copy on
// disk, by its path: a folder of the node's own that only root may change,
// all the way up, on the state folder's filesystem (which must allow exec,
// as the benchmark's staged program already needs).
constexpr std::array<std::string_view, 2> kReaperCopyAncestors = {"var", "lib"};
constexpr std::string_view kReaperCopyRoot = "tolvane";
constexpr std::string_view kReaperCopyDirName = "reaper";
constexpr std::string_view kReaperCopyDir = "/var/lib/tolvane/reaper";
// The copy's name carries a digest of the program, so the processes of one
// build share one copy and a handover's two builds each keep their own.
constexpr std::string_view kReaperCopyPrefix = "tlvn-reaper.";

std::string_view reaper_program_bytes() {
  return {reinterpret_cast<const char*>(tlvn_reaper_image_begin),
          static_cast<std::size_t>(tlvn_reaper_image_end - tlvn_reaper_image_begin)};
}

std::string errno_text(int err) { return util::IoError::from_errno(err).display(); }

// What the reaper is run from, made once and kept for as long as it works;
// only a success is ever kept, so a failure that passes (descriptors or
// memory exhausted) is tried afresh by the next call. The descriptor is open
// for reading only, since no file open for writing can be executed.
struct ReaperImage {
  // The sealed memory file; or the copy on disk, its shared lock held for
  // the process's life so that no other process's sweep removes it.
  util::UniqueFd fd;
  std::string exec_path;
  bool in_memory = true;
};
using ReaperImagePtr = std::shared_ptr<const ReaperImage>;

// Why one way of running the reaper did not work. `refused`: this host does
// not allow that way, so the other is tried; otherwise the failure may pass
// and is the call's error as it is.
struct ImageFailure {
  int error = 0;
  std::string why;
  bool refused = false;
};

std::expected<ReaperImage, ImageFailure> make_memory_image() {
  int made = ::memfd_create("tlvn-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING | kMfdExec);
  // Kernels before 6.3 refuse the flag they do not know.
  if (made < 0 && errno == EINVAL) made = ::memfd_create("tlvn-reaper", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (made < 0) {
    const int err = errno;
    // vm.memfd_noexec=2 refuses every memory file that could be executed.
    if (err != EACCES && err != EPERM && err != ENOSYS && err != EINVAL) return std::unexpected(ImageFailure{err});
    return std::unexpected(
        ImageFailure{err, "memfd_create refused an executable memory file: " + errno_text(err), true});
  }
  util::UniqueFd memory(made);
  struct stat st {};
  if (::fstat(memory.get(), &st) != 0) return std::unexpected(ImageFailure{errno});
  if ((st.st_mode & S_IXUSR) == 0)
    return std::unexpected(ImageFailure{EACCES, "memory files are made non-executable here (vm.memfd_noexec)", true});
  const std::string_view bytes = reaper_program_bytes();
  if (auto written = util::write_all(memory.get(), bytes); !written)
    return std::unexpected(ImageFailure{written.error().raw_os_error()});
  (void)::fcntl(memory.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  const std::string self = "/proc/self/fd/" + std::to_string(memory.get());
  util::UniqueFd reader(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader) {
    const int err = errno;
    // Only /proc reaches a memory file by a path, for the read-only reopen
    // here and for the exec in the child.
    if (err != ENOENT && err != ENOTDIR && err != EACCES && err != EPERM) return std::unexpected(ImageFailure{err});
    return std::unexpected(ImageFailure{err, "a memory file cannot be run without /proc: " + errno_text(err), true});
  }
  return ReaperImage{std::move(reader), kReaperImagePath, true};
}

// A folder on the way to the copy: the copy is run by its path, so nobody but
// root (or this node's own user) may rename or replace anything on the way.
std::expected<void, std::string> check_root_only(const util::DirFd& dir) {
  auto st = dir.stat();
  if (!st) return std::unexpected(st.error().display());
  if (st->st_uid != 0 && st->st_uid != ::geteuid())
    return std::unexpected("\"" + dir.path().string() + "\" belongs to uid " + std::to_string(st->st_uid));
  if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected("\"" + dir.path().string() + "\" is writable by group or others");
  return {};
}

// The copy's folder, checked by descriptor from / down and created where
// missing (the copy's own folder 0700, this node's alone).
std::expected<util::DirFd, ImageFailure> open_copy_dir() {
  const auto refuse = [](std::string why) { return std::unexpected(ImageFailure{EACCES, std::move(why), true}); };
  const auto failed = [](const util::IoError& e) {
    return std::unexpected(ImageFailure{e.raw_os_error() != 0 ? e.raw_os_error() : EIO, e.display(), true});
  };
  auto dir = util::DirFd::open_trusted("/");
  if (!dir) return failed(dir.error());
  if (auto ok = check_root_only(*dir); !ok) return refuse(std::move(ok).error());
  for (const auto step : kReaperCopyAncestors) {
    dir = dir->open_dir(step);
    if (!dir) return failed(dir.error());
    if (auto ok = check_root_only(*dir); !ok) return refuse(std::move(ok).error());
  }
  dir = dir->make_dirs(kReaperCopyRoot, 0755);
  if (!dir) return failed(dir.error());
  if (auto ok = check_root_only(*dir); !ok) return refuse(std::move(ok).error());
  dir = dir->make_private_dirs(kReaperCopyDirName);
  if (!dir) return failed(dir.error());
  struct statvfs fs {};
  if (::fstatvfs(dir->get(), &fs) != 0) return failed(util::IoError::last());
  if ((fs.f_flag & ST_NOEXEC) != 0) return refuse("its filesystem is mounted noexec");
  return std::move(*dir);
}

// Copies of other builds, and temporary files of writes cut short, that no
// running process holds any more. Runs under the folder's lock, which every
// writer holds from its temporary file until its copy is locked.
void sweep_unheld_copies(const util::DirFd& dir, std::string_view keep) {
  auto names = util::dir_names_at(dir.get());
  if (!names) return;
  for (const auto& name : *names) {
    if (name == keep) continue;
    if (!name.starts_with(kReaperCopyPrefix) && !name.starts_with(util::kAtomicTempPrefix)) continue;
    util::UniqueFd held(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (held && ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlinkat(dir.get(), name.c_str(), 0);
  }
}

// The copy `name` when it is exactly the program: a regular file of this
// user's, mode 0500, with the program's bytes.
util::UniqueFd open_whole_copy(const util::DirFd& dir, const std::string& name, std::string_view bytes) {
  util::UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0500 ||
      st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) != bytes.size())
    return {};
  std::string held(bytes.size(), '\0');
  std::size_t at = 0;
  while (at < held.size()) {
    const ssize_t n = ::pread(fd.get(), held.data() + at, held.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    at += static_cast<std::size_t>(n);
  }
  if (held != bytes) return {};
  return fd;
}

std::expected<ReaperImage, ImageFailure> make_disk_image() {
  auto dir = open_copy_dir();
  if (!dir) return std::unexpected(std::move(dir).error());
  const std::string_view bytes = reaper_program_bytes();
  const std::string name = std::string(kReaperCopyPrefix) + util::sha256_hex(bytes).substr(0, 16);
  // Held until the copy is locked: another process's sweep must not take a
  // copy between its write and its lock.
  while (::flock(dir->get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(ImageFailure{errno, errno_text(errno)});
  sweep_unheld_copies(*dir, name);
  util::UniqueFd copy = open_whole_copy(*dir, name, bytes);
  if (!copy) {
    if (auto written = util::write_file_atomic_at(*dir, name, bytes, 0500); !written) {
      const int err = written.error().raw_os_error();
      return std::unexpected(ImageFailure{err != 0 ? err : EIO, written.error().display()});
    }
    copy = open_whole_copy(*dir, name, bytes);
    if (!copy) return std::unexpected(ImageFailure{EIO, "the copy just written does not read back whole"});
  }
  while (::flock(copy.get(), LOCK_SH) != 0)
    if (errno != EINTR) return std::unexpected(ImageFailure{errno, errno_text(errno)});
  return ReaperImage{std::move(copy), std::string(kReaperCopyDir) + "/" + name, false};
}

// The operator's text when neither way works here.
std::string no_way_to_run(std::string_view memory_why, std::string_view disk_why) {
  return "cannot start the process reaper: " + std::string(memory_why) + "; and its copy in " +
         std::string(kReaperCopyDir) + " cannot be run either: " + std::string(disk_why) +
         "; let the worker execute memory files (vm.memfd_noexec=0 and /proc mounted), or keep /var/lib/tolvane "
         "owned by root, writable by nobody else and on a filesystem mounted with exec";
}

std::mutex g_reaper_image_mutex;
ReaperImagePtr g_reaper_image;

// The image the reaper runs from: the one kept, else a memory file, else
// (where `memory_refused` says the kernel would not run one, or one cannot
// be made) the copy on disk.
std::expected<ReaperImagePtr, ReapedSpawnError> reaper_image(std::string memory_refused) {
  const std::lock_guard lock(g_reaper_image_mutex);
  if (g_reaper_image) return g_reaper_image;
  if (memory_refused.empty()) {
    auto memory = make_memory_image();
    if (memory) {
      g_reaper_image = std::make_shared<const ReaperImage>(std::move(*memory));
      return g_reaper_image;
    }
    if (!memory.error().refused) return std::unexpected(ReapedSpawnError{memory.error().error, {}});
    memory_refused = std::move(memory.error().why);
  }
  auto disk = make_disk_image();
  if (!disk)
    return std::unexpected(ReapedSpawnError{disk.error().error, no_way_to_run(memory_refused, disk.error().why)});
  kGroupSpawnLog.warn("a memory file cannot be executed here; the process reaper runs from its copy on disk",
                      {{"reason", memory_refused}, {"path", disk->exec_path}});
  g_reaper_image = std::make_shared<const ReaperImage>(std::move(*disk));
  return g_reaper_image;
}

// Forgets an image the kernel refused to run, unless another call has
// replaced it already.
void forget_reaper_image(const ReaperImagePtr& refused) {
  const std::lock_guard lock(g_reaper_image_mutex);
  if (g_reaper_image == refused) g_reaper_image.reset();
}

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

std::string ReapedSpawnError::display() const { return reaper_text.empty() ? errno_text(error) : reaper_text; }

namespace {

// A failed start: the error number, and whether it was the exec of the
// reaper itself that failed (rather than the program's, or a descriptor).
struct StartFailure {
  int error = 0;
  bool reaper_exec = false;
};

std::expected<pid_t, StartFailure> start_reaper(const ReaperImage& image, const GroupSpawnRequest& request) {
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
  if (::pipe2(status, O_CLOEXEC) != 0) return std::unexpected(StartFailure{errno});
  HighFds high;
  // The copy on disk is run by its path; only the memory file needs a
  // descriptor in the child.
  const bool copied = high.copy(0, status[1]) && high.copy(1, request.stdin_fd) && high.copy(2, request.stdout_fd) &&
                      high.copy(3, request.stderr_fd) && (!image.in_memory || high.copy(4, image.fd.get()));
  const int copy_error = errno;
  (void)::close(status[1]);
  if (!copied) {
    (void)::close(status[0]);
    return std::unexpected(StartFailure{copy_error});
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, high.at(0), kReaperStatusFd);
  for (std::size_t i = 1; i < 4; ++i)
    if (high.at(i) >= 0)
      posix_spawn_file_actions_adddup2(&actions, high.at(i), kReaperProgramFds + static_cast<int>(i) - 1);
  if (image.in_memory) posix_spawn_file_actions_adddup2(&actions, high.at(4), kReaperImageFd);
  posix_spawn_file_actions_addclosefrom_np(&actions, image.in_memory ? kReaperImageFd + 1 : kReaperImageFd);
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
  int rc = ::posix_spawn(&reaper, image.exec_path.c_str(), &actions, &attr, argv.data(), no_env);
  // A copy just written may still be open for writing in a child that
  // another thread forked meanwhile, until that child's exec closes it.
  for (int busy = 0; rc == ETXTBSY && busy < 100; ++busy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    rc = ::posix_spawn(&reaper, image.exec_path.c_str(), &actions, &attr, argv.data(), no_env);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // Only the reaper's and the program's copies may keep the pipe open.
  high.close(0);
  if (rc != 0) {
    (void)::close(status[0]);
    // The file actions fail with the errors of dup2 and close alone.
    return std::unexpected(StartFailure{rc, rc != EBADF && rc != EMFILE});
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
    return std::unexpected(StartFailure{err});
  }
  return reaper;
}

// The kernel would not run the image: its exec was refused, or the file is
// gone (no /proc in this namespace, a copy someone removed).
bool exec_refused(int err) { return err == EACCES || err == EPERM || err == ENOENT || err == ENOEXEC; }

}  // namespace

std::expected<pid_t, ReapedSpawnError> spawn_reaped_group(const GroupSpawnRequest& request) {
  std::string memory_refused;
  // A refused memory file moves on to the copy on disk; a copy that is gone
  // is written again, once.
  for (int attempt = 0;; ++attempt) {
    auto image = reaper_image(memory_refused);
    if (!image) return std::unexpected(std::move(image).error());
    auto started = start_reaper(**image, request);
    if (started) return *started;
    const StartFailure failed = started.error();
    if (!failed.reaper_exec || !exec_refused(failed.error)) return std::unexpected(ReapedSpawnError{failed.error, {}});
    forget_reaper_image(*image);
    const std::string why = "the kernel refused to execute it: " + errno_text(failed.error);
    if ((*image)->in_memory) {
      memory_refused = "a memory file cannot be executed here, " + why;
    } else if (attempt >= 2) {
      return std::unexpected(ReapedSpawnError{
          failed.error, no_way_to_run(memory_refused.empty() ? "no memory file was tried" : memory_refused, why)});
    }
  }
}

}  // namespace tlvn
