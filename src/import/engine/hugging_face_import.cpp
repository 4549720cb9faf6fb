#include "import/engine/hugging_face_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <variant>

#include "cache/hub_layout.hpp"
#include "cache/publication.hpp"
#include "cache/repo_state.hpp"
#include "cache/write_transaction.hpp"
#include "core/disk_reservation.hpp"
#include "core/log.hpp"
#include "import/engine/copy_import.hpp"
#include "import/engine/import_publication.hpp"
#include "import/engine/source_custody.hpp"
#include "import/import_engine_routines.hpp"
#include "import/probe_reply.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/safe_root.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

ModelImportError hf_message(std::string text) { return ModelImportError::message(std::move(text)); }

struct SelectedFiles {
  std::vector<SnapshotFile> files;  // by relative path
  std::uint64_t size = 0;
};

ImportResult<SelectedFiles> select_files(const RepositoryPlan& plan, const std::set<std::string>& selected) {
  std::map<std::string, const SnapshotFile*> by_path;
  for (const auto& unit : plan.planned_units) {
    if (!selected.contains(unit.unit_id)) continue;
    for (const std::size_t index : unit.files) {
      if (index >= plan.files.size()) {
        return std::unexpected(hf_message("import unit references an absent planned file"));
      }
      by_path.emplace(plan.files[index].relative_path, &plan.files[index]);
    }
  }
  SelectedFiles out;
  for (const auto& [path, file] : by_path) {
    if (out.size + file->size_bytes < out.size) return std::unexpected(hf_message("selected import size overflow"));
    out.size += file->size_bytes;
    out.files.push_back(*file);
  }
  return out;
}

enum class SelectedDestination : std::uint8_t { Stage, Compare };

// Whether the repository directory may take the selected files: absent
// (stage), or the node's own at this revision (compare its files first).
ImportResult<SelectedDestination> inspect_selected_destination(const cache::CacheWriteTransaction& write,
                                                               const std::string& hf_repo,
                                                               const std::string& revision) {
  const fs::path& repo_dir = write.repo_dir();
  struct stat st {};
  if (lstat_without_links(repo_dir, &st) != 0 && errno == ENOENT) return SelectedDestination::Stage;
  if (!write.repo_owned()) {
    return std::unexpected(hf_message("refusing to write into a model cache not owned by Tolvane"));
  }
  if (auto held = cache::read_repo_revision(repo_dir); held && *held != revision) {
    return std::unexpected(hf_message(hf_repo + " holds revision " + *held + ", expected " + revision));
  }
  return SelectedDestination::Compare;
}

// The destination's files against the plan's, on the blocking pool: the
// comparison may hash them.
struct CompareJob {
  fs::path repo_dir;
  std::string hf_repo;
  std::string revision;
  std::vector<SnapshotFile> files;
  ModelImportOperationPtr operation;
  ImportResult<DestinationFiles> operator()() const {
    return compare_destination_files(repo_dir, hf_repo, revision, files, *operation);
  }
};

struct CopyJob {
  CopyImportTask task;
  ImportResult<util::DirFd> operator()() { return run_copy_import(std::move(task)); }
};

struct MoveJob {
  MoveRepositoryTask task;
  ImportResult<void> operator()() { return run_hugging_face_move_import(std::move(task)); }
};

// Whether only the node can change the files a link would publish.
struct FilesCustodyJob {
  std::vector<CopySource> files;
  ModelImportOperationPtr operation;
  ImportResult<bool> operator()() const { return files_kept_by_node(files, *operation); }
};

// Whether only the node can change the repository folder a move would publish.
struct TreeCustodyJob {
  fs::path folder;
  import::SourceIdentity identity;
  ModelImportOperationPtr operation;
  ImportResult<bool> operator()() const { return tree_kept_by_node(folder, identity, *operation); }
};

// The source of a move that was published as copies, removed as a move
// leaves it; what stays of it when the removal stops partway.
struct RemoveMovedSourceJob {
  fs::path source;
  import::SourceIdentity identity;
  ImportResult<std::optional<SourceLeft>> operator()() const { return remove_copied_move_source(source, identity); }
};

import::SourceIdentity folder_identity(const FileIdentity& id) {
  return {static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode), std::nullopt};
}

void log_copied(const std::string& hf_repo, ImportMode mode) {
  log::info("the import source can be changed by others than the node: its files are published as copies",
            {{"hfRepo", hf_repo}, {"mode", std::string(title_of(mode))}});
}

