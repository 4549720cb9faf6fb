#pragma once
// PCIe Advanced Error Reporting counters of the GPUs, as the kernel publishes
// them under each PCI device in sysfs. The root is a parameter so tests can
// point it at a fixture tree.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "gpu/gpu_backend.hpp"

namespace tlvn::gpu {

inline constexpr const char* kSysfsPciDevices = "/sys/bus/pci/devices";

// The sysfs form of an NVML PCI bus id: trimmed, lower case, a four-digit
// domain ("00000000:3B:00.0" -> "0000:3b:00.0"). None without a bus id, with
// fewer than three ':'-separated parts, or with a character that is not a hex
// digit, ':' or '.'.
[[nodiscard]] std::optional<std::string> normalize_pci_address(std::optional<std::string_view> bus_id);

// 1 to 16 bytes, each a hex digit, ':' or '.': safe to use as one path name.
[[nodiscard]] bool is_valid_pci_address(std::string_view address);

using AerCounterList = std::vector<std::pair<std::string, std::uint64_t>>;

// "name count" lines; lines that do not parse are skipped. None when the file
// cannot be read as UTF-8 text.
[[nodiscard]] std::optional<AerCounterList> read_aer_counters(const std::filesystem::path& path);

// {"available": false} or {"available": true, "total": n, "details": {name: count != 0}}.
[[nodiscard]] nlohmann::ordered_json aer_counters_to_json(const std::optional<AerCounterList>& counters);

// The whole cmd:pcie_aer reply for every GPU of the backend's inventory.
[[nodiscard]] nlohmann::ordered_json pcie_aer_report(const GpuBackend& backend,
                                                     const std::filesystem::path& sysfs_root = kSysfsPciDevices);

}  // namespace tlvn::gpu
