#include "modules/pcie/pcie_module.hpp"

#include "link/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus PcieModule::status(const link::ModuleContext&) const {
  return {kName, true, "aer read; bandwidth in-process (libcuda)"};
}

}  // namespace tlvn::modules
