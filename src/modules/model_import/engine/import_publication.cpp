/*
 * Puts a staged repository under its final name by one rename, after the destination has been
 * checked and cleared. A complete destination ends the call early: the same revision counts as
 * success and drops the staging tree, another revision is a conflict. Otherwise the ownership
 * marker is written, the rename runs and the parent directory is flushed, in that order.
 */
#include "modules/model_import/engine/import_publication.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "modules/model_import/source_walk.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::modules::model_import {

namespace fs = std::filesystem;

ImportResult<void> publish_import(const fs::path& staging, const fs::path& destination, std::string_view repo_id,
                                  std::string_view revision, std::string_view node_id,
                                  const ModelImportOperation& operation, bool check_cancel) {
  // The flag is read once, before anything on disk changes; a cancel that arrives later does not
  // interrupt the publication.
  if (check_cancel) {
    if (auto ok = check_operation_cancelled(operation); !ok) return ok;
  }
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (cache::repo_snapshot_complete(destination)) {
      const std::string held = cache::read_repo_revision(destination).value_or("unknown");
      if (held == revision) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return {};
      }
      return std::unexpected(ModelImportError::message("publish conflict: destination already holds revision " + held));
    }
    // An incomplete destination has to go first, since rename cannot replace a directory that
    // still has entries.
    std::error_code ec;
    fs::remove_all(destination, ec);
    if (ec) {
      return std::unexpected(
          ModelImportError::message("remove incomplete import destination: " + os_error_text(ec.value())));
    }
  }
  const std::string record = cache::build_cache_lock_record(repo_id, std::string(revision), node_id, "import");
  if (auto written = util::write_file_atomic(cache::ownership_marker_path(destination), record); !written) {
    return std::unexpected(ModelImportError::message("write import ownership marker: " + written.error().display()));
  }
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    // Saved before the marker is removed, because that call may overwrite errno. The marker goes
    // so that it does not claim a destination that was never published.
    const int err = errno;
    cache::remove_ownership_marker(destination);
    return std::unexpected(ModelImportError::message("publish imported repository: " + os_error_text(err)));
  }
  // The hub lost the staging name and gained the repository's: flushed, so a
  // power loss cannot leave the repository under neither name.
  (void)util::sync_dir(destination.parent_path());
  return {};
}

}  // namespace tlvn::modules::model_import
