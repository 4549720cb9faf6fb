#pragma once
// The `pcie` module: AER counters of the GPUs from sysfs and in-process
// host/device copy bandwidth through the CUDA driver. No state, no tasks,
// always available.
#include <array>
#include <filesystem>
#include <string_view>

#include "gpu/pcie_aer.hpp"
#include "link/commands/module.hpp"

namespace tlvn::modules {

class PcieModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "pcie";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:pcie_aer",
      "cmd:pcie_bandwidth",
  };

  // The sysfs PCI device folder; tests point it at a fixture tree.
  explicit PcieModule(std::filesystem::path sysfs_root = gpu::kSysfsPciDevices) : sysfs_root_(std::move(sysfs_root)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  std::filesystem::path sysfs_root_;
};

}  // namespace tlvn::modules