// The moved folder back at the source's name. Others may write the hub, so
// the staging name is read through the hub's descriptor and taken only while
// it still holds the very folder that was moved there (the source's device
// and inode): a folder another writer put in its place never becomes the
// operator's source. The source's parent is opened without links.
std::expected<void, std::string> restore_source(const fs::path& staging, const fs::path& source,
                                                const import::SourceIdentity& moved) {
  const auto is_moved = [&](const struct stat& st) {
    return S_ISDIR(st.st_mode) && static_cast<std::uint64_t>(st.st_dev) == moved.device &&
           static_cast<std::uint64_t>(st.st_ino) == moved.inode;
  };
  auto hub = cache::open_hub_dir(staging.parent_path());
  if (!hub) return std::unexpected(hub.error().display());
  const std::string name = staging.filename().string();
  auto held = hub->stat_at(name);
  if (!held) return std::unexpected(held.error().display());
  if (!is_moved(*held)) return std::unexpected(std::string("the staging folder is no longer the moved repository"));
  auto parent = import::open_without_links(AT_FDCWD, source.parent_path(), O_RDONLY | O_DIRECTORY);
  if (!parent) return std::unexpected(os_error_text(parent.error()));
  const std::string source_name = source.filename().string();
  if (::renameat2(hub->get(), name.c_str(), parent->get(), source_name.c_str(), RENAME_NOREPLACE) != 0) {
    // A filesystem without RENAME_NOREPLACE: the name is looked at first.
    if (errno != EINVAL) return std::unexpected(os_error_text(errno));
    struct stat taken {};
    if (::fstatat(parent->get(), source_name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
      return std::unexpected(os_error_text(errno));
    }
    if (::renameat(hub->get(), name.c_str(), parent->get(), source_name.c_str()) != 0)
      return std::unexpected(os_error_text(errno));
  }
  // Swapped in between the look and the rename: back where it came from.
  struct stat st {};
  if (::fstatat(parent->get(), source_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !is_moved(st)) {
    (void)::renameat2(parent->get(), source_name.c_str(), hub->get(), name.c_str(), RENAME_NOREPLACE);
    return std::unexpected(std::string("the staging folder is no longer the moved repository"));
  }
  // The source is back only once both folders say so on disk.
  if (::fsync(parent->get()) != 0) return std::unexpected(os_error_text(errno));
  if (auto flushed = hub->sync(); !flushed) return std::unexpected(flushed.error().display());
  return {};
}

// `mode` is the request's, or Copy where a move's source is not the node's
// alone (`copies` then).
asio::awaitable<ImportResult<ImportedRepository>> link_or_copy(const HuggingFaceImport& request,
                                                               const SelectedFiles& selected,
                                                               cache::CacheWriteTransaction& write, ImportMode mode,
                                                               bool copies) {
  const auto& repository = request.plan.repository;
  const fs::path& repo_dir = write.repo_dir();
  auto state = inspect_selected_destination(write, repository.hf_repo, repository.revision);
  if (!state) co_return std::unexpected(state.error());
  std::vector<SnapshotFile> to_stage = selected.files;
  if (*state == SelectedDestination::Compare) {
    auto comparing = poll_engine_task(
        CompareJob{repo_dir, repository.hf_repo, repository.revision, selected.files, request.operation},
        std::string("model repository import task failed"));
    auto held = co_await std::move(comparing);
    if (!held) co_return std::unexpected(held.error());
    if (held->complete && cache::read_repo_revision(repo_dir) == repository.revision) {
      co_return ImportedRepository{repository.hf_repo, repository.revision, selected.size, true};
    }
    // What matched stays as it is (a staged snapshot's links included, which
    // the publication would take for conflicts): only the rest is staged,
    // and nothing when only refs/main is missing.
    to_stage.clear();
    for (const std::size_t index : held->absent) to_stage.push_back(selected.files[index]);
  }
  if (mode == ImportMode::Link && !to_stage.empty()) {
    // A link publishes the source's own inodes: only those nobody but the
    // node can change are linked; otherwise the files are copied.
    std::vector<CopySource> sources;
    sources.reserve(to_stage.size());
    for (const auto& f : to_stage) sources.push_back(copy_source_of(f));
    auto checking = poll_engine_task(FilesCustodyJob{std::move(sources), request.operation},
                                     std::string("model repository import task failed"));
    auto kept = co_await std::move(checking);
    if (!kept) co_return std::unexpected(kept.error());
    if (!*kept) {
      log_copied(repository.hf_repo, mode);
      mode = ImportMode::Copy;
      copies = true;
    }
  }
  auto staging = import_staging_path(repo_dir, repository.revision);
  if (!staging) co_return std::unexpected(staging.error());
  auto activity = new_import_activity(*request.environment, request.operation->request.operation_id, repository.hf_repo);
  CopyJob job{CopyImportTask{to_stage, *staging, activity, request.operation, mode, request.environment->reservations}};
  auto copy_task = poll_engine_task(std::move(job), std::string("model repository import task failed"));
  auto copied = co_await std::move(copy_task);
  if (!copied) co_return std::unexpected(copied.error());

  if (auto ok = write_import_ownership_marker(write, repository.revision); !ok) {
    co_return std::unexpected(ok.error());
  }
  std::vector<cache::PlannedFile> planned;
  planned.reserve(to_stage.size());
  for (const auto& f : to_stage) planned.push_back({f.relative_path, f.size_bytes});
  // The files go from the staging folder the copy filled, held since it was
  // made or proven the node's own; its hub is reached as the cache root's.
  auto staging_place = util::open_entry_parent(*staging);
  if (!staging_place) co_return std::unexpected(hf_message("open import staging: " + staging_place.error().display()));
  auto publication = write.publish(std::move(planned), std::move(staging_place->parent), staging_place->name,
                                   std::move(*copied), repository.revision);
  auto published = co_await std::move(publication);
  if (!published) co_return std::unexpected(hf_message(published.error()));
  if (auto ok = write_import_ownership_marker(write, repository.revision); !ok) {
    co_return std::unexpected(ok.error());
  }
  // The publication removes the staging directory; should any of it stay,
  // its identity stays with it, so that the next import still proves it the
  // node's own and clears it.
  struct stat left {};
  if (lstat_without_links(*staging, &left) != 0 && errno == ENOENT) {
    if (auto dropped = drop_import_staging_identity(*staging); !dropped) co_return std::unexpected(dropped.error());
  }
  co_return ImportedRepository{repository.hf_repo, repository.revision, selected.size, false, copies};
}

asio::awaitable<ImportResult<ImportedRepository>> move_repository(const HuggingFaceImport& request,
                                                                  const SelectedFiles& selected,
                                                                  cache::CacheWriteTransaction& write) {
  const auto& repository = request.plan.repository;
  const fs::path& repo_dir = write.repo_dir();
  auto state = check_import_destination(repo_dir, repository, false);
  if (!state) co_return std::unexpected(state.error());
  if (const auto* present = std::get_if<DestinationPresent>(&*state)) {
    // A total of the right size proves little: a truncated file and a padded
    // one add up as well. The source is the operator's only other copy, so
    // it goes only when every file at the destination matches the plan.
    auto comparing = poll_engine_task(
        CompareJob{repo_dir, repository.hf_repo, repository.revision, request.plan.files, request.operation},
        std::string("model repository move task failed"));
    auto held = co_await std::move(comparing);
    if (!held) co_return std::unexpected(held.error());
    if (!held->complete) {
      co_return std::unexpected(hf_message(repository.hf_repo + " has no destination file at " + held->first_absent));
    }
    if (auto ok = remove_source_after_idempotent_move(request.plan.repository_dir, request.plan.repository_identity,
                                                      *request.operation);
        !ok) {
      co_return std::unexpected(ok.error());
    }
    co_return ImportedRepository{repository.hf_repo, repository.revision, present->size, true};
  }
  if (const auto* conflict = std::get_if<DestinationConflict>(&*state)) {
    co_return std::unexpected(hf_message(conflict->message));
  }
  // A move publishes the source's own folder: only one nobody but the node
  // can change is moved. Any other is copied, and removed once published.
  const auto source_identity = folder_identity(request.plan.repository_identity);
  auto checking = poll_engine_task(TreeCustodyJob{request.plan.repository_dir, source_identity, request.operation},
                                   std::string("model repository move task failed"));
  auto kept = co_await std::move(checking);
  if (!kept) co_return std::unexpected(kept.error());
  if (!*kept) {
    log_copied(repository.hf_repo, ImportMode::Move);
    auto copying = link_or_copy(request, selected, write, ImportMode::Copy, true);
    auto copied = co_await std::move(copying);
    if (!copied) co_return copied;
    // Published: the repository stands whatever becomes of the source, and
    // the reply says what is left of it where its removal stopped.
    auto removing = poll_engine_task(RemoveMovedSourceJob{request.plan.repository_dir, source_identity},
                                     std::string("model repository move task failed"));
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(removed.error());
    copied->source_left = std::move(*removed);
    co_return copied;
  }
  write.disown();
  auto staging = import_staging_path(repo_dir, repository.revision);
  if (!staging) co_return std::unexpected(staging.error());
  auto activity = new_import_activity(*request.environment, request.operation->request.operation_id, repository.hf_repo);
  const auto& id = request.plan.repository_identity;
  MoveJob job{
      MoveRepositoryTask{request.plan.repository_dir,
                         {static_cast<std::uint64_t>(id.device), static_cast<std::uint64_t>(id.inode), std::nullopt},
                         *staging,
                         &write,
                         repository.revision,
                         repository.size_bytes,
                         activity,
                         request.operation,
                         request.environment->reservations}};
  auto move_task = poll_engine_task(std::move(job), std::string("model repository move task failed"));
  auto moved = co_await std::move(move_task);
  if (!moved) co_return std::unexpected(moved.error());
  co_return ImportedRepository{repository.hf_repo, repository.revision, repository.size_bytes, false};
}

}  // namespace

ImportResult<void> run_hugging_face_move_import(MoveRepositoryTask task) {
  activity_begin_phase(task.activity, kMovePhaseLabel);
  if (auto ok = reset_import_staging(task.staging); !ok) return ok;
  auto floor_check = reserve_disk_space(task.reservations, task.staging, 0);
  if (!floor_check) return std::unexpected(hf_message(floor_check.error().message()));
  std::optional<DiskReservation> reservation(std::move(*floor_check));
  if (auto ok = import_progress_step(task.activity, kMovePhaseLabel, 0, task.size_bytes, *task.operation); !ok) {
    return ok;
  }
  const fs::path identity = staging_identity_path(task.staging);
  auto hub = util::open_entry_parent(task.staging.parent_path());
  auto made = hub ? hub->parent.make_dirs(hub->name) : std::unexpected(hub.error());
  if (!made) return std::unexpected(hf_message("create import staging: " + made.error().display()));
  // Bound to the folder the move brings in (a rename keeps its identity).
  const cache::FolderIdentity moving{task.source_identity.device, task.source_identity.inode};
  if (auto marked =
          util::write_file_atomic_at(*made, identity.filename().string(), cache::bound_mark_text(kMovedRepositoryTag, moving));
      !marked) {
    return std::unexpected(hf_message("write import staging identity: " + marked.error().display()));
  }
  if (auto renamed = import::rename_source_dir(task.source, task.source_identity, task.staging); !renamed) {
    (void)util::unlink_entry_confined(identity);
    if (renamed.error().is_changed()) return std::unexpected(hf_message(std::string(import::kSourceChangedText)));
    return std::unexpected(hf_message("move repository: " + renamed.error().display()));
  }
  staging::activity_add_progress(task.activity, kMovePhaseLabel, task.size_bytes, task.size_bytes);
  reservation.reset();
  auto published = publish_import(*task.write, task.staging, task.revision, *task.operation, false);
  if (published) return drop_import_staging_identity(task.staging);
  std::string reason = published.error().display();
  struct stat st {};
  const bool staged = lstat_without_links(task.staging, &st) == 0;
  const bool source_present = lstat_without_links(task.source, &st) == 0;
  if (staged && !source_present) {
    if (auto restored = restore_source(task.staging, task.source, task.source_identity); !restored) {
      // The staging directory stays marked: it holds the only copy.
      reason += "; restore repository after failed publication: " + restored.error();
    } else {
      (void)util::unlink_entry_confined(identity);
    }
  }
  return std::unexpected(hf_message(std::move(reason)));
}

asio::awaitable<ImportResult<ImportedRepository>> import_hugging_face_cache(HuggingFaceImport request) {
  const auto& repository = request.plan.repository;
  auto selected = select_files(request.plan, request.selected_unit_ids);
  if (!selected) co_return std::unexpected(selected.error());
  if (auto safe = util::check_safe_root(cache::join_hub_dir(request.primary)); !safe)
    co_return std::unexpected(hf_message(safe.error().display()));
  const fs::path repo_dir = cache::join_hub_dir(request.primary) / cache::hf_repo_dir_name(repository.hf_repo);

  auto beginning = begin_import_write(
      request.environment->target_locks,
      cache::WriteScope{.repo_id = repository.hf_repo,
                        .repo_dir = repo_dir,
                        .node_id = request.environment->node_id,
                        .state = request.environment->state},
      request.operation);
  auto write = co_await std::move(beginning);
  if (!write) co_return std::unexpected(write.error());
  if (auto ok = check_operation_cancelled(*request.operation); !ok) co_return std::unexpected(ok.error());
  // The hub made, if missing, by the node itself once the write is the
  // node's to do; one another user made meanwhile is refused.
  if (auto safe = util::ensure_safe_root(cache::join_hub_dir(request.primary)); !safe)
    co_return std::unexpected(hf_message(safe.error().display()));

  if (request.mode == ImportMode::Move) {
    auto moving = move_repository(request, *selected, *write);
    co_return co_await std::move(moving);
  }
  auto staging_run = link_or_copy(request, *selected, *write, request.mode, false);
  co_return co_await std::move(staging_run);
}

}  // namespace tlvn::import
