#pragma once
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

// Switches the LAN image registry on and off for the controller, and pulls
// an engine image through the local Docker daemon on request. The switch is
// the process's, not the module's: the module keeps nothing between commands.
class RegistryModule final : public link::TableModule<RegistryModule> {
 public:
  static constexpr std::string_view kName = "registry";

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // Read from memory.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  Reply registry_config(link::CommandPayload payload, Context ctx);
  Reply stage_engine_image(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<RegistryModule>>({
      {"cmd:registry_config", link::kNoTimeLimit, &RegistryModule::registry_config},
      {"cmd:stage_engine_image", link::kNoTimeLimit, &RegistryModule::stage_engine_image},
  });
};

}  // namespace tlvn::modules
