#pragma once
// The model_transfer module: the state of this node's model-transfer
// listener, and a reachability probe of another node's listener. Every probe
// outcome is a successful reply; only a malformed payload fails the command.
#include <array>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class ModelTransferModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "model_transfer";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:model_transfer_status",
      "cmd:probe_model_transfer",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }
};

}  // namespace tlvn::modules
