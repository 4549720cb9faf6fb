#include "modules/apps/apps_module.hpp"

#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::ModuleError;
using link::ModuleResult;

link::ModuleStatus AppsModule::status(const link::ModuleContext&) const {
  return {kName, true, "companion application containers"};
}

asio::awaitable<ModuleResult> AppsModule::handle(std::string kind, link::Json payload,
                                                 std::shared_ptr<const link::ModuleContext> ctx) {
  return handle_payload(std::move(kind), link::CommandPayload(std::move(payload)), std::move(ctx));
}

asio::awaitable<ModuleResult> AppsModule::handle_payload(std::string kind, link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext> ctx) {
  if (kind == kCommands[0]) {
    auto request = link::read_payload<apps::PreflightPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto op = apps::run_app_preflight(std::move(*request), std::move(ctx), options_);
    co_return co_await std::move(op);
  }
  if (kind == kCommands[1]) {
    auto request = link::read_payload<apps::PullPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto op = apps::run_app_pull(std::move(*request), std::move(ctx), options_);
    co_return co_await std::move(op);
  }
  if (kind == kCommands[2]) {
    auto request = link::read_payload<apps::LaunchPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto op = apps::run_app_launch(std::move(*request), std::move(ctx), options_);
    co_return co_await std::move(op);
  }
  if (kind == kCommands[3]) {
    auto request = link::read_payload<apps::NetworkPayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto op = apps::run_app_network_remove(std::move(*request), options_);
    co_return co_await std::move(op);
  }
  if (kind == kCommands[4]) {
    auto request = link::read_payload<apps::PurgePayload>(payload);
    if (!request) co_return std::unexpected(std::move(request).error());
    auto op = apps::run_app_purge_data(std::move(*request), std::move(ctx));
    co_return co_await std::move(op);
  }
  co_return std::unexpected(ModuleError::capability_unavailable("apps owns no command " + kind));
}

}  // namespace tlvn::modules
