/*
 * Carries a possibly absent manifest through cache root resolution to the recorded primary folder.
 */
#include "core/manifest_startup.hpp"

#include "core/cache_roots.hpp"
#include "core/manifest.hpp"
#include "core/worker_state.hpp"

namespace tlvn {

// A failed load leaves the optional empty; only the error from recording reaches the caller.
std::expected<void, util::IoError> record_local_models_folder(const std::filesystem::path& manifest_file) {
  std::optional<Manifest> manifest;
  if (auto loaded = load_manifest(manifest_file)) manifest = std::move(*loaded);
  const CacheRoots roots = resolve_cache_roots_from_worker_state(manifest);
  return set_local_models_path(manifest_path(), roots.primary.host_path);
}

}  // namespace tlvn
