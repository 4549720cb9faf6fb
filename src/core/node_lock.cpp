/*
 * Takes an exclusive flock on the node's lock file and, for a replacement process, keeps trying
 * until the lock can be had. An attempt runs in a fixed order: open, flock, inode checks, then the
 * process id, so the file's content is touched only by the process that holds the lock. The lock
 * lives as long as the descriptor, which NodeLockState guards with a mutex and shares between its
 * owner and the keeper coroutine. The keeper repeats the attempt on a timer and moves a won
 * descriptor into that shared state, or ends the process when waiting has no more use.
 */
#include "core/node_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "core/log.hpp"
#include "core/process_exit.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"

namespace tlvn {
namespace {

constexpr log::Logger kNodeLockLog{"tolvane_worker::node_lock"};

bool is_permission_denied(int err) { return err == EACCES || err == EPERM; }

WorkerError lock_error(const std::string& path, util::IoError e) { return WorkerError::node_lock(path, std::move(e)); }

// Writes "<pid>\n" over the file's content through the locked descriptor.
std::expected<void, util::IoError> write_holder_pid(int fd) {
  // Without the truncate a shorter pid would leave old bytes behind: "678\n" written over
  // "12345\n" reads "678\n5\n". Truncating does not move the file offset, hence the seek that
  // follows.
  if (::ftruncate(fd, 0) != 0) return std::unexpected(util::IoError::last());
  if (::lseek(fd, 0, SEEK_SET) < 0) return std::unexpected(util::IoError::last());
  if (auto written = util::write_all(fd, std::to_string(::getpid()) + "\n"); !written) return written;
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(util::IoError::last());
  }
  return {};
}

// The inode checks made after every successful flock.
std::expected<void, util::IoError> check_lock_inode(int fd) {
  struct stat st {};
  // Looks at the open descriptor, not the path, so the inode checked is the one that was locked
  // even if the name has since changed.
  if (::fstat(fd, &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode)) return std::unexpected(util::IoError("lock inode is not a regular file"));
  // A count of 0 means the file was unlinked after the open: another process could then create and
  // lock a new file under the same name. A count above 1 means the inode has a second name.
  if (st.st_nlink != 1) return std::unexpected(util::IoError("lock inode must have exactly one filesystem link"));
  // The umask can narrow the mode given at creation (0644 under umask 077 becomes 0600). fchmod
  // ignores the umask, and the second fstat confirms that the mode took hold.
  if ((st.st_mode & 07777) != 0644) {
    if (::fchmod(fd, 0644) != 0) return std::unexpected(util::IoError::last());
    if (::fstat(fd, &st) != 0) return std::unexpected(util::IoError::last());
    if ((st.st_mode & 07777) != 0644) return std::unexpected(util::IoError("lock inode mode must be 0644"));
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return std::unexpected(util::IoError("lock inode must be owned by root or the current user"));
  }
  return {};
}

}  // namespace

std::string node_lock_path() { return "/run/lock/tolvane-worker.lock"; }

bool NodeLockState::held() const {
  std::lock_guard lock(mu_);
  return fd_.valid();
}

util::UniqueFd NodeLockState::take() {
  std::lock_guard lock(mu_);
  return std::move(fd_);
}

void NodeLockState::replace(util::UniqueFd fd) {
  // Declared outside the locked block so that the previous descriptor is closed after the mutex is
  // released.
  util::UniqueFd old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(fd_, std::move(fd));
  }
}

WorkerResult<NodeLockHandle> acquire_node_lock(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(path);
  // Rejects "" and "/". A bare file name passes: its parent is empty, so no directory is created
  // for it.
  if (path.empty() || !p.has_relative_path()) {
    return std::unexpected(lock_error(path, util::IoError("node lock path has no parent directory")));
  }
  if (const fs::path parent = p.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(lock_error(path, util::IoError(ec)));
  }

  bool writable = true;
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
  // matters because a flock belongs to the open file description: a program started by this
  // process would otherwise inherit it and keep the lock alive.
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd && is_permission_denied(errno)) {
    // Someone who may not write a root-owned lock file can still lock it.
    writable = false;
    // Without O_CREAT this succeeds only on a file that already exists; flock needs no write
    // access.
    fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) return std::unexpected(lock_error(path, util::IoError::last()));

  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) return std::unexpected(WorkerError::already_running(path));
    return std::unexpected(lock_error(path, util::IoError::from_errno(err)));
  }

  // From here on an error return destroys fd, which closes it and so gives the lock up again.
  if (auto ok = check_lock_inode(fd.get()); !ok) return std::unexpected(lock_error(path, std::move(ok).error()));

  // A read-only descriptor cannot be truncated (EINVAL on Linux): keep the lock
  // and leave the holder record as it was.
  if (writable) {
    // A permission error while recording the pid is tolerated, since the flock alone excludes
    // others; any other write error fails the whole attempt.
    if (auto ok = write_holder_pid(fd.get()); !ok && !is_permission_denied(ok.error().raw_os_error())) {
      return std::unexpected(lock_error(path, std::move(ok).error()));
    }
  }
  return NodeLockHandle{path, std::make_shared<NodeLockState>(std::move(fd))};
}

boost::asio::awaitable<void> node_lock_keeper(std::string path, std::shared_ptr<NodeLockState> shared,
                                              NodeLockKeeperOptions options) {
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  // With no callback the old side counts as alive for ever, so foreign_tries stays at 0 and the
  // wait has no limit.
  const auto old_side_alive = [&] { return !options.old_side_alive || options.old_side_alive(); };
  int foreign_tries = 0;
  for (;;) {
    // Asked again on each pass, so a handover given up during the wait stops further attempts at
    // the lock. While the old side lives, the loop then just sleeps and looks again.
    if (options.handover_given_up && options.handover_given_up()) {
      // The old side resumed and keeps the node; when it ends, the node is
      // its supervisor's to restart, not this aborted replacement's to take.
      if (!old_side_alive()) {
        kNodeLockLog.info("handover was given up and its old generation has ended; the replacement stops");
        exit_process_now(0, options.exit_process);
        co_return;
      }
    } else {
      // Read before the attempt: an old side that ends between the two
      // released the lock before it counted as gone.
      const bool old_alive = old_side_alive();
      auto acquired = acquire_node_lock(path);
      if (acquired) {
        // Only the descriptor moves over; the temporary state left in the handle is empty, so
        // destroying it does not free the lock.
        shared->replace(acquired->state->take());
        if (options.on_lock_taken) co_await spawn_blocking(options.on_lock_taken);
        co_return;
      }
      if (acquired.error().kind() != WorkerError::Kind::AlreadyRunning) {
        kNodeLockLog.error("replacement could not acquire the node lock after old generation exit",
                           {{"error", acquired.error().display()}});
        // An exit hook may return, so the co_return is needed to keep the loop from going on.
        exit_process_now(70, options.exit_process);
        co_return;
      }
      // Counts consecutive tries only: one pass that sees the old side alive starts again from 0.
      // With 10 tries and a 100 ms interval, the keeper gives up about 900 ms after the first such
      // try.
      foreign_tries = old_alive ? 0 : foreign_tries + 1;
      // The lower bound of 1 matters: with a setting of 0, a count of 0 would already end the
      // process while the old side still rightly holds the lock.
      if (foreign_tries >= std::max(options.foreign_holder_tries, 1)) {
        kNodeLockLog.error(
            "node lock is held by a worker other than the handover's old generation; "
            "the replacement stops",
            {{"path", path}});
        exit_process_now(70, options.exit_process);
        co_return;
      }
    }
    timer.expires_after(options.retry_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tlvn
