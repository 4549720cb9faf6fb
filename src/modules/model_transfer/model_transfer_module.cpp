#include "modules/model_transfer/model_transfer_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus ModelTransferModule::status(const link::ModuleContext&) const {
  return {kName, true, "plain-LAN listener status and peer reachability diagnostics"};
}

}  // namespace tlvn::modules
