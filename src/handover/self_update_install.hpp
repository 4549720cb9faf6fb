#pragma once
// Putting a verified worker executable in place of the running one on disk.
//
// Beside the executable (its extension replaced, or one added):
//   <exe>.new   the staged bytes, renamed over <exe> once flushed
//   <exe>.bak   a copy of the executable that was replaced: the rollback
//               source until the next install replaces it
//   .tlvn.<exe>.bak.tmp
//               that copy while it is written, until it is whole and flushed
//   .tlvn.<exe>.bak.ready
//               that copy once the marker names the new build, from before
//               the swap until it is renamed over <exe>.bak last; while no
//               staged build lies beside it, it is the build before the one
//               in place, which the crash-loop rollback restores first
// so that <exe>.bak is always a whole build, a refused install leaves the one
// before it, and a kill at any step leaves the build before the one in place
// for the rollback. And the update marker (update_marker.hpp) in state
// "fresh".
//
// The running process keeps its mapped image; the new bytes run from the
// next start (a restart or a handover).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace tlvn::handover {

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

// Takes back an install whose handover could not start: the backup goes back
// first, and the marker is removed only once it has, so that a new build
// left on disk stays under probation. The restore's error text, if any.
[[nodiscard]] std::optional<std::string> undo_failed_install(const std::filesystem::path& executable,
                                                             const std::filesystem::path& marker);

// Where an update happens: the link naming the running executable and the
// folder of the update marker. The worker's are /proc/self/exe and
// /var/lib/tolvane; tests point both at temporary copies. The flush of the
// executable's folder is the kernel's (util::sync_dir); tests hand in one that
// fails, as no file system here fails it on demand.
class SelfUpdateSite {
 public:
  using FolderFlush = std::function<std::expected<void, util::IoError>(const std::filesystem::path&)>;

  SelfUpdateSite();
  SelfUpdateSite(std::filesystem::path executable_link, std::filesystem::path marker_dir,
                 FolderFlush flush_folder = {});

  // The target of the executable link, without the kernel's " (deleted)"
  // mark of a file that was replaced after it started.
  [[nodiscard]] std::expected<std::filesystem::path, util::IoError> locate_running_executable() const;
  [[nodiscard]] std::filesystem::path marker_path() const;

  // Stages, backs up, swaps and records the update; every failure leaves the
  // executable, its rollback backup and the update marker as they were.
  // Errors are the texts the controller sees.
  [[nodiscard]] std::expected<InstalledExecutable, std::string> install_signed_executable(
      std::string_view bytes, std::string_view signed_build_id) const;

 private:
  std::filesystem::path executable_link_;
  std::filesystem::path marker_dir_;
  FolderFlush flush_folder_;
};

}  // namespace tlvn::handover
