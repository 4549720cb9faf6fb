#pragma once
// The `pcie` module: AER counters of the GPUs from sysfs and in-process
// host/device copy bandwidth through the CUDA driver. No state, no tasks,
// always available.
#include <array>
#include <filesystem>
#include <string_view>

#include "gpu/pcie_aer.hpp"
#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class PcieModule final : public link::TableModule<PcieModule> {
 public:
  static constexpr std::string_view kName = "pcie";

  // The sysfs PCI device folder; tests point it at a fixture tree.
  explicit PcieModule(std::filesystem::path sysfs_root = gpu::kSysfsPciDevices) : sysfs_root_(std::move(sysfs_root)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  Reply pcie_aer(link::CommandPayload payload, Context ctx);
  Reply pcie_bandwidth(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<PcieModule>>({
      {"cmd:pcie_aer", link::kNoTimeLimit, &PcieModule::pcie_aer},
      {"cmd:pcie_bandwidth", link::kNoTimeLimit, &PcieModule::pcie_bandwidth},
  });

 private:
  std::filesystem::path sysfs_root_;
};

}  // namespace tlvn::modules
