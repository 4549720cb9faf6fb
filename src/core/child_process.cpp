#include "core/child_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/group_spawn.hpp"

extern char** environ;

namespace tlvn {

namespace {

// waitid's id type for a process file descriptor (Linux 5.4); glibc 2.36 does
// not name it.
constexpr int kIdTypePidfd = 3;

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

std::expected<Pipe, int> make_pipe() {
  std::array<int, 2> fds{};
  if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::unexpected(errno);
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

constexpr int kExpiryCheckMillis = 100;

// Keeps the last `keep` bytes; trimming only once the text holds twice that
// moves each byte at most twice.
void append_tail(std::string& text, const char* data, std::size_t n, std::size_t keep) {
  text.append(data, n);
  if (text.size() / 2 > keep) text.erase(0, text.size() - keep);
}

// A tail cut inside a UTF-8 sequence starts at the next character.
void finish_tail(std::string& text, std::size_t keep) {
  if (text.size() <= keep) return;
  std::size_t cut = text.size() - keep;
  for (int i = 0; i < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) ++cut;
  text.erase(0, cut);
}

// Reads both outputs to their end, or until the time is up. False when it was.
bool drain(Fd& out_fd, Fd& err_fd, ChildOutcome& outcome, const ChildRequest& request) {
  std::array<char, 65536> buf{};
  const int slice = request.expired ? kExpiryCheckMillis : -1;
  while (out_fd.get() >= 0 || err_fd.get() >= 0) {
    if (request.expired && request.expired()) return false;
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), slice) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      Fd& fd = i == 0 ? out_fd : err_fd;
      const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
      if (n > 0) {
        append_tail(i == 0 ? outcome.out : outcome.err, buf.data(), static_cast<std::size_t>(n), request.keep_tail);
      } else if (n == 0 || errno != EINTR) {
        fd.reset();
      }
    }
  }
  return true;
}

// Waits until the child has exited without reaping it, so its process group
// id cannot yet name another group. False when the time was up first.
bool await_exit_unreaped(int pidfd, const ChildRequest& request) {
  if (pidfd < 0 || !request.expired) return true;
  while (!request.expired()) {
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, kExpiryCheckMillis);
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return true;
  }
  return false;
}

// The exit through a process file descriptor, so a reaped and reused pid is
// never waited for; waitpid where the kernel has none.
siginfo_t wait_exit(pid_t pid, int pidfd) {
  siginfo_t info{};
  if (pidfd >= 0) {
    while (::waitid(static_cast<idtype_t>(kIdTypePidfd), static_cast<id_t>(pidfd), &info, WEXITED) != 0 &&
           errno == EINTR) {
    }
    return info;
  }
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
  return info;
}

}  // namespace

std::expected<ChildOutcome, std::string> run_child_captured(const ChildRequest& request) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return std::unexpected(os_error_text(out_pipe.error()));
  auto err_pipe = make_pipe();
  if (!err_pipe) return std::unexpected(os_error_text(err_pipe.error()));
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null_in.get() < 0) return std::unexpected(os_error_text(errno));

  const auto spawned = spawn_group_leader(
      {request.program, request.args, request.env, null_in.get(), out_pipe->write.get(), err_pipe->write.get()});
  if (!spawned) return std::unexpected(os_error_text(spawned.error()));
  const pid_t pid = *spawned;

  out_pipe->write.reset();
  err_pipe->write.reset();
  null_in.reset();
  const Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ChildOutcome outcome;
  const bool in_time =
      drain(out_pipe->read, err_pipe->read, outcome, request) && await_exit_unreaped(pidfd.get(), request);
  if (!in_time) {
    // The child is not reaped yet, so its pid still names its group.
    ::kill(-pid, SIGKILL);
    outcome.expired = true;
  }
  out_pipe->read.reset();
  err_pipe->read.reset();
  finish_tail(outcome.out, request.keep_tail);
  finish_tail(outcome.err, request.keep_tail);
  const siginfo_t info = wait_exit(pid, pidfd.get());
  if (info.si_code == CLD_EXITED) outcome.exit_code = info.si_status;
  return outcome;
}

std::vector<std::string> environment_without_prefix(std::string_view prefix) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with(prefix)) out.emplace_back(entry);
  }
  return out;
}

}  // namespace tlvn
