#include "handover/self_update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "handover/update_marker.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/state_write.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kInstallLog{"tolvane_worker::self_update"};
constexpr std::string_view kDeletedMark = " (deleted)";

std::int64_t install_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void remove_quietly(const std::filesystem::path& p) { ::unlink(p.c_str()); }

// Removes what stands at `p`, if anything: looked at first, as a read-only
// folder refuses even the removal of a name that is not there.
std::expected<void, util::IoError> remove_if_present(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(util::IoError::last());
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  return {};
}

// The old bytes with the kernel's in-file copy, else an 8192-byte loop for
// file systems that cannot (EXDEV before 5.3, FUSE, some overlays).
std::expected<void, util::IoError> copy_contents(int from, int to) {
  bool copied_any = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) {
      copied_any = true;
      continue;
    }
    if (n == 0) return {};
    if (errno == EINTR) continue;
    const int err = errno;
    const bool unsupported = err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL || err == EBADF;
    if (copied_any || !unsupported) return std::unexpected(util::IoError::from_errno(err));
    break;
  }
  char block[8192];
  for (;;) {
    const ssize_t n = ::read(from, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::last());
    }
    if (n == 0) return {};
    if (auto w = util::write_all(to, std::string_view(block, static_cast<std::size_t>(n))); !w) return w;
  }
}

// The backup is written under this name beside it and renamed over it only
// once whole and flushed: a copy cut short (a full disk, a kill) never takes
// the place of the backup that a crash-loop rollback restores. The name is
// fixed so that the next start or install removes what a killed one left.
std::filesystem::path backup_temp_path(const std::filesystem::path& backup) {
  return backup.parent_path() / (std::string(util::kAtomicTempPrefix) + backup.filename().string() + ".tmp");
}

// The whole, flushed copy once the marker names the new build: renamed here
// before the swap, and over the backup once the install can no longer be
// taken back, so that the copy of the running build always has a name the
// crash-loop rollback reads from the moment the new build can be in place,
// and the backup stays what it was for as long as an undo may need it.
std::filesystem::path backup_ready_path(const std::filesystem::path& backup) {
  return backup.parent_path() / (std::string(util::kAtomicTempPrefix) + backup.filename().string() + ".ready");
}

// The copy of the running build, whole and flushed under the temporary name.
// It stays there until the new build is in place and on disk: until then the
// backup at <exe>.bak is still the one that the marker of the running build
// promises, and this copy is what puts the running build back.
std::expected<void, util::IoError> write_rollback_copy(const std::filesystem::path& source,
                                                       const std::filesystem::path& temp) {
  util::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return std::unexpected(util::IoError::last());
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(util::IoError(std::string("running executable is not a regular file")));
  const mode_t mode = st.st_mode & 07777;
  // Whatever lies at the temporary name is a leftover or a planted link: the
  // copy is always a file created new, never written through a link.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  util::UniqueFd to(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!to) return std::unexpected(util::IoError::last());
  const auto fail = [&](util::IoError err) -> std::expected<void, util::IoError> {
    to.reset();
    remove_quietly(temp);
    return std::unexpected(std::move(err));
  };
  // The umask narrows the creation mode: set the source's bits exactly.
  if (::fchmod(to.get(), mode) != 0) return fail(util::IoError::last());
  if (auto c = copy_contents(from.get(), to.get()); !c) return fail(c.error());
  struct stat copied {};
  if (::fstat(to.get(), &copied) != 0) return fail(util::IoError::last());
  if (copied.st_size != st.st_size) {
    return fail(
        util::IoError("copied " + std::to_string(copied.st_size) + " of " + std::to_string(st.st_size) + " bytes"));
  }
  if (::fsync(to.get()) != 0) return fail(util::IoError::last());
  if (::close(to.release()) != 0) return fail(util::IoError::last());
  return {};
}

