#pragma once
// The Hugging Face engine: one repository of a hub source into the primary
// cache's hub. Link and copy lay the selected files into a staging directory
// (the copy engine) and publish them into the repository's snapshot; move
// renames the whole repository folder into the staging directory and
// publishes it with one more rename. Either way the repository's target lock
// is held and the cache watcher kept off it until the engine ends. A link or
// a move of a source that others than the node can change (source_custody)
// publishes copies instead, as a copy does; such a move then removes the
// source folder, as a move leaves none.
//
// A move marks its staging directory (identity "moved-repository-v1",
// written atomically) before the first rename: between the two renames that
// directory is the only copy of the repository, and no reset removes it.
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "cache/write_transaction.hpp"
#include "import/source_access.hpp"
#include "import/import_destination.hpp"
#include "import/import_environment.hpp"
#include "import/import_operation.hpp"
#include "import/import_plan.hpp"
#include "stage_operation/activity.hpp"

namespace tlvn::import {

inline constexpr std::string_view kMovePhaseLabel = "moving model repository";

struct HuggingFaceImport {
  std::filesystem::path primary;  // the canonical primary cache directory
  RepositoryPlan plan;            // from the fresh probe
  std::set<std::string> selected_unit_ids;
  ImportMode mode = ImportMode::Copy;
  ModelImportOperationPtr operation;
  ImportEnvironmentPtr environment;  // node id, activity sink, clock
};

[[nodiscard]] boost::asio::awaitable<ImportResult<ImportedRepository>> import_hugging_face_cache(
    HuggingFaceImport request);

// The move's blocking job.
struct MoveRepositoryTask {
  std::filesystem::path source;  // the repository folder, canonical
  import::SourceIdentity source_identity;
  std::filesystem::path staging;
  // The caller's write of the repository, held while the job runs.
  const cache::CacheWriteTransaction* write = nullptr;
  std::string revision;
  std::uint64_t size_bytes = 0;  // progress total
  staging::ActivityProgressHandle activity;
  ModelImportOperationPtr operation;
  DiskReservationRegistry reservations;  // where the move checks the floor
};
[[nodiscard]] ImportResult<void> run_hugging_face_move_import(MoveRepositoryTask task);

}  // namespace tlvn::import
