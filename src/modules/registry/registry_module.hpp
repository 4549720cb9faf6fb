#pragma once
#include <array>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

// Switches the LAN image registry on and off for the controller, and pulls
// an engine image through the local Docker daemon on request. The switch is
// the process's, not the module's: the module keeps nothing between commands.
class RegistryModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "registry";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:registry_config",
      "cmd:stage_engine_image",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // Read from memory.
  [[nodiscard]] bool status_is_immediate() const override { return true; }
};

}  // namespace tlvn::modules
