#pragma once
// The model_transfer module: the state of this node's model-transfer
// listener, and a reachability probe of another node's listener. Every probe
// outcome is a successful reply; only a malformed payload fails the command.
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class ModelTransferModule final : public link::TableModule<ModelTransferModule> {
 public:
  static constexpr std::string_view kName = "model_transfer";

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  Reply model_transfer_status(link::CommandPayload payload, Context ctx);
  Reply probe_model_transfer(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<ModelTransferModule>>({
      {"cmd:model_transfer_status", link::kNoTimeLimit, &ModelTransferModule::model_transfer_status},
      {"cmd:probe_model_transfer", link::kNoTimeLimit, &ModelTransferModule::probe_model_transfer},
  });
};

}  // namespace tlvn::modules