// Keeps the marker as it is before an install beside it (previous_update_marker_path):
// the very file, by a second link, or an empty file when there is none.
std::expected<void, util::IoError> keep_previous_marker(const std::filesystem::path& marker,
                                                        const SelfUpdateSite::FolderFlush& flush_folder) {
  const auto previous = previous_update_marker_path(marker);
  std::error_code ec;
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return std::unexpected(util::IoError(ec));
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  if (::link(marker.c_str(), previous.c_str()) != 0) {
    if (errno != ENOENT) return std::unexpected(util::IoError::last());
    util::UniqueFd none(::open(previous.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!none) return std::unexpected(util::IoError::last());
    if (::fsync(none.get()) != 0) return std::unexpected(util::IoError::last());
  }
  return flush_folder(marker.parent_path());
}

// Puts the marker kept before the install back in its place, or removes the
// marker when there was none; nothing when none is kept. One rename where a
// marker was kept; where there was none, the marker goes before the empty
// file that says so, so that a kill between the two is finished the same way.
std::expected<void, util::IoError> put_back_previous_marker(const std::filesystem::path& marker,
                                                            const SelfUpdateSite::FolderFlush& flush_folder) {
  const auto previous = previous_update_marker_path(marker);
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(util::IoError::last());
  }
  struct stat current {};
  const bool still_in_place = ::lstat(marker.c_str(), &current) == 0 && current.st_dev == st.st_dev &&
                              current.st_ino == st.st_ino;
  if (still_in_place) {
    // Kept, and never replaced (the install stopped before its fresh
    // marker): the marker is what it was. A rename between two links of one
    // file changes nothing and would leave the kept one to come back over
    // whatever the marker says later.
    if (::unlink(previous.c_str()) != 0) return std::unexpected(util::IoError::last());
  } else if (S_ISREG(st.st_mode) && st.st_size > 0) {
    if (::rename(previous.c_str(), marker.c_str()) != 0) return std::unexpected(util::IoError::last());
  } else {
    if (auto removed = remove_if_present(marker); !removed) return removed;
    if (auto removed = remove_if_present(previous); !removed) return removed;
  }
  return flush_folder(marker.parent_path());
}

// The install can no longer be taken back: the marker kept before it goes.
std::expected<void, util::IoError> drop_previous_marker(const std::filesystem::path& marker,
                                                        const SelfUpdateSite::FolderFlush& flush_folder) {
  const auto previous = previous_update_marker_path(marker);
  struct stat st {};
  if (::lstat(previous.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(util::IoError::last());
  }
  if (::unlink(previous.c_str()) != 0) return std::unexpected(util::IoError::last());
  return flush_folder(marker.parent_path());
}

// The new bytes at <exe>.new, created new (never through a link), with their
// final mode from the first byte on, flushed.
std::expected<void, std::string> stage_new_executable(const std::filesystem::path& staged, std::string_view bytes) {
  // Whatever lies at the staged name (a file of a failed install, or a link
  // planted there) is removed first.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot stage new binary: " + util::IoError::last().display());
  }
  util::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return std::unexpected("cannot stage new binary: " + util::IoError::last().display());
  const auto fail = [&](std::string what, const util::IoError& err) -> std::expected<void, std::string> {
    out.reset();
    remove_quietly(staged);
    return std::unexpected(std::move(what) + err.display());
  };
  if (auto w = util::write_all(out.get(), bytes); !w) return fail("cannot stage new binary: ", w.error());
  // The umask may have narrowed the creation mode.
  if (::fchmod(out.get(), 0755) != 0) return fail("cannot chmod new binary: ", util::IoError::last());
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    return fail("cannot flush new binary: ", util::IoError::last());
  }
  return {};
}

}  // namespace

std::filesystem::path executable_sibling(const std::filesystem::path& executable, std::string_view extension) {
  auto sibling = executable;
  sibling.replace_extension(extension);
  return sibling;
}

std::filesystem::path rollback_source(const std::filesystem::path& executable) {
  const auto backup = executable_sibling(executable, "bak");
  const auto ready = backup_ready_path(backup);
  const auto staged = executable_sibling(executable, "new");
  struct stat st {};
  // The install removes the ready copy before the staged build whenever it
  // takes itself back, and the swap is what consumes the staged build: a
  // ready copy without a staged build beside it is the build before the one
  // in place.
  if (::lstat(ready.c_str(), &st) == 0 && ::lstat(staged.c_str(), &st) != 0 && errno == ENOENT) return ready;
  return backup;
}

std::expected<void, std::string> restore_rollback_backup(const std::filesystem::path& executable) {
  const auto source = rollback_source(executable);
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected("rollback backup " + source.string() + " is missing");
  }
  if (::rename(source.c_str(), executable.c_str()) != 0) {
    return std::unexpected("restore rollback backup: " + util::IoError::last().display());
  }
  if (auto synced = util::sync_dir(executable.parent_path()); !synced) {
    kInstallLog.warn("restored rollback backup, but cannot flush its directory", {{"error", synced.error().display()}});
  }
  return {};
}

