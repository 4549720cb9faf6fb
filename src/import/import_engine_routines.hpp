#pragma once
// Small routines the import engines share: the names of an import's staging
// directory and its identity file, the removal of a move source whose content
// already lies at its destination, the cache write of one repository begun
// under the operation's cancel, the ownership marker of a repository
// imported from selected files, and the wait for an engine's blocking job.
//
//   hub/models--org--name                      the target
//   hub/.models--org--name.tlvn-import-REV     its staging directory
//   hub/.models--org--name.tlvn-import-REV.identity
//       which engine and layout wrote the staging directory (a tag text)
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

#include "cache/import_staging_sweep.hpp"
#include "cache/write_transaction.hpp"
#include "core/model_target_lock.hpp"
#include "core/runtime.hpp"
#include "import/import_operation.hpp"
#include "import/source_walk.hpp"

namespace tlvn::import {

// The identity tag of a staging directory that holds a whole repository
// folder moved out of its source: the only copy of it while a move is
// between its two renames.
inline constexpr std::string_view kMovedRepositoryTag = cache::kImportMovedRepositoryTag;

// "." + the target's name + ".tlvn-import-" + tag, beside the target.
[[nodiscard]] ImportResult<std::filesystem::path> import_staging_path(const std::filesystem::path& target,
                                                                      std::string_view tag);
// The staging directory's path with ".identity" appended.
[[nodiscard]] std::filesystem::path staging_identity_path(const std::filesystem::path& staging);
// The identity file's text trimmed, when it is a regular file (no link followed).
[[nodiscard]] std::optional<std::string> read_staging_identity(const std::filesystem::path& staging);

// Cancelled first; then the source with everything in it, reached without
// following a link on the way, and only while its name still holds the
// folder `planned` found (device and inode): the target lock's wait and the
// destination's hashing leave time for another folder, an operator's own,
// to be renamed into the source's place, and that one is kept ("model
// import source changed since the preflight"). A source already gone is
// success.
[[nodiscard]] ImportResult<void> remove_source_after_idempotent_move(const std::filesystem::path& source,
                                                                     const FileIdentity& planned,
                                                                     const ModelImportOperation& operation);

// The cache write of one repository (its target lock in `locks`, the
// watcher kept quiet), or Cancelled as soon as the operation is: an import
// queued behind another holder of the target must not outlive its
// cancellation.
[[nodiscard]] boost::asio::awaitable<ImportResult<cache::CacheWriteTransaction>> begin_import_write(
    ModelTargetLockRegistry locks, cache::WriteScope scope, ModelImportOperationPtr operation);

// The marker beside the written repository, source "selected-folder-import",
// replaced atomically.
[[nodiscard]] ImportResult<void> write_import_ownership_marker(cache::CacheWriteTransaction& write,
                                                               std::string_view revision);

// Runs `job` (returning ImportResult<T>) on the blocking pool and awaits it;
// a job that ends by an exception gives TaskFailed "<what>: <its text>".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> poll_engine_task(F job, std::string what) {
  std::string failure;
  try {
    auto blocking = spawn_blocking(std::move(job));
    co_return co_await std::move(blocking);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "the task ended without a result";
  }
  co_return std::unexpected(ModelImportError::task_failed(what, failure));
}

}  // namespace tlvn::import
