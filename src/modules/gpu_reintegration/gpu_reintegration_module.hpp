#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class GpuReintegrationModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "gpu_reintegration";
  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:gpu_torture_start",
      "cmd:gpu_torture_cancel",
      "cmd:gpu_burn_in",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
