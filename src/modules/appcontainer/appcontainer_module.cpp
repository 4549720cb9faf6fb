#include "modules/appcontainer/appcontainer_module.hpp"

#include "core/engine_runtime.hpp"
#include "core/manifest.hpp"
#include "link/commands/module_context.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

link::ModuleStatus AppContainerModule::status(const link::ModuleContext& ctx) const {
  if (is_process_runtime()) return {kName, false, "host application controls unavailable in process runtime"};
  auto manifest = load_manifest(ctx.manifest_path);
  if (manifest && util::trim_or_none(manifest->image)) return {kName, true, "app container configured"};
  return {kName, true, "inert (no app container in manifest)"};
}

}  // namespace tlvn::modules
