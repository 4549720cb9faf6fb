#include "modules/discovery_relay/discovery_relay_module.hpp"

#include "link/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus DiscoveryRelayModule::status(const link::ModuleContext&) const {
  return {kName, true, "host-network UDP responder controlled by the controller"};
}

}  // namespace tlvn::modules
