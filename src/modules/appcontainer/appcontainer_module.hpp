#pragma once
// The appcontainer module: keeps the node's own application container in line
// with the manifest, patches the manifest, and updates either that container
// or, on a node without one, the worker's own executable (signed self-update,
// ending in a restart or a handover to a replacement process). Stateless
// between commands; disk and docker work runs on the blocking pool.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class AppContainerModule final : public link::TableModule<AppContainerModule> {
 public:
  static constexpr std::string_view kName = "appcontainer";
  // The embedded update key, or nothing: a self-update is then refused.
  explicit AppContainerModule(std::optional<std::string> update_key) : update_key_(std::move(update_key)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  Reply host_apply(link::CommandPayload payload, Context ctx);
  // Hands the reply's receipt on: a restart waits until its reply was written.
  Reply host_update(link::CommandPayload payload, Context ctx);
  Reply host_manifest(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<AppContainerModule>>({
      {"cmd:host_apply", link::kNoTimeLimit, &AppContainerModule::host_apply},
      {"cmd:host_update", link::kNoTimeLimit, &AppContainerModule::host_update},
      {"cmd:host_manifest", link::kNoTimeLimit, &AppContainerModule::host_manifest},
  });

 private:
  std::optional<std::string> update_key_;
};

}  // namespace tlvn::modules
