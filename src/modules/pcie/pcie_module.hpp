#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class PcieModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "pcie";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:pcie_aer",
      "cmd:pcie_bandwidth",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
