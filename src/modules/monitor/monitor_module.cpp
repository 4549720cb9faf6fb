#include "modules/monitor/monitor_module.hpp"

#include "modules/common/gpu_count_status.hpp"
#include "link/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus MonitorModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  return {kName, true, std::to_string(*count) + " GPU(s)"};
}

}  // namespace tlvn::modules
