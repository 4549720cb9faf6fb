#include "modules/hwctl/hwctl_module.hpp"

#include "modules/common/gpu_count_status.hpp"
#include "gpu/hwctl_privileges.hpp"
#include "link/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus HwctlModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  if (*count == 0) return {kName, false, "no GPU present"};
  const std::string gpus = std::to_string(*count) + " GPU(s), NVML writes ";
  if (auto blocker = gpu::check_hwctl_privileges(*ctx.gpu)) return {kName, true, gpus + "unavailable \u2014 " + *blocker};
  return {kName, true, gpus + "enabled"};
}

}  // namespace tlvn::modules
