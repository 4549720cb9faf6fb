#pragma once
// Whether this process can make NVML clock and power writes. The backend
// itself never checks: a refused write comes back as NVML's permission text,
// and this preflight explains why.
#include <filesystem>
#include <optional>
#include <string>

#include "core/proc_status.hpp"
#include "gpu/gpu_backend.hpp"

namespace tlvn::gpu {

// No value when writes can be made; otherwise the reason of the first failing
// check (root, CAP_SYS_ADMIN, NVML, at least one GPU).
[[nodiscard]] std::optional<std::string> check_hwctl_privileges(
    const GpuBackend& backend, const std::filesystem::path& status_file = core::kProcSelfStatus);

}  // namespace tlvn::gpu
