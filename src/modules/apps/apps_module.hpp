#pragma once
// The "apps" command module: companion application containers (preflight,
// image pull, launch, network removal, data purge). It keeps no state between
// commands; each opens its own Docker connection when it needs one.
#include <array>
#include <string_view>

#include "link/commands/module.hpp"
#include "modules/apps/app_commands.hpp"

namespace tlvn::modules {

class AppsModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "apps";
  static constexpr std::array<std::string_view, 5> kCommands = {
      "cmd:app_preflight", "cmd:app_pull", "cmd:app_launch", "cmd:app_network_remove", "cmd:app_purge_data",
  };

  AppsModule() = default;
  explicit AppsModule(apps::AppsOptions options) : options_(std::move(options)) {}

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  apps::AppsOptions options_{};
};

}  // namespace tlvn::modules
