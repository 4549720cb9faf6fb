#pragma once
// The copy engine: the selected files of a repository laid into a staging
// directory of the primary cache as hard links to the source files or as
// byte copies, for the cache to publish afterwards. A copy resumes what an
// earlier attempt left (a staged file is continued from its length), holds a
// disk reservation for the bytes still to write and rechecks the free space
// before each step of the copy; both modes stop at the next file or step once
// the operation is cancelled. Bytes move inside the kernel (copy_file_range,
// or sendfile between filesystems of different types) where it can, else
// through reads and writes of 128 KiB (util/file_copy.hpp), in steps of 1 to
// 8 MiB sized so that each takes at most about a quarter of a second.
//
// Sources are reached through import/source_access: a link on the way, or a
// file that is not the one the probe's walk recorded, fails the copy with
// "model import source changed since the preflight; probe the folder again"
// before any of its bytes are written; so does a hard link that took an
// inode others than the node can change (source_custody), which a link never
// publishes. Entries of the staging directory are inspected without
// following links: a link planted there is removed as a link and replaced by
// a real folder or file, never written through.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/disk_reservation.hpp"
#include "import/import_operation.hpp"
#include "import/source_access.hpp"
#include "import/source_walk.hpp"
#include "stage_operation/activity.hpp"
#include "util/unique_fd.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::import {

// The smallest copy step (a step ends with the progress, cancellation and
// free-space checks).
inline constexpr std::size_t kImportCopyBufferBytes = 1 << 20;
inline constexpr std::string_view kSelectedFilesTag = "selected-files-v1";
inline constexpr std::string_view kCopyPhaseLabel = "copying selected model files";
inline constexpr std::string_view kLinkPhaseLabel = "linking selected model files";

struct CopyImportTask {
  std::vector<SnapshotFile> files;  // one per relative path, in ascending order
  std::filesystem::path staging;
  staging::ActivityProgressHandle activity;
  ModelImportOperationPtr operation;
  ImportMode mode = ImportMode::Copy;  // link or copy
  DiskReservationRegistry reservations;  // where the copy claims its bytes
};

// On the blocking pool. The reservation is released on every way out; the
// staging directory (and after a copy its identity file) stays. Answers the
// staging folder it filled, held open since it was made or proven the
// node's own: every file went in through that descriptor, and the
// publication takes its files from it.
[[nodiscard]] ImportResult<util::DirFd> run_copy_import(CopyImportTask task);

// One source file: where it is and what the walk recorded of it.
struct CopySource {
  std::filesystem::path path;
  import::SourceIdentity identity;  // its size is the planned size
};

// A snapshot file as a copy's source.
[[nodiscard]] CopySource copy_source_of(const SnapshotFile& f);

// Copies `source` to relative_path below the folder `staging` holds (each
// folder on the way reached without a link), resuming a shorter staged file
// from its length (read again only to prove `expected_sha256`). A staged
// file of the planned size is accepted without opening the source.
[[nodiscard]] ImportResult<void> copy_file_with_progress(const CopySource& source, const util::DirFd& staging,
                                                         const std::string& relative_path, std::uint64_t planned_size,
                                                         const ModelImportOperation& operation,
                                                         const staging::ActivityProgressHandle& activity,
                                                         std::string_view phase_label, std::uint64_t progress_total,
                                                         DiskReservation& reservation,
                                                         const std::optional<std::string>& expected_sha256);

// Keeps a staging directory proven the node's own whose identity file holds
// `tag`, else starts a fresh one; its identity is (re)written bound to it.
// Answers the folder, held open: nothing later reaches it by its name.
[[nodiscard]] ImportResult<util::DirFd> prepare_import_staging(const std::filesystem::path& staging,
                                                               std::string_view tag);
// A fresh staging directory: the name cleared as reset_import_staging
// clears it, then a folder made there by this call (never one found at the
// name), 0700 and the node's own, marked as made. Answers it, held open.
[[nodiscard]] ImportResult<util::DirFd> make_import_staging_dir(const std::filesystem::path& staging);
// Removes the staging directory and its identity file. A directory marked as
// holding a moved repository folder is the only copy of that repository and
// is never removed: the reset fails and says to retry the move.
[[nodiscard]] ImportResult<void> reset_import_staging(const std::filesystem::path& staging);
// Removes the identity file of a staging directory once that directory is
// published, through the hub's descriptor, and says when it could not: the
// published folder keeps the staging directory's identity, to which the
// file is bound, so one left behind would make the repository removable
// once a writer of the hub renames it onto the staging name. A missing file
// is success.
[[nodiscard]] ImportResult<void> drop_import_staging_identity(const std::filesystem::path& staging);
// Removes whatever is at `path` (a link as a link); a missing path is success.
[[nodiscard]] ImportResult<void> remove_stale_entry(const std::filesystem::path& path);
// The same for the entry `name` of the open folder `dir`.
[[nodiscard]] ImportResult<void> remove_stale_entry_at(const util::DirFd& dir, const std::string& name);
// A real directory at `name` of `dir`: kept when it is one, created when
// missing, anything else (a link too) removed first. Answers it, open.
[[nodiscard]] ImportResult<util::DirFd> ensure_safe_import_directory_at(const util::DirFd& dir,
                                                                        const std::string& name);
// Every folder of the relative path's parent below the staging folder the
// caller holds (ensure_safe_import_directory_at, step by step); answers the
// file's folder, open.
[[nodiscard]] ImportResult<util::DirFd> ensure_safe_parent_dirs(const util::DirFd& staging,
                                                                const std::string& relative_path);
// The size of a regular file (no link followed) at the relative path below
// the folder `staging` holds; none on any failure.
[[nodiscard]] std::optional<std::uint64_t> present_bytes(const util::DirFd& staging, const std::string& relative_path);

// Restarts the activity's byte counts and rate window and sends the phase text.
void activity_begin_phase(const staging::ActivityProgressHandle& activity, std::string_view label);
// Counts the bytes (at most one record a second), then the cancellation point.
[[nodiscard]] ImportResult<void> import_progress_step(const staging::ActivityProgressHandle& activity,
                                                      std::string_view label, std::uint64_t bytes, std::uint64_t total,
                                                      const ModelImportOperation& operation);

// The message of a moved staging directory that a reset refuses to remove.
[[nodiscard]] std::string moved_staging_text(const std::filesystem::path& staging);

}  // namespace tlvn::import
