#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class AppContainerModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "appcontainer";
  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:host_apply",
      "cmd:host_update",
      "cmd:host_manifest",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
