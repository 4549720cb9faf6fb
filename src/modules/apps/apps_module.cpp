#include "modules/apps/apps_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus AppsModule::status(const link::ModuleContext&) const {
  return {kName, true, "companion application containers"};
}

}  // namespace tlvn::modules
