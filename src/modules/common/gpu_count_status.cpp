/*
 * Asks the context's GPU backend for its device count, or returns an error text when the backend
 * pointer is null.
 */
#include "modules/common/gpu_count_status.hpp"

#include "gpu/gpu_backend.hpp"

namespace tlvn::modules {

std::expected<std::uint32_t, std::string> gpu_device_count(const link::ModuleContext& ctx) {
  if (!ctx.gpu) return std::unexpected(std::string("NVML is unavailable"));
  return ctx.gpu->device_count();
}

}  // namespace tlvn::modules
