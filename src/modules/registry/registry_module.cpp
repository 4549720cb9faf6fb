#include "modules/registry/registry_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus RegistryModule::status(const link::ModuleContext&) const {
  // The LAN image registry switch starts off and only its own commands turn it on.
  return {kName, true, "LAN image registry disabled"};
}

}  // namespace tlvn::modules
