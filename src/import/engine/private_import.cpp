#include "import/engine/private_import.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/repo_state.hpp"
#include "cache/weights_verification.hpp"
#include "import/engine/copy_import.hpp"
#include "import/engine/import_publication.hpp"
#include "import/import_engine_routines.hpp"
#include "import/source_access.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/io_error.hpp"
#include "util/safe_root.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// The snapshot's own depth limit, plus the staging directory and snapshots/ROOT.
constexpr unsigned kPrivateFlushDepth = kMaxWalkDepth + 3;

ModelImportError private_failure(std::string text) { return ModelImportError::message(std::move(text)); }

ImportResult<void> private_changed() {
  return std::unexpected(private_failure(std::string(import::kSourceChangedText)));
}

import::SourceIdentity private_identity(const PrivateSourceFile& f){
    return {static_cast<std::uint64_t>(f.identity.device), static_cast<std::uint64_t>(f.identity.inode), f.size};
}  // namespace

bool private_entry_exists(const fs::path& path) {
  struct stat st {};
  return lstat_without_links(path, &st) == 0;
}

// Written, flushed, then renamed: the record never reaches the disk after
// the rename that names it.
ImportResult<void> write_private_metadata_file(const util::DirFd& staging, const std::string& text) {
  // Inside the staging folder the run holds; whatever stood at the
  // temporary name goes first, so the record is always a new file.
  const util::DirFd* dir = &staging;
  if (auto gone = dir->unlink_file(cache::kPrivateMetadataTempFile); !gone && gone.error().raw_os_error() != ENOENT) {
    return std::unexpected(private_failure("write private model metadata: " + gone.error().display()));
  }
  {
    auto fd = dir->open_file(cache::kPrivateMetadataTempFile, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return std::unexpected(private_failure("write private model metadata: " + fd.error().display()));
    if (auto written = util::write_all(fd->get(), text); !written) {
      return std::unexpected(private_failure("write private model metadata: " + written.error().display()));
    }
    if (::fsync(fd->get()) != 0) {
      return std::unexpected(private_failure("write private model metadata: " + os_error_text(errno)));
    }
  }
  if (auto renamed = dir->rename_to(cache::kPrivateMetadataTempFile, *dir, cache::kPrivateMetadataFile); !renamed) {
    return std::unexpected(private_failure("publish private model metadata: " + renamed.error().display()));
  }
  return {};
}

ImportResult<void> link_private_file(const PrivateSourceFile& f, const util::DirFd& parent) {
  auto failed = [&f](const std::string& error) -> ImportResult<void> {
    return std::unexpected(private_failure("hardlink " + display_path(f.source_path) + " without fallback: " + error));
  };
  auto file = import::open_source_file(f.source_path, private_identity(f), import::SourceOpen::Link);
  if (!file) {
    if (file.error().is_changed()) return private_changed();
    return failed(file.error().display());
  }
  // Only an inode nobody but the node can change is linked, as the folder
  // was found before: the descriptor holds the very inode the link takes,
  // whatever took over the name or a freed inode number since.
  if (struct stat held {}; ::fstat(file->get(), &held) != 0 || !kept_by_node_alone(held)) return private_changed();
  if (auto linked = import::link_source_file(*file, parent.get(), fs::path(f.relative_path).filename().native());
      !linked) {
    return failed(linked.error().display());
  }
  return {};
}

// Every regular file and folder below `dirfd`, then the folder itself, to
// stable storage; links and anything else are left alone.
std::expected<void, int> flush_private_tree(int dirfd, unsigned depth) {
  if (depth > kPrivateFlushDepth) return std::unexpected(ELOOP);
  auto listed = util::dir_names_at(dirfd);
  if (!listed) return std::unexpected(listed.error());
  for (const auto& name : *listed) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) {
      util::UniqueFd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return std::unexpected(errno);
      if (auto ok = flush_private_tree(child.get(), depth + 1); !ok) return ok;
    } else if (S_ISREG(st.st_mode)) {
      util::UniqueFd file(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file) return std::unexpected(errno);
      if (::fsync(file.get()) != 0) return std::unexpected(errno);
    }
  }
  if (::fsync(dirfd) != 0) return std::unexpected(errno);
  return {};
}

