/*
 * Forks a child that detaches its mount namespace, mounts a tmpfs there and runs a callback, whose
 * text comes back to the parent over a pipe. The first byte of the report tells a result from an
 * error, so one stream carries both. The parent reads up to end of file, then reaps the child, and
 * turns the report into a value or an error.
 */
#include "private_tmpfs.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>

namespace tlvn::testing {

namespace {

// The child's report: one status byte ('0' the body's text, '1' an error text), then the text.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void child(int fd, const std::filesystem::path& mount_point, std::uint64_t size_bytes,
                        const std::function<std::string()>& body) {
  // Reads errno when it builds the message, so no other call may come between the failing one and
  // fail().
  auto fail = [&](const std::string& what) {
    write_all(fd, "1" + what + ": " + std::strerror(errno));
    ::_exit(1);
  };
  if (::unshare(CLONE_NEWNS) != 0) fail("unshare");
  // Nothing mounted here may reach the host's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
  std::error_code ec;
  // The error code isn't looked at: if the folder is still missing, the mount below fails and
  // reports it.
  std::filesystem::create_directories(mount_point, ec);
  // For 64 << 20 bytes this is "size=67108864,mode=0755".
  const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
  if (::mount("tlvn-test", mount_point.c_str(), "tmpfs", 0, options.c_str()) != 0) fail("mount tmpfs");
  std::string report;
  try {
    report = "0" + body();
  } catch (const std::exception& e) {
    report = std::string("1exception: ") + e.what();
  }
  write_all(fd, report);
  // No exit handlers: the parent's atexit work (and its leak check) is not the child's.
  ::_exit(0);
}

}  // namespace

std::expected<std::string, std::string> run_with_private_tmpfs(const std::filesystem::path& mount_point,
                                                               std::uint64_t size_bytes,
                                                               const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(std::string("fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], mount_point, size_bytes, body);
  }
  ::close(fds[1]);
  std::string report;
  char buf[4096];
  // End of file needs every write end closed: the parent closed its own above, the child's goes
  // when it exits.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Reaped only after the pipe is drained: a child blocked on writing a long report would never
  // exit.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An empty text from `body` still arrives as "0", so no bytes at all means the child ended
  // before it could report.
  if (report.empty()) {
    return std::unexpected("the tmpfs child ended without a report (status " + std::to_string(status) + ")");
  }
  if (report[0] != '0') return std::unexpected(report.substr(1));
  return report.substr(1);
}

}  // namespace tlvn::testing
