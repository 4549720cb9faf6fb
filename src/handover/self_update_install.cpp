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

std::expected<void, util::IoError> write_rollback_backup(const std::filesystem::path& source,
                                                         const std::filesystem::path& backup) {
  util::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return std::unexpected(util::IoError::last());
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode))
    return std::unexpected(util::IoError(std::string("running executable is not a regular file")));
  const mode_t mode = st.st_mode & 07777;
  const auto temp = backup_temp_path(backup);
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
  if (::rename(temp.c_str(), backup.c_str()) != 0) return fail(util::IoError::last());
  // The marker that promises this backup is written next: the rename must
  // be on disk before it.
  if (auto synced = util::sync_dir(backup.parent_path()); !synced) return std::unexpected(synced.error());
  return {};
}

// The caller reports the step that failed; a restore that fails too leaves
// the new executable in place, which the operator must know about. True when
// the previous executable is back.
bool restore_after_failed_install(const std::filesystem::path& executable) {
  if (auto restored = restore_rollback_backup(executable); !restored) {
    kInstallLog.error("cannot put the previous executable back after a failed install", {{"error", restored.error()}});
    return false;
  }
  return true;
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

}  // namespace

std::filesystem::path executable_sibling(const std::filesystem::path& executable, std::string_view extension) {
  auto sibling = executable;
  sibling.replace_extension(extension);
  return sibling;
}

std::expected<void, std::string> restore_rollback_backup(const std::filesystem::path& executable) {
  const auto backup = executable_sibling(executable, "bak");
  struct stat st {};
  if (::lstat(backup.c_str(), &st) != 0 && errno == ENOENT) {
    return std::unexpected("rollback backup " + backup.string() + " is missing");
  }
  if (::rename(backup.c_str(), executable.c_str()) != 0) {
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

SelfUpdateSite::SelfUpdateSite(std::filesystem::path executable_link, std::filesystem::path marker_dir)
    : executable_link_(std::move(executable_link)), marker_dir_(std::move(marker_dir)) {}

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
  const auto staged = executable_sibling(done.executable, "new");
  const auto backup = executable_sibling(done.executable, "bak");

  // Whatever lies at the staged name (a file of a failed install, or a link
  // planted there) is removed: the staged file is always created new, never
  // through a link, and carries its final mode from its first byte on.
  if (::unlink(staged.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot stage new binary: " + util::IoError::last().display());
  }
  util::UniqueFd out(::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return std::unexpected("cannot stage new binary: " + util::IoError::last().display());
  if (auto w = util::write_all(out.get(), bytes); !w) {
    out.reset();
    remove_quietly(staged);
    return std::unexpected("cannot stage new binary: " + w.error().display());
  }
  // The umask may have narrowed the creation mode.
  if (::fchmod(out.get(), 0755) != 0) {
    const auto err = util::IoError::last();
    out.reset();
    remove_quietly(staged);
    return std::unexpected("cannot chmod new binary: " + err.display());
  }
  if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
    const auto err = util::IoError::last();
    remove_quietly(staged);
    return std::unexpected("cannot flush new binary: " + err.display());
  }

  if (auto b = write_rollback_backup(done.executable, backup); !b) {
    remove_quietly(staged);
    return std::unexpected("cannot create rollback backup " + backup.string() + ": " + b.error().display());
  }
  // The fresh marker goes first: a death right after the swap must find the
  // new build under probation, with its crash-loop rollback.
  const auto previous_marker = read_update_marker(done.marker);
  const UpdateMarker marker{
      .state = std::string(kMarkerFresh),
      .version = std::string(signed_build_id),
      .updated_at_ms = install_now_ms(),
  };
  if (auto written = write_update_marker(done.marker, marker); !written) {
    remove_quietly(staged);
    return std::unexpected("cannot persist update probation marker: " + written.error().display());
  }
  if (::rename(staged.c_str(), done.executable.c_str()) != 0) {
    const auto err = util::IoError::last();
    remove_quietly(staged);
    put_back_marker(done.marker, previous_marker);
    return std::unexpected("cannot swap binary: " + err.display());
  }
  if (auto synced = util::sync_dir(done.executable.parent_path()); !synced) {
    // The marker keeps watching a new build that could not be taken back.
    if (restore_after_failed_install(done.executable)) put_back_marker(done.marker, previous_marker);
    return std::unexpected("cannot flush the swapped binary's directory: " + synced.error().display());
  }
  return done;
}

}  // namespace tlvn::handover
