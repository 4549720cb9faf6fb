#pragma once
// The "apps" command module: companion application containers (preflight,
// image pull, launch, network removal, data purge). It keeps no state between
// commands; each opens its own Docker connection when it needs one.
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"
#include "modules/apps/app_commands.hpp"

namespace tlvn::modules {

class AppsModule final : public link::TableModule<AppsModule> {
 public:
  static constexpr std::string_view kName = "apps";
  AppsModule() = default;
  explicit AppsModule(apps::AppsOptions options) : options_(std::move(options)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  Reply app_preflight(link::CommandPayload payload, Context ctx);
  Reply app_pull(link::CommandPayload payload, Context ctx);
  Reply app_launch(link::CommandPayload payload, Context ctx);
  Reply app_network_remove(link::CommandPayload payload, Context ctx);
  Reply app_purge_data(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<AppsModule>>({
      {"cmd:app_preflight", link::kNoTimeLimit, &AppsModule::app_preflight},
      {"cmd:app_pull", link::kNoTimeLimit, &AppsModule::app_pull},
      {"cmd:app_launch", link::kNoTimeLimit, &AppsModule::app_launch},
      {"cmd:app_network_remove", link::kNoTimeLimit, &AppsModule::app_network_remove},
      {"cmd:app_purge_data", link::kNoTimeLimit, &AppsModule::app_purge_data},
  });

 private:
  apps::AppsOptions options_{};
};

}  // namespace tlvn::modules
