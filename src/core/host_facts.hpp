#pragma once
// Facts about the machine the node runs on, read fresh from procfs and sysfs
// on every call. Nothing here fails: every source has a fallback.
//
// Every reader takes the filesystem root to read under ("/" on a node; a
// fixture tree in tests): <root>/proc/..., <root>/sys/fs/cgroup/...
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tlvn::core {

struct HostFacts {
  std::string hostname;  // never empty
  std::string os;        // "Linux " + kernel release
  std::string arch;      // "x86_64"
  std::string cpu_model;
  std::optional<std::string> gpu_vendor;  // only together with gpu_driver
  std::optional<std::string> gpu_driver;
  double ram_total_gb = 0;  // GiB with one decimal
  double ram_used_gb = 0;
  double ram_free_gb = 0;
  std::uint32_t cpu_cores_physical = 0;
  std::uint32_t cpu_cores_logical = 0;
};

struct CpuInfo {
  std::string model;  // empty when unknown
  std::uint32_t physical_cores = 0;
};

struct MemInfo {
  double total_gb = 0;
  double used_gb = 0;
  double free_gb = 0;
};

// gpu_vendor: the backend's name when its device count found at least one
// GPU; gpu_driver: the backend's driver version.
[[nodiscard]] HostFacts host_facts(std::optional<std::string> gpu_vendor, std::optional<std::string> gpu_driver,
                                   const std::filesystem::path& root = "/");

// HOST_HOSTNAME, then <root>/proc/sys/kernel/hostname, then HOSTNAME, each
// trimmed; "unknown" when all are empty.
[[nodiscard]] std::string read_hostname(const std::filesystem::path& root = "/");
// "Linux " followed by the trimmed kernel release; "Linux" when unreadable.
[[nodiscard]] std::string read_os_release(const std::filesystem::path& root = "/");

// CPUs the process may use: its affinity mask, lowered to the control
// group's CPU quota. At least 1.
[[nodiscard]] std::uint32_t logical_cpu_count(const std::filesystem::path& root = "/");
// The control group's CPU quota in whole CPUs (at least 1), the smallest along
// the group's path; none when unlimited or unreadable.
[[nodiscard]] std::optional<std::uint32_t> cgroup_cpu_limit(const std::filesystem::path& root = "/");

[[nodiscard]] CpuInfo read_cpu_info(std::uint32_t logical, const std::filesystem::path& root = "/");
[[nodiscard]] MemInfo read_meminfo(const std::filesystem::path& root = "/");

}  // namespace tlvn::core
