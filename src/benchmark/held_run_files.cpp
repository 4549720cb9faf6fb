/*
 * Uses flock as the mark that a run file is in use, both to hold a new one and to sweep leftovers.
 * Both functions open the name without following links, lock without waiting, then compare device
 * and inode with the name again, because a lock belongs to the opened file, not to its name.
 */
#include "benchmark/held_run_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tlvn::benchmark {

namespace {

bool same_run_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `name` of the folder still names the file open at `fd`.
bool run_file_still_named(int dir_fd, const std::string& name, int fd) {
  struct stat at_name {};
  struct stat held {};
  return ::fstatat(dir_fd, name.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &held) == 0 &&
         same_run_file(at_name, held);
}

}  // namespace

std::expected<std::optional<util::UniqueFd>, util::IoError> hold_new_run_file(int dir_fd, const std::string& name,
                                                                              int written_fd) {
  util::UniqueFd hold(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!hold) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(util::IoError::last());
  }
  struct stat opened {};
  struct stat written {};
  if (::fstat(hold.get(), &opened) != 0 || ::fstat(written_fd, &written) != 0)
    return std::unexpected(util::IoError::last());
  if (!same_run_file(opened, written)) return std::nullopt;
  // The lock belongs to this open, separate from written_fd, so closing written_fd does not drop
  // it.
  if (::flock(hold.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    return std::unexpected(util::IoError::last());
  }
  // A sweep may have locked, unlinked and closed the file between the open and the lock above; the
  // lock then succeeds on a file without a name.
  if (!run_file_still_named(dir_fd, name, hold.get())) return std::nullopt;
  return std::optional<util::UniqueFd>(std::move(hold));
}

bool remove_run_file_when_unheld(int dir_fd, const std::string& name) {
  // O_NONBLOCK keeps a FIFO at the name from stalling the open; S_ISREG then turns it away.
  util::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Held: a running benchmark's, of this worker's other process in a handover.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!run_file_still_named(dir_fd, name, fd.get())) return false;
  // The lock is kept until after the unlink, so a concurrent hold_new_run_file cannot lock the
  // file while its name is going.
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

}  // namespace tlvn::benchmark
