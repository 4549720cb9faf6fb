#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"

#include "modules/common/gpu_count_status.hpp"
#include "link/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus GpuReintegrationModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  return {kName, true, "CUDA torture test and burn-in"};
}

}  // namespace tlvn::modules
