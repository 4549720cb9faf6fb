#include "modules/staging/staging_module.hpp"

#include "core/cache_roots.hpp"
#include "core/manifest.hpp"
#include <filesystem>
#include <system_error>
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus StagingModule::status(const link::ModuleContext& ctx) const {
  std::optional<Manifest> manifest;
  if (auto loaded = load_manifest(ctx.manifest_path)) manifest = std::move(*loaded);
  const std::string primary = resolve_cache_roots(manifest, recorded_local_models_path(), false).primary.host_path;
  std::error_code ec;
  if (!std::filesystem::exists(primary, ec)) return {kName, true, "primary cache dir missing: " + primary};
  std::filesystem::directory_iterator listing(primary, ec);
  if (ec) return {kName, true, "primary cache dir not readable: " + primary};
  return {kName, true, "cache ready: " + primary};
}

}  // namespace tlvn::modules
