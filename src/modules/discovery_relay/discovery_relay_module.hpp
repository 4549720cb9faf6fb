#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class DiscoveryRelayModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "discovery_relay";
  static constexpr std::array<std::string_view, 1> kCommands = {
      "cmd:lan_discovery_config",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
