#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class ModelImportModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "model_import";
  static constexpr std::array<std::string_view, 4> kCommands = {
      "cmd:probe_model_folder",
      "cmd:import_model_folder",
      "cmd:delete_model_folder_units",
      "cmd:cancel_model_import",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
