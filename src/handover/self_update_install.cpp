#include "handover/self_update_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/log.hpp"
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
// fixed so that the next install removes what a killed one left.
std::filesystem::path backup_temp_path(const std::filesystem::path& backup) {
  return backup.parent_path() / (std::string(util::kAtomicTempPrefix) + backup.filename().string() + ".tmp");
}

// The whole, flushed copy once the marker names the new build: renamed here
// before the swap and over the backup after it, so that the copy of the
// running build always has a name the crash-loop rollback reads from the
// moment the new build can be in place.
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

// The marker as it was before this install: rewritten, or removed when there
// was none.
void put_back_marker(const std::filesystem::path& path, const std::optional<UpdateMarker>& previous) {
  if (!previous) {
    remove_update_marker(path);
  } else if (auto written = write_update_marker(path, *previous); !written) {
    kInstallLog.error("cannot put the previous update marker back after a failed install",
                      {{"error", written.error().display()}});
  }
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

// Takes back an install refused once the new build was renamed into place:
// the copy of the running build at the ready name goes back under the
// executable's name, then the marker that watched it. A copy that cannot go
// back becomes the backup instead, or stays at the ready name, which the
// rollback prefers: the new build stays on disk watched by its fresh marker,
// and a crash loop of it restores the build that ran before it.
void take_back_swap(const SelfUpdateSite::FolderFlush& flush_folder, const std::filesystem::path& executable,
                    const std::filesystem::path& ready, const std::filesystem::path& marker,
                    const std::optional<UpdateMarker>& previous_marker) {
  if (::rename(ready.c_str(), executable.c_str()) != 0) {
    const auto err = util::IoError::last();
    kInstallLog.error("cannot put the previous executable back after a failed install", {{"error", err.display()}});
    if (::rename(ready.c_str(), executable_sibling(executable, "bak").c_str()) != 0) {
      kInstallLog.error("cannot keep the previous executable as the rollback backup",
                        {{"error", util::IoError::last().display()}});
    }
    return;
  }
  if (auto synced = flush_folder(executable.parent_path()); !synced) {
    kInstallLog.warn("put the previous executable back, but cannot flush its directory",
                     {{"error", synced.error().display()}});
  }
  put_back_marker(marker, previous_marker);
}

// What a killed install left at the ready name. While the staged build is
// still there its swap never happened, and the copy is the running build
// itself: removed (before anything removes the staged build, so that the
// copy never outlives it). Otherwise the swap happened and only the last
// rename was cut short: it is done now, as the install would have.
std::expected<void, util::IoError> settle_killed_install(const SelfUpdateSite::FolderFlush& flush_folder,
                                                         const std::filesystem::path& executable,
                                                         const std::filesystem::path& ready) {
  struct stat st {};
  if (::lstat(ready.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(util::IoError::last());
  }
  const auto staged = executable_sibling(executable, "new");
  struct stat staged_st {};
  // Only a regular file can be the install's copy: anything else is removed.
  if (::lstat(staged.c_str(), &staged_st) == 0 || !S_ISREG(st.st_mode)) {
    if (::unlink(ready.c_str()) != 0) return std::unexpected(util::IoError::last());
    return {};
  }
  if (::rename(ready.c_str(), executable_sibling(executable, "bak").c_str()) != 0) {
    return std::unexpected(util::IoError::last());
  }
  return flush_folder(executable.parent_path());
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

std::optional<std::string> undo_failed_install(const std::filesystem::path& executable,
                                               const std::filesystem::path& marker) {
  if (auto restored = restore_rollback_backup(executable); !restored) return std::move(restored).error();
  remove_update_marker(marker);
  return std::nullopt;
}

SelfUpdateSite::SelfUpdateSite() : SelfUpdateSite("/proc/self/exe", std::filesystem::path(kUpdateMarkerDir)) {}

SelfUpdateSite::SelfUpdateSite(std::filesystem::path executable_link, std::filesystem::path marker_dir,
                               FolderFlush flush_folder)
    : executable_link_(std::move(executable_link)),
      marker_dir_(std::move(marker_dir)),
      flush_folder_(flush_folder ? std::move(flush_folder) : FolderFlush(&util::sync_dir)) {}

std::filesystem::path SelfUpdateSite::marker_path() const { return update_marker_path(marker_dir_); }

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

  if (auto settled = settle_killed_install(flush_folder_, done.executable, ready); !settled) {
    return std::unexpected(backup_failure(settled.error()));
  }
  if (auto s = stage_new_executable(staged, bytes); !s) return std::unexpected(std::move(s).error());
  if (auto c = write_rollback_copy(done.executable, copy); !c) {
    remove_quietly(staged);
    return std::unexpected(backup_failure(c.error()));
  }
  // Until the backup is replaced, last, every refusal leaves the executable,
  // its backup and the marker as they were: the backup is what a crash loop
  // of the running build restores, and its marker still promises it. The
  // ready copy goes before the staged build (see rollback_source).
  const auto refuse = [&](std::string failure) {
    remove_quietly(ready);
    remove_quietly(copy);
    remove_quietly(staged);
    return std::unexpected(std::move(failure));
  };
  // The fresh marker goes before the swap: a death right after the swap must
  // find the new build under probation, with its crash-loop rollback.
  const auto previous_marker = read_update_marker(done.marker);
  const UpdateMarker marker{
      .state = std::string(kMarkerFresh),
      .version = std::string(signed_build_id),
      .updated_at_ms = install_now_ms(),
  };
  if (auto written = write_update_marker(done.marker, marker); !written) {
    // A marker renamed into place whose folder flush failed is taken back too.
    if (read_update_marker(done.marker) != previous_marker) put_back_marker(done.marker, previous_marker);
    return refuse("cannot persist update probation marker: " + written.error().display());
  }
  // What a crash loop restores at each point a kill can stop the steps below
  // (the running build is N, the new one N+1, the backup N-1):
  //   up to the swap        N in place, the staged N+1 beside it: the backup,
  //                         N-1, whatever the ready name holds;
  //   after the swap        N+1 in place: the ready copy, N, with N-1 still
  //                         the backup;
  //   after the last rename N+1 in place: the backup, now N.
  // The next install settles a ready copy left behind (settle_killed_install).
  if (::rename(copy.c_str(), ready.c_str()) != 0) {
    const auto err = util::IoError::last();
    put_back_marker(done.marker, previous_marker);
    return refuse(backup_failure(err));
  }
  // The ready copy is on disk before the swap can be.
  if (auto synced = flush_folder_(folder); !synced) {
    put_back_marker(done.marker, previous_marker);
    return refuse(backup_failure(synced.error()));
  }
  if (::rename(staged.c_str(), done.executable.c_str()) != 0) {
    const auto err = util::IoError::last();
    put_back_marker(done.marker, previous_marker);
    return refuse("cannot swap binary: " + err.display());
  }
  // From here the ready copy is the build that a crash loop of the new one
  // restores: a refusal takes it back into place, never removes it.
  if (auto synced = flush_folder_(folder); !synced) {
    take_back_swap(flush_folder_, done.executable, ready, done.marker, previous_marker);
    return std::unexpected("cannot flush the swapped binary's directory: " + synced.error().display());
  }
  if (::rename(ready.c_str(), backup.c_str()) != 0) {
    const auto err = util::IoError::last();
    take_back_swap(flush_folder_, done.executable, ready, done.marker, previous_marker);
    return std::unexpected(backup_failure(err));
  }
  // The previous backup is gone: nothing can be taken back any more, and
  // whichever of the two names the disk keeps holds the build before.
  if (auto synced = flush_folder_(folder); !synced) {
    kInstallLog.warn("installed the new executable, but cannot flush its rollback backup's directory",
                     {{"error", synced.error().display()}});
  }
  return done;
}

}  // namespace tlvn::handover
