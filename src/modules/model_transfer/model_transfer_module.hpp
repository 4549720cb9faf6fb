#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class ModelTransferModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "model_transfer";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:model_transfer_status",
      "cmd:probe_model_transfer",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
