/*
 * Checks the process first (root, then CAP_SYS_ADMIN, both from the status file) and asks the
 * backend for its GPU count only when those pass, returning the first obstacle as text.
 */
#include "gpu/hwctl_privileges.hpp"

namespace tlvn::gpu {

std::optional<std::string> check_hwctl_privileges(const GpuBackend& backend, const std::filesystem::path& status_file) {
  if (!core::read_proc_status_uid(status_file)) return "the worker is not running as root";
  if (!core::proc_status_has_cap_sys_admin(status_file)) {
    return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  }
  auto count = backend.device_count();
  if (!count) return "NVML is unavailable: " + count.error();
  if (*count == 0) return "no NVML-capable GPU on this node";
  return std::nullopt;
}

}  // namespace tlvn::gpu
