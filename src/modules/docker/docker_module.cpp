#include "modules/docker/docker_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus DockerModule::status(const link::ModuleContext&) const {
  return {kName, state_.available, state_.detail};
}

}  // namespace tlvn::modules