namespace {

// undo_install, under the marker lock its caller holds.
std::optional<std::string> take_back_install(const std::filesystem::path& executable,
                                             const std::filesystem::path& marker, const FolderFlush& flush_folder) {
  const auto ready = backup_ready_path(executable_sibling(executable, "bak"));
  // The one step that brings the build before back: until it happens the
  // install stands whole, with its marker, and the ready copy is what a crash
  // loop of it restores.
  if (::rename(ready.c_str(), executable.c_str()) != 0) {
    if (errno == ENOENT) return "rollback backup " + ready.string() + " is missing";
    return "restore rollback backup: " + util::IoError::last().display();
  }
  if (auto synced = flush_folder(executable.parent_path()); !synced) {
    kInstallLog.warn("put the previous executable back, but cannot flush its directory",
                     {{"error", synced.error().display()}});
  }
  // From here a start finishes what a kill leaves undone: the kept marker
  // without a ready copy beside it goes back (settle_update_leftovers).
  struct stat st {};
  if (::lstat(previous_update_marker_path(marker).c_str(), &st) != 0 && errno == ENOENT) {
    // Nothing says what watched the build before: it runs unwatched rather
    // than under the probation of the build just taken back.
    remove_update_marker(marker);
    return std::nullopt;
  }
  if (auto put_back = put_back_previous_marker(marker, flush_folder); !put_back) {
    kInstallLog.error("cannot put the previous update marker back after taking an install back",
                      {{"error", put_back.error().display()}});
  }
  return std::nullopt;
}

// settle_update_leftovers, under the marker lock its caller holds.
std::expected<void, util::IoError> settle_leftovers(const std::filesystem::path& executable,
                                                    const std::filesystem::path& marker,
                                                    const FolderFlush& flush_folder) {
  const auto backup = executable_sibling(executable, "bak");
  const auto ready = backup_ready_path(backup);
  const auto staged = executable_sibling(executable, "new");
  const auto copy = backup_temp_path(backup);
  if (auto removed = remove_if_present(copy); !removed) return removed;
  struct stat st {};
  // The staged build still there: the swap never happened, and the running
  // build is the one in place. The ready copy of it goes before the staged
  // build (see rollback_source), the marker before the install comes back.
  if (::lstat(staged.c_str(), &st) == 0) {
    if (auto removed = remove_if_present(ready); !removed) return removed;
    if (auto put_back = put_back_previous_marker(marker, flush_folder); !put_back) return put_back;
    if (auto removed = remove_if_present(staged); !removed) return removed;
    return flush_folder(executable.parent_path());
  }
  if (::lstat(ready.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      // A whole install nobody took back: it stands, and the build before it
      // becomes the backup. The kept marker goes first, so that a ready copy
      // is never missing while it is still there (which would put it back).
      if (auto dropped = drop_previous_marker(marker, flush_folder); !dropped) return dropped;
      if (::rename(ready.c_str(), backup.c_str()) != 0) return std::unexpected(util::IoError::last());
      return flush_folder(executable.parent_path());
    }
    // Only a regular file can be the install's copy.
    if (::unlink(ready.c_str()) != 0) return std::unexpected(util::IoError::last());
  }
  // A marker kept without a ready copy: an install taken back whose marker a
  // kill kept from going back.
  return put_back_previous_marker(marker, flush_folder);
}

// Whether the file at the executable's path is another than the one this
// process runs: an install of this process put a build in its place that has
// not run yet. Opening the link reaches the running image even once replaced.
bool running_build_replaced(const std::filesystem::path& executable_link, const std::filesystem::path& executable) {
  struct stat running {};
  struct stat in_place {};
  if (::stat(executable_link.c_str(), &running) != 0 || ::lstat(executable.c_str(), &in_place) != 0) return false;
  return running.st_dev != in_place.st_dev || running.st_ino != in_place.st_ino;
}

}  // namespace

std::optional<std::string> undo_install(const std::filesystem::path& executable, const std::filesystem::path& marker,
                                        const FolderFlush& flush_folder) {
  auto locked = lock_update_marker(marker, true);
  if (!locked) return "cannot lock the update marker: " + locked.error().display();
  return take_back_install(executable, marker, flush_folder);
}

std::expected<void, util::IoError> settle_update_leftovers(const std::filesystem::path& executable,
                                                           const std::filesystem::path& marker,
                                                           const FolderFlush& flush_folder) {
  auto locked = lock_update_marker(marker, true);
  if (!locked) return std::unexpected(std::move(locked).error());
  return settle_leftovers(executable, marker, flush_folder);
}

