#include "modules/host/host_module.hpp"

#include "core/engine_runtime.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus HostModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "host filesystem controls unavailable in process runtime"};
  return {kName, true, "fixed browse scope /; system paths excluded"};
}

}  // namespace tlvn::modules
