#include "import/import_engine_routines.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "cache/ownership_marker.hpp"
#include "import/source_access.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

ImportResult<fs::path> import_staging_path(const fs::path& target, std::string_view tag) {
  const std::string name = target.filename().native();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::unexpected(ModelImportError::message("model target name is not valid UTF-8"));
  }
  return target.parent_path() / ("." + name + ".tlvn-import-" + std::string(tag));
}

fs::path staging_identity_path(const fs::path& staging) {
  fs::path out = staging;
  out += ".identity";
  return out;
}

std::optional<std::string> read_staging_identity(const fs::path& staging) {
  const fs::path path = staging_identity_path(staging);
  struct stat st {};
  // Only the node writes identities: one someone else planted beside the
  // staging folder names nothing the node staged.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  auto text = util::read_file(path, true);
  if (!text) return std::nullopt;
  return std::string(util::trim(*text));
}

ImportResult<void> remove_source_after_idempotent_move(const fs::path& source, const ModelImportOperation& operation) {
  if (auto ok = check_operation_cancelled(operation); !ok) return ok;
  if (auto removed = import::remove_source_tree(source, std::nullopt); !removed) {
    return std::unexpected(
        ModelImportError::message("remove source after idempotent move: " + removed.error().display()));
  }
  return {};
}

ImportResult<void> write_import_ownership_marker(const fs::path& repo_dir, std::string_view repo_id,
                                                 std::string_view revision, std::string_view node_id) {
  const std::string record =
      cache::build_cache_lock_record(repo_id, std::string(revision), node_id, "selected-folder-import");
  // Beside the repository in its hub, reached without a link.
  auto hub = util::open_entry_parent(repo_dir);
  auto written = hub ? cache::write_ownership_marker_at(hub->parent, hub->name, record) : std::unexpected(hub.error());
  if (!written) {
    return std::unexpected(
        ModelImportError::message("write selected import ownership marker: " + written.error().display()));
  }
  return {};
}

}  // namespace tlvn::import