namespace {

// The jobs own the lock and all they read: it is let go on the pool as the
// job ends, before its caller resumes, and the caller's frame may be gone.
struct TakeBackJob {
  util::UniqueFd lock;
  std::filesystem::path executable;
  std::filesystem::path marker;
  FolderFlush flush_folder;
  std::optional<std::string> operator()() const { return take_back_install(executable, marker, flush_folder); }
};

struct SettleJob {
  util::UniqueFd lock;
  std::filesystem::path executable;
  std::filesystem::path marker;
  std::expected<void, util::IoError> operator()() const {
    return settle_leftovers(executable, marker, FolderFlush(&util::sync_dir));
  }
};

}  // namespace

boost::asio::awaitable<std::optional<std::string>> await_undo_install(std::filesystem::path executable,
                                                                      std::filesystem::path marker, ClockPtr clock,
                                                                      std::chrono::milliseconds patience,
                                                                      FolderFlush flush_folder) {
  auto locking = await_update_marker_lock(marker, true, std::move(clock), patience);
  auto locked = co_await std::move(locking);
  if (!locked) {
    if (!locked.error().timed_out()) co_return locked.error().display(marker);
    const std::string& holder = locked.error().holder;
    co_return locked.error().display(marker) + "; the install was not taken back: stop process " + holder +
        ", then send the update again (it takes this install back first), or restart the worker to run the new "
        "build under probation";
  }
  auto undo = spawn_blocking(
      TakeBackJob{std::move(*locked), std::move(executable), std::move(marker), std::move(flush_folder)});
  co_return co_await std::move(undo);
}

boost::asio::awaitable<std::expected<void, std::string>> await_settle_update_leftovers(
    std::filesystem::path executable, std::filesystem::path marker, ClockPtr clock,
    std::chrono::milliseconds patience) {
  auto locking = await_update_marker_lock(marker, true, std::move(clock), patience);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(locked.error().display(marker));
  auto settle = spawn_blocking(SettleJob{std::move(*locked), std::move(executable), std::move(marker)});
  auto settled = co_await std::move(settle);
  if (!settled) co_return std::unexpected(settled.error().display());
  co_return std::expected<void, std::string>{};
}

SelfUpdateSite::SelfUpdateSite() : SelfUpdateSite("/proc/self/exe", std::filesystem::path(kUpdateMarkerDir)) {}

SelfUpdateSite::SelfUpdateSite(std::filesystem::path executable_link, std::filesystem::path marker_dir,
                               FolderFlush flush_folder)
    : executable_link_(std::move(executable_link)),
      marker_dir_(std::move(marker_dir)),
      flush_folder_(flush_folder ? std::move(flush_folder) : FolderFlush(&util::sync_dir)) {}

std::filesystem::path SelfUpdateSite::marker_path() const { return update_marker_path(marker_dir_); }

void SelfUpdateSite::settle_at_start() const {
  sweep_update_marker_temps(marker_dir_);
  auto executable = locate_running_executable();
  if (!executable) {
    kInstallLog.warn("cannot locate the running executable to settle an earlier update",
                     {{"error", executable.error().display()}});
    return;
  }
  if (auto settled = settle_update_leftovers(*executable, marker_path(), flush_folder_); !settled) {
    kInstallLog.error("cannot settle what an earlier update left", {{"error", settled.error().display()}});
  }
}

