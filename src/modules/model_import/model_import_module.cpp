#include "modules/model_import/model_import_module.hpp"

#include "core/engine_runtime.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus ModelImportModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "local model import unavailable in process runtime"};
  return {kName, true, "local model-folder import available"};
}

}  // namespace tlvn::modules
