#pragma once
// Reads of the process's own status file (/proc/self/status): who the process
// runs as and which capabilities it holds. The file is read anew on each call.
#include <filesystem>

namespace tlvn::core {

inline constexpr const char* kProcSelfStatus = "/proc/self/status";

// True when the effective user id (the second value of the first "Uid:" line)
// is exactly "0"; false when the file, the line or the value is missing.
[[nodiscard]] bool read_proc_status_uid(const std::filesystem::path& status_file = kProcSelfStatus);

// True when bit 21 (CAP_SYS_ADMIN) is set in the first "CapEff:" line; false
// when the line is missing or its value is not a hexadecimal number.
[[nodiscard]] bool proc_status_has_cap_sys_admin(const std::filesystem::path& status_file = kProcSelfStatus);

}  // namespace tlvn::core