std::expected<std::filesystem::path, util::IoError> SelfUpdateSite::locate_running_executable() const {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(executable_link_, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  std::string text = target.string();
  if (text.size() > 9 && text.ends_with(kDeletedMark)) text.resize(text.size() - kDeletedMark.size());
  return std::filesystem::path(std::move(text));
}

std::expected<InstalledExecutable, std::string> SelfUpdateSite::install_signed_executable(
    std::string_view bytes, std::string_view signed_build_id) const {
  return install_signed_executable(bytes, signed_build_id, lock_update_marker(marker_path(), false));
}

std::expected<InstalledExecutable, std::string> SelfUpdateSite::install_signed_executable(
    std::string_view bytes, std::string_view signed_build_id,
    std::expected<util::UniqueFd, util::IoError> locked) const {
  const util::StateWriteGuard in_flight;
  InstalledExecutable done{.sha256_hex = util::sha256_hex(bytes), .marker = marker_path()};

  auto located = locate_running_executable();
  if (!located) return std::unexpected("cannot locate exe: " + located.error().display());
  done.executable = std::move(*located);
  const auto folder = done.executable.parent_path();
  const auto staged = executable_sibling(done.executable, "new");
  const auto backup = executable_sibling(done.executable, "bak");
  const auto copy = backup_temp_path(backup);
  const auto ready = backup_ready_path(backup);
  const auto backup_failure = [&](const util::IoError& err) {
    return "cannot create rollback backup " + backup.string() + ": " + err.display();
  };

  // The whole install, and every undo of it, under the marker lock: a start
  // of `apply` or a probation ending meanwhile waits for what it leaves.
  // Without the marker's folder there is no marker for anything else to
  // change: it is made (and locked) only once the install keeps the marker.
  if (!locked && locked.error().code() != std::errc::no_such_file_or_directory) {
    return std::unexpected("cannot persist update probation marker: " + locked.error().display());
  }
  // An earlier install of this process still stands, its build never run:
  // the build that runs now is the one at the ready name. That install is
  // taken back first, so that this one starts from what runs, its copy as the
  // build to roll back to and its marker as the one to put back; the build
  // that never ran is only replaced sooner.
  struct stat st {};
  if (::lstat(ready.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::lstat(staged.c_str(), &st) != 0 &&
      running_build_replaced(executable_link_, done.executable)) {
    if (auto undone = take_back_install(done.executable, done.marker, flush_folder_)) {
      return std::unexpected(backup_failure(util::IoError(std::move(*undone))));
    }
  }
  if (auto settled = settle_leftovers(done.executable, done.marker, flush_folder_); !settled) {
    return std::unexpected(backup_failure(settled.error()));
  }
  if (auto s = stage_new_executable(staged, bytes); !s) return std::unexpected(std::move(s).error());
  // The copy is of the build this process runs: the one in place, unless an
  // install replaced it (then it is read through the link that names it).
  const auto& running = running_build_replaced(executable_link_, done.executable) ? executable_link_ : done.executable;
  if (auto c = write_rollback_copy(running, copy); !c) {
    remove_quietly(staged);
    return std::unexpected(backup_failure(c.error()));
  }
  // Until the new build is in place, every refusal leaves the executable,
  // its backup and the marker as they were: the backup is what a crash loop
  // of the running build restores, and its marker still promises it. The
  // ready copy goes before the staged build (see rollback_source), and the
  // marker is back before the staged build goes (see settle_update_leftovers).
  const auto refuse = [&](std::string failure) {
    remove_quietly(ready);
    remove_quietly(copy);
    if (auto put_back = put_back_previous_marker(done.marker, flush_folder_); !put_back) {
      kInstallLog.error("cannot put the previous update marker back after a failed install",
                        {{"error", put_back.error().display()}});
    }
    remove_quietly(staged);
    return std::unexpected(std::move(failure));
  };
  if (!locked) {
    locked = lock_update_marker(done.marker, true);
    if (!locked) return refuse("cannot persist update probation marker: " + locked.error().display());
  }
  // The marker as it is goes aside first: whatever takes this install back
  // puts that very file back.
  if (auto kept = keep_previous_marker(done.marker, flush_folder_); !kept) {
    return refuse("cannot persist update probation marker: " + kept.error().display());
  }
  // The fresh marker goes before the swap: a death right after the swap must
  // find the new build under probation, with its crash-loop rollback.
  const UpdateMarker marker{
      .state = std::string(kMarkerFresh),
      .version = std::string(signed_build_id),
      .updated_at_ms = install_now_ms(),
  };
  if (auto written = write_update_marker(done.marker, marker); !written) {
    return refuse("cannot persist update probation marker: " + written.error().display());
  }
  // What a crash loop restores at each point a kill can stop the steps below
  // (the running build is N, the new one N+1, the backup N-1):
  //   up to the swap   N in place, the staged N+1 beside it: the backup, N-1;
  //   after the swap   N+1 in place: the ready copy, N, with N-1 still the
  //                    backup, so that an undo puts back exactly what was.
  // The next start settles what is left (settle_update_leftovers): before
  // the swap it takes the install back, after it the ready copy becomes the
  // backup; so does the old process of a handover once it hands over.
  if (::rename(copy.c_str(), ready.c_str()) != 0) {
    return refuse(backup_failure(util::IoError::last()));
  }
  // The ready copy is on disk before the swap can be.
  if (auto synced = flush_folder_(folder); !synced) return refuse(backup_failure(synced.error()));
  if (::rename(staged.c_str(), done.executable.c_str()) != 0) {
    return refuse("cannot swap binary: " + util::IoError::last().display());
  }
  // From here the ready copy is the build that a crash loop of the new one
  // restores: a refusal takes it back into place, never removes it.
  if (auto synced = flush_folder_(folder); !synced) {
    std::string failure = "cannot flush the swapped binary's directory: " + synced.error().display();
    if (auto undone = take_back_install(done.executable, done.marker, flush_folder_)) {
      failure += "; the new executable stays installed under probation: " + *undone;
    }
    return std::unexpected(std::move(failure));
  }
  return done;
}

}  // namespace tlvn::handover
