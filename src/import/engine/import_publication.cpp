#include "import/engine/import_publication.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "import/source_walk.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

ImportResult<void> publish_import(const fs::path& staging, const fs::path& destination, std::string_view repo_id,
                                  std::string_view revision, std::string_view node_id,
                                  const ModelImportOperation& operation, bool check_cancel) {
  if (check_cancel) {
    if (auto ok = check_operation_cancelled(operation); !ok) return ok;
  }
  // The hub is reached without links and everything below happens relative
  // to it: whoever else can write the hub cannot redirect the removal, the
  // marker or the rename to another place.
  auto hub = util::open_entry_parent(destination);
  if (!hub) return std::unexpected(ModelImportError::message("open import destination folder: " + hub.error().display()));
  auto staging_parent = util::open_entry_parent(staging);
  if (!staging_parent) {
    return std::unexpected(ModelImportError::message("open import staging folder: " + staging_parent.error().display()));
  }
  const std::string& name = hub->name;
  auto present = hub->parent.stat_at(name);
  if (present) {
    if (!S_ISDIR(present->st_mode)) {
      return std::unexpected(ModelImportError::message("import destination " + destination.string() +
                                                       " is not a directory; remove it and import again"));
    }
    if (cache::repo_snapshot_complete(destination)) {
      const std::string held = cache::read_repo_revision(destination).value_or("unknown");
      if (held == revision) {
        (void)staging_parent->parent.remove_tree(staging_parent->name);
        return {};
      }
      return std::unexpected(ModelImportError::message("publish conflict: destination already holds revision " + held));
    }
    // Only the node's own partial repository is ever removed.
    if (!cache::has_cache_lock_marker_at(hub->parent, name)) {
      return std::unexpected(
          ModelImportError::message("remove incomplete import destination: the folder there is not owned by Tolvane"));
    }
    if (auto removed = hub->parent.remove_tree(name); !removed) {
      return std::unexpected(
          ModelImportError::message("remove incomplete import destination: " + removed.error().display()));
    }
  } else if (present.error().raw_os_error() != ENOENT) {
    return std::unexpected(ModelImportError::message("inspect import destination: " + present.error().display()));
  }
  const std::string record = cache::build_cache_lock_record(repo_id, std::string(revision), node_id, "import");
  if (auto written = cache::write_ownership_marker_at(hub->parent, name, record); !written) {
    return std::unexpected(ModelImportError::message("write import ownership marker: " + written.error().display()));
  }
  if (auto renamed = staging_parent->parent.rename_to(staging_parent->name, hub->parent, name); !renamed) {
    cache::remove_ownership_marker_at(hub->parent, name);
    return std::unexpected(ModelImportError::message("publish imported repository: " + renamed.error().display()));
  }
  // The hub lost the staging name and gained the repository's: flushed, so a
  // power loss cannot leave the repository under neither name. Until then the
  // import is not done.
  if (auto flushed = hub->parent.sync(); !flushed) {
    return std::unexpected(ModelImportError::message("flush import destination folder: " + flushed.error().display()));
  }
  if (auto flushed = staging_parent->parent.sync(); !flushed) {
    return std::unexpected(ModelImportError::message("flush import staging folder: " + flushed.error().display()));
  }
  return {};
}

}  // namespace tlvn::import
