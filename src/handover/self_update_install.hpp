#pragma once
// Putting a verified worker executable in place of the running one on disk.
//
// Beside the executable (its extension replaced, or one added):
//   <exe>.new   the staged bytes, renamed over <exe> once flushed
//   <exe>.bak   a copy of an executable that was replaced: the rollback
//               source once the install that replaced it can no longer be
//               taken back
//   .tlvn.<exe>.bak.tmp
//               the copy of the running executable while it is written,
//               until it is whole and flushed
//   .tlvn.<exe>.bak.ready
//               that copy once the marker names the new build: from before
//               the swap until the install can no longer be taken back (the
//               next start, or the old process of a handover handing over),
//               when it is renamed over <exe>.bak. While no staged build lies
//               beside it, it is the build before the one in place, which
//               the crash-loop rollback restores first, and what an undo puts
//               back, leaving <exe>.bak as it was.
// And beside the update marker (update_marker.hpp), for as long as the ready
// copy: the marker as it was before the install, which an undo puts back.
// So <exe>.bak is always a whole build, a refused or undone install leaves
// the executable, the backup and the marker as they were, and a kill at any
// step leaves the build before the one in place for the rollback and a state
// that the next start settles (settle_update_leftovers).
//
// The running process keeps its mapped image; the new bytes run from the
// next start (a restart or a handover).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "handover/update_marker_wait.hpp"
#include "util/atomic_file.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

// The flush of a folder after a rename in it: the kernel's (util::sync_dir);
// tests hand in one that fails or kills, as no file system here fails it on
// demand.
using FolderFlush = std::function<std::expected<void, util::IoError>(const std::filesystem::path&)>;

struct InstalledExecutable {
  std::string sha256_hex;  // of the installed bytes, lower-case
  std::filesystem::path executable;
  std::filesystem::path marker;
};

// The executable's path with its extension replaced by `extension`.
[[nodiscard]] std::filesystem::path executable_sibling(const std::filesystem::path& executable,
                                                       std::string_view extension);

// What a crash-loop rollback restores: the ready copy of an install killed
// after its swap, else <exe>.bak.
[[nodiscard]] std::filesystem::path rollback_source(const std::filesystem::path& executable);

// Puts the rollback source back over the executable and flushes the folder
// (a failed folder flush only logs: the restore has happened).
[[nodiscard]] std::expected<void, std::string> restore_rollback_backup(const std::filesystem::path& executable);

// Takes back an install (refused after its swap, or whose handover could not
// start, failed or was aborted): the build before it goes back in place, then
// the marker as it was before it. The backup is never touched. Nothing is
// changed when the build before cannot go back: the new build stays on disk
// under its probation, and its error text is returned. A kill between the
// steps leaves what the next start finishes (settle_update_leftovers).
[[nodiscard]] std::optional<std::string> undo_install(const std::filesystem::path& executable,
                                                      const std::filesystem::path& marker,
                                                      const FolderFlush& flush_folder = &util::sync_dir);

// undo_install for a daemon's task: the marker lock is awaited on `clock`
// (await_update_marker_lock), never on the caller's thread, and the undo runs
// on the blocking pool under it. When another process holds the lock past
// `patience`, nothing is changed and the text says so, naming the holder and
// what the operator can do.
[[nodiscard]] boost::asio::awaitable<std::optional<std::string>> await_undo_install(
    std::filesystem::path executable, std::filesystem::path marker, ClockPtr clock,
    std::chrono::milliseconds patience = kUpdateMarkerLockPatience, FolderFlush flush_folder = &util::sync_dir);

// Settles what an install or its undo left, when nothing can take the
// install back any more (at a start without a handover under way, at the
// next install, and in the old process of a handover as it hands over): an
// install cut short before its swap is taken back, the ready copy of a whole
// one becomes the backup, and the marker of an undo cut short goes back.
[[nodiscard]] std::expected<void, util::IoError> settle_update_leftovers(
    const std::filesystem::path& executable, const std::filesystem::path& marker,
    const FolderFlush& flush_folder = &util::sync_dir);
// The same for a daemon's task, as await_undo_install waits; past `patience`
// the error names the holder.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_settle_update_leftovers(
    std::filesystem::path executable, std::filesystem::path marker, ClockPtr clock,
    std::chrono::milliseconds patience = kUpdateMarkerLockPatience);

// Where an update happens: the link naming the running executable and the
// folder of the update marker. The worker's are /proc/self/exe and
// /var/lib/tolvane; tests point both at temporary copies, and may hand in
// the folder flush.
class SelfUpdateSite {
 public:
  using FolderFlush = handover::FolderFlush;

  SelfUpdateSite();
  SelfUpdateSite(std::filesystem::path executable_link, std::filesystem::path marker_dir,
                 FolderFlush flush_folder = {});

  // The target of the executable link, without the kernel's " (deleted)"
  // mark of a file that was replaced after it started.
  [[nodiscard]] std::expected<std::filesystem::path, util::IoError> locate_running_executable() const;
  [[nodiscard]] std::filesystem::path marker_path() const;

  // At a start with the node lock and no handover under way: the marker
  // writes of killed processes are swept, and settle_update_leftovers runs.
  // Failures are logged.
  void settle_at_start() const;

  // Stages, backs up, swaps and records the update; every failure leaves the
  // executable, its rollback backup and the update marker as they were.
  // An earlier install of this process whose build never ran is taken back
  // first: the copy kept for the rollback is always of the build that runs.
  // Errors are the texts the controller sees.
  [[nodiscard]] std::expected<InstalledExecutable, std::string> install_signed_executable(
      std::string_view bytes, std::string_view signed_build_id) const;
  // The same with the marker lock that the caller took already (`locked`:
  // the descriptor, or ENOENT when the marker's folder is missing, as
  // lock_update_marker gives them without `create`).
  [[nodiscard]] std::expected<InstalledExecutable, std::string> install_signed_executable(
      std::string_view bytes, std::string_view signed_build_id,
      std::expected<util::UniqueFd, util::IoError> locked) const;

 private:
  std::filesystem::path executable_link_;
  std::filesystem::path marker_dir_;
  FolderFlush flush_folder_;
};

}  // namespace tlvn::handover
