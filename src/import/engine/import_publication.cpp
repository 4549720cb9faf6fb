/*
 * Publishes an assembled staging directory under a revision: one optional look at the cancel flag,
 * then one call on the caller's cache write, whose error is handed back as an import message.
 */
#include "import/engine/import_publication.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

ImportResult<void> publish_import(const cache::CacheWriteTransaction& write, const fs::path& staging,
                                  std::string_view revision, const ModelImportOperation& operation,
                                  bool check_cancel) {
  if (check_cancel) {
    if (auto ok = check_operation_cancelled(operation); !ok) return ok;
  }
  auto published = write.publish_staged_folder(staging, revision, "import");
  if (!published) return std::unexpected(ModelImportError::message(std::move(published).error()));
  return {};
}

}  // namespace tlvn::import
