#include "modules/led/led_module.hpp"

#include "core/engine_runtime.hpp"
#include "core/manifest.hpp"
#include "core/proc_status.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus LedModule::status(const link::ModuleContext& ctx) const {
  if (is_process_runtime()) return {kName, false, "i2c controls unavailable in process runtime"};
  if (core::read_proc_status_uid()) return {kName, true, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)"};
  auto manifest = load_manifest(ctx.manifest_path);
  if (manifest && manifest->led_binary) return {kName, true, "manifest ledBinary fallback (native i2c locate unavailable)"};
  return {kName, false, "unavailable: no native i2c RGB locate and no ledBinary configured"};
}

}  // namespace tlvn::modules
