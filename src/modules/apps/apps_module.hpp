#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class AppsModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "apps";
  static constexpr std::array<std::string_view, 5> kCommands = {
      "cmd:app_preflight",
      "cmd:app_pull",
      "cmd:app_launch",
      "cmd:app_network_remove",
      "cmd:app_purge_data",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
