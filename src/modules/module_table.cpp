/*
 * Builds the complete set of command modules for one connection and wraps it in a read-only
 * registry. Two inputs are shared out on the way: the caller's Docker state goes to the docker
 * module, and the embedded update key, parsed once per call, goes to the appcontainer, selfupdate
 * and bench modules.
 */
#include "modules/module_table.hpp"

#include "handover/update_marker.hpp"
#include "modules/appcontainer/appcontainer_module.hpp"
#include "modules/apps/apps_module.hpp"
#include "modules/bench/bench_module.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"
#include "modules/host/host_module.hpp"
#include "modules/hwctl/hwctl_module.hpp"
#include "modules/led/led_module.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "modules/model_transfer/model_transfer_module.hpp"
#include "modules/monitor/monitor_module.hpp"
#include "modules/pcie/pcie_module.hpp"
#include "modules/registry/registry_module.hpp"
#include "modules/selfupdate/selfupdate_module.hpp"
#include "modules/staging/staging_module.hpp"
#include "release/update_key.hpp"

namespace tlvn::modules {

std::shared_ptr<const link::ModuleRegistry> build_module_registry(link::DockerModuleState docker) {
  const auto update_key = release::parse_embedded_update_pubkey();
  std::vector<std::shared_ptr<link::Module>> modules;
  // The calls below repeat the order of kModuleOrder by hand, and this function does not compare
  // the two. A new module therefore needs its name in the array and its push_back at the same
  // position.
  modules.reserve(kModuleOrder.size());
  modules.push_back(std::make_shared<DiscoveryRelayModule>());
  modules.push_back(std::make_shared<MonitorModule>());
  modules.push_back(std::make_shared<GpuReintegrationModule>());
  modules.push_back(std::make_shared<ModelTransferModule>());
  // The state is moved into the module, so docker must not be read after this call.
  modules.push_back(std::make_shared<DockerModule>(std::move(docker)));
  modules.push_back(std::make_shared<HwctlModule>());
  modules.push_back(std::make_shared<PcieModule>());
  modules.push_back(std::make_shared<LedModule>());
  modules.push_back(std::make_shared<HostModule>());
  modules.push_back(std::make_shared<ModelImportModule>());
  modules.push_back(std::make_shared<RegistryModule>());
  modules.push_back(std::make_shared<AppContainerModule>(update_key));
  modules.push_back(std::make_shared<AppsModule>());
  modules.push_back(std::make_shared<SelfUpdateModule>(
      update_key, handover::update_marker_path(std::filesystem::path(handover::kUpdateMarkerDir))));
  modules.push_back(std::make_shared<StagingModule>());
  modules.push_back(std::make_shared<BenchModule>(update_key));
  return std::make_shared<const link::ModuleRegistry>(std::move(modules));
}

// Hands out the function itself: nothing is built until a connection calls it, and each call makes
// new module objects.
link::ModuleRegistryFactory module_registry_factory() { return &build_module_registry; }

}  // namespace tlvn::modules