ImportResult<void> flush_private_staging(const fs::path& staging, const util::DirFd& held) {
  std::expected<void, int> flushed = flush_private_tree(held.get(), 0);
  if (!flushed)
    return std::unexpected(private_failure("flush private model staging: " + os_error_text(flushed.error())));
  // The hub that holds the staging, reached without a link as the staging was.
  auto hub = import::open_without_links(AT_FDCWD, staging.parent_path(), O_RDONLY | O_DIRECTORY);
  const int synced = !hub ? hub.error() : ::fsync(hub->get()) != 0 ? errno : 0;
  if (synced != 0) {
    return std::unexpected(private_failure("flush private model staging: " + os_error_text(synced)));
  }
  return {};
}

// After the folder's rename: every file the hashing proved is still the same
// entry at its place in the snapshot.
ImportResult<void> check_moved_private_files(const std::vector<PrivateSourceFile>& files, const fs::path& snapshot) {
  for (const auto& f : files) {
    struct stat st {};
    if (stat_resolving_stepwise((snapshot / f.relative_path), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_dev != f.identity.device || st.st_ino != f.identity.inode ||
        static_cast<std::uint64_t>(st.st_size) != f.size) {
      return private_changed();
    }
  }
  return {};
}

// The snapshot back at the source's name, through the source's parent opened
// without links; an entry that took the name meanwhile is never replaced.
// The snapshot is taken from its folder's descriptor (the hub and the staging
// folder reached without a link) and only while it is still the folder that
// was moved there (`moved`, the source's device and inode): nothing a writer
// of the hub put in its place ever becomes the operator's source.
std::expected<void, int> put_back_private_source(const fs::path& snapshot, const fs::path& source,
                                                 const import::SourceIdentity& moved) {
  const auto is_moved = [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == moved.device &&
           static_cast<std::uint64_t>(st.st_ino) == moved.inode;
  };
  const fs::path staging = snapshot.parent_path().parent_path();
  auto place = util::open_entry_parent(staging);
  if (!place) return std::unexpected(place.error().raw_os_error() != 0 ? place.error().raw_os_error() : EIO);
  auto snapshots = place->parent.open_dir(place->name + "/" + snapshot.parent_path().filename().string());
  if (!snapshots)
    return std::unexpected(snapshots.error().raw_os_error() != 0 ? snapshots.error().raw_os_error() : EIO);
  const std::string snapshot_name = snapshot.filename().native();
  struct stat st {};
  if (::fstatat(snapshots->get(), snapshot_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (!is_moved(st)) return std::unexpected(ESTALE);
  auto parent = import::open_without_links(AT_FDCWD, source.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!parent) return std::unexpected(parent.error());
  const std::string name = source.filename().native();
  if (::renameat2(snapshots->get(), snapshot_name.c_str(), parent->get(), name.c_str(), RENAME_NOREPLACE) != 0) {
    // A filesystem without RENAME_NOREPLACE: the name is looked at first.
    if (errno != EINVAL) return std::unexpected(errno);
    struct stat taken {};
    if (::fstatat(parent->get(), name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return std::unexpected(errno);
    }
    if (::renameat(snapshots->get(), snapshot_name.c_str(), parent->get(), name.c_str()) != 0)
      return std::unexpected(errno);
  }
  if (::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_moved(st)) {
    (void)::renameat2(parent->get(), name.c_str(), snapshots->get(), snapshot_name.c_str(), RENAME_NOREPLACE);
    return std::unexpected(ESTALE);
  }
  // The source is back only once both folders say so on disk.
  if (::fsync(parent->get()) != 0) return std::unexpected(errno);
  if (auto flushed = snapshots->sync(); !flushed) {
    return std::unexpected(flushed.error().raw_os_error() != 0 ? flushed.error().raw_os_error() : EIO);
  }
  return {};
}

// What a run has done so far, for its failure path.
struct PrivateRunState {
  bool staging_owned = false;  // reset or prepared by this run: nothing of another attempt is in it
  bool moved_in = false;       // the source folder was renamed into the snapshot
};

class PrivateRun {
 public:
  explicit PrivateRun(PrivateImportTask& task)
      : task_(task),
        snapshot_(private_snapshot_dir(task.staging, task.proof.metadata.manifest.root_sha256)),
        total_(task.proof.metadata.manifest.total_size),
        way_(task.mode) {}

  ImportResult<PrivatePlacement> run() {
    // Refused as a move whoever owns the folder: the operator chooses.
    if (task_.mode == ImportMode::Move && task_.proof.has_absolute_symlink)
      return std::unexpected(private_failure(std::string(kPrivateAbsoluteLinkMoveText)));
    auto kept = kept_by_node();
    if (!kept) return std::unexpected(kept.error());
    // Links and a move publish the source's own files: only those nobody
    // but the node can change; anything else is copied.
    if (!*kept) way_ = ImportMode::Copy;
    auto attempt = way_ == ImportMode::Move ? move() : way_ == ImportMode::Link ? link() : copy();
    if (!attempt) return fail(std::move(attempt).error());
    if (way_ == task_.mode) return PrivatePlacement{};
    PrivatePlacement placed{.placement = Placement::Copied};
    // Published: the source goes as a move leaves none, only the folder the
    // hashing found. The publication stands whatever this says, and what is
    // left of the source where its removal stopped is told.
    if (task_.mode == ImportMode::Move)
      placed.source_left = remove_copied_move_source(task_.proof.source_root, source_folder());
    return placed;
  }

 private:
  // The staging folder and its snapshot, held from their making (or the
  // proof that they are the node's own) to the publication: nothing below
  // reaches them by their names again.
  ImportResult<void> hold(ImportResult<util::DirFd> staging) {
    if (!staging) return std::unexpected(staging.error());
    staging_dir_ = std::move(*staging);
    state_.staging_owned = true;
    if (auto ok = stage_private_repository(*staging_dir_, task_.proof.metadata); !ok) return ok;
    auto snapshots = ensure_safe_import_directory_at(*staging_dir_, "snapshots");
    if (!snapshots) return std::unexpected(snapshots.error());
    snapshots_dir_ = std::move(*snapshots);
    return {};
  }

  ImportResult<void> hold_snapshot() {
    auto snapshot = ensure_safe_import_directory_at(*snapshots_dir_, task_.proof.metadata.manifest.root_sha256);
    if (!snapshot) return std::unexpected(snapshot.error());
    snapshot_dir_ = std::move(*snapshot);
    return {};
  }

  ImportResult<void> copy() {
    activity_begin_phase(task_.activity, kPrivateCopyLabel);
    if (auto ok = hold(prepare_import_staging(task_.staging, task_.proof.metadata.manifest.root_sha256)); !ok)
      return ok;
    if (auto ok = hold_snapshot(); !ok) return ok;
    std::uint64_t present = 0;
    for (const auto& f : task_.proof.files) {
      const std::uint64_t have = std::min(present_bytes(*snapshot_dir_, f.relative_path).value_or(0), f.size);
      if (__builtin_add_overflow(present, have, &present)) {
        return std::unexpected(private_failure("private copy progress overflow"));
      }
    }
    const std::uint64_t remaining = total_ > present ? total_ - present : 0;
    auto claim = reserve_disk_space(task_.reservations, task_.staging, remaining);
    if (!claim) return std::unexpected(private_failure(claim.error().message()));
    std::optional<DiskReservation> reservation(std::move(*claim));
    if (auto ok = materialise_private_files(task_.proof.files, *snapshot_dir_, PrivateMaterialise::Copy,
                                            *task_.operation, task_.activity, remaining, &*reservation);
        !ok) {
      return ok;
    }
    reservation.reset();
    // The identity stays until the folder is published: a publish that fails
    // or is cut short leaves a staging directory the node proves its own.
    if (auto ok = publish(); !ok) return ok;
    return drop_import_staging_identity(task_.staging);
  }

  import::SourceIdentity source_folder() const {
    return {static_cast<std::uint64_t>(task_.proof.source_identity.device),
            static_cast<std::uint64_t>(task_.proof.source_identity.inode), std::nullopt};
  }

  ImportResult<bool> kept_by_node() const {
    if (task_.mode == ImportMode::Copy) return true;
    if (task_.mode == ImportMode::Move)
      return tree_kept_by_node(task_.proof.source_root, source_folder(), *task_.operation);
    std::vector<CopySource> files;
    files.reserve(task_.proof.files.size());
    for (const auto& f : task_.proof.files) files.push_back({f.source_path, private_identity(f)});
    return files_kept_by_node(files, *task_.operation);
  }

  ImportResult<void> link() {
    activity_begin_phase(task_.activity, kPrivateLinkLabel);
    if (auto ok = hold(make_import_staging_dir(task_.staging)); !ok) return ok;
    auto claim = reserve_disk_space(task_.reservations, task_.staging, 0);
    if (!claim) return std::unexpected(private_failure(claim.error().message()));
    std::optional<DiskReservation> reservation(std::move(*claim));
    if (auto ok = hold_snapshot(); !ok) return ok;
    if (auto ok = materialise_private_files(task_.proof.files, *snapshot_dir_, PrivateMaterialise::Link,
                                            *task_.operation, task_.activity, total_, nullptr);
        !ok) {
      return ok;
    }
    reservation.reset();
    if (auto ok = publish(); !ok) return ok;
    return drop_import_staging_identity(task_.staging);
  }

  ImportResult<void> move() {
    activity_begin_phase(task_.activity, kPrivateMoveLabel);
    if (task_.proof.has_absolute_symlink) {
      return std::unexpected(private_failure(std::string(kPrivateAbsoluteLinkMoveText)));
    }
    if (auto ok = hold(make_import_staging_dir(task_.staging)); !ok) return ok;
    auto claim = reserve_disk_space(task_.reservations, task_.staging, 0);
    if (!claim) return std::unexpected(private_failure(claim.error().message()));
    std::optional<DiskReservation> reservation(std::move(*claim));
    if (auto ok = import_progress_step(task_.activity, kPrivateMoveLabel, 0, total_, *task_.operation); !ok) return ok;
    // Marked before the rename: from there until publication the staging
    // directory holds the only copy of the folder.
    // Bound to the staging folder the node made and holds, so that a failure
    // removes that folder only, whatever a writer of the hub renamed onto its
    // name.
    auto identity_place = util::open_entry_parent(staging_identity_path(task_.staging));
    auto staged = staging_dir_->stat();
    auto marked = !identity_place ? std::unexpected(identity_place.error())
                  : !staged       ? std::unexpected(staged.error())
                                  : util::write_file_atomic_at(
                                        identity_place->parent, identity_place->name,
                                        cache::bound_mark_text(kMovedRepositoryTag, cache::identity_of(*staged)));
    if (!marked) {
      return std::unexpected(private_failure("write import staging identity: " + marked.error().display()));
    }
    const import::SourceIdentity folder{static_cast<std::uint64_t>(task_.proof.source_identity.device),
                                        static_cast<std::uint64_t>(task_.proof.source_identity.inode), std::nullopt};
    if (auto renamed = import::rename_source_dir(task_.proof.source_root, folder, snapshot_); !renamed) {
      if (renamed.error().is_changed()) return private_changed();
      return std::unexpected(private_failure("move private model folder: " + renamed.error().display()));
    }
    state_.moved_in = true;
    // The moved folder is in the snapshots/ folder this run holds, or the
    // move went elsewhere and nothing is published.
    auto moved =
        cache::open_repo_as(*snapshots_dir_, task_.proof.metadata.manifest.root_sha256, {folder.device, folder.inode});
    if (!moved) return private_changed();
    snapshot_dir_ = std::move(*moved);
    if (auto ok = check_moved_private_files(task_.proof.files, snapshot_); !ok) return ok;
    staging::activity_add_progress(task_.activity, kPrivateMoveLabel, total_, total_);
    reservation.reset();
    if (auto ok = publish(); !ok) return ok;
    return drop_import_staging_identity(task_.staging);
  }

  ImportResult<void> publish() {
    if (auto ok = flush_private_staging(task_.staging, *staging_dir_); !ok) return ok;
    if (auto marked = task_.write->record_verification(task_.proof.metadata.manifest, snapshot_); !marked) {
      return std::unexpected(private_failure(marked.error().display()));
    }
    // The publication opens the private staging folder to readers with the
    // rename: one that fails stays private, and the node still clears it.
    return publish_import(*task_.write, task_.staging, task_.revision, *task_.operation, way_ != ImportMode::Move);
  }

  ImportResult<PrivatePlacement> fail(ModelImportError error) {
    task_.write->drop_verification_record();
    if (way_ != ImportMode::Move || !state_.staging_owned) return std::unexpected(std::move(error));
    std::string reason = error.display();
    bool combined = false;
    if (state_.moved_in && private_entry_exists(snapshot_)) {
      const import::SourceIdentity moved{static_cast<std::uint64_t>(task_.proof.source_identity.device),
                                         static_cast<std::uint64_t>(task_.proof.source_identity.inode), std::nullopt};
      if (auto restored = put_back_private_source(snapshot_, task_.proof.source_root, moved); !restored) {
        // The staging directory stays, marked: it holds the only copy.
        return std::unexpected(private_failure(
            reason + "; restore private source after failed publication: " + os_error_text(restored.error())));
      }
    }
    if (private_entry_exists(task_.staging)) {
      // Only the node's own staging folder, proven by its bound identity
      // beside it; a folder renamed onto the name stays.
      auto place = util::open_entry_parent(task_.staging);
      const auto identity_name = staging_identity_path(task_.staging).filename().string();
      auto removed = place ? cache::clear_own_leftover(place->parent, place->name,
                                                       {.mark_name = identity_name, .beside = true})
                           : std::unexpected(place.error());
      // The identity goes only with its folder: a folder that stays keeps
      // it, so that the next import still proves it the node's own.
      if (removed) {
        if (auto dropped = drop_import_staging_identity(task_.staging); !dropped) {
          reason += "; " + dropped.error().display();
          combined = true;
        }
      } else {
        reason += "; remove failed private import staging: " + removed.error().display();
        combined = true;
      }
    }
    if (!combined) return std::unexpected(std::move(error));
    return std::unexpected(private_failure(std::move(reason)));
  }

  PrivateImportTask& task_;
  fs::path snapshot_;
  std::uint64_t total_;
  // The request's mode, or Copy for a source others can change.
  ImportMode way_;
  PrivateRunState state_;
  std::optional<util::DirFd> staging_dir_;
  std::optional<util::DirFd> snapshots_dir_;
  std::optional<util::DirFd> snapshot_dir_;
};

}  // namespace tlvn::import

fs::path private_snapshot_dir(const fs::path& staging, std::string_view revision) {
  return staging / "snapshots" / std::string(revision);
}

ImportResult<void> stage_private_repository(const util::DirFd& staging, const cache::PrivateModelMetadata& metadata) {
  auto refs = ensure_safe_import_directory_at(staging, "refs");
  if (!refs) return std::unexpected(refs.error());
  if (auto ok = ensure_safe_import_directory_at(staging, "snapshots"); !ok) return std::unexpected(ok.error());
  auto text = cache::private_model_metadata_text(metadata);
  if (!text) return std::unexpected(private_failure("serialize private model metadata: " + text.error()));
  if (auto ok = write_private_metadata_file(staging, *text); !ok) return ok;
  if (auto written = util::write_file_atomic_at(*refs, "main", metadata.manifest.root_sha256); !written) {
    return std::unexpected(private_failure("write private model revision: " + written.error().display()));
  }
  return {};
}

ImportResult<void> materialise_private_files(const std::vector<PrivateSourceFile>& files, const util::DirFd& snapshot,
                                             PrivateMaterialise how, const ModelImportOperation& operation,
                                             const staging::ActivityProgressHandle& activity,
                                             std::uint64_t progress_total, DiskReservation* reservation) {
  for (const auto& f : files) {
    if (auto ok = import_progress_step(activity, kPrivateMaterialiseLabel, 0, progress_total, operation); !ok) {
      return ok;
    }
    auto parent = ensure_safe_parent_dirs(snapshot, f.relative_path);
    if (!parent) return std::unexpected(parent.error());
    if (how == PrivateMaterialise::Copy) {
      if (reservation == nullptr) return std::unexpected(private_failure("copy has no disk reservation"));
      const CopySource source{f.source_path, private_identity(f)};
      if (auto ok = copy_file_with_progress(source, snapshot, f.relative_path, f.size, operation, activity,
                                            kPrivateCopyLabel, progress_total, *reservation, f.sha256);
          !ok) {
        return ok;
      }
      continue;
    }
    if (auto ok = remove_stale_entry_at(*parent, fs::path(f.relative_path).filename().string()); !ok) return ok;
    if (auto ok = link_private_file(f, *parent); !ok) return ok;
    if (auto ok = import_progress_step(activity, kPrivateLinkLabel, f.size, progress_total, operation); !ok) {
      return ok;
    }
  }
  return {};
}

ImportResult<PrivatePlacement> run_private_import(PrivateImportTask task) {
  if (auto safe = util::ensure_safe_root(task.staging.parent_path()); !safe)
    return std::unexpected(ModelImportError::message(safe.error().display()));
  return PrivateRun(task).run();
}

}  // namespace tlvn::import
