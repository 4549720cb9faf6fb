/*
 * Turns the five app commands into calls of the app operations. Each handler takes the same path:
 * the payload is read into a typed request, a failed read is returned at once as the command's
 * error, and otherwise the request is moved into the matching operation, whose result becomes the
 * reply unchanged. What the handlers share is options_, which four of them pass on.
 */
#include "modules/apps/apps_module.hpp"

#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::ModuleResult;

// The availability is a constant true. Nothing is probed here, so it does not tell whether Docker
// answers.
link::ModuleStatus AppsModule::status(const link::ModuleContext&) const {
  return {kName, true, "companion application containers"};
}

asio::awaitable<ModuleResult> AppsModule::app_preflight(link::CommandPayload payload,
                                                        std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<hostapp::PreflightPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  // The request and ctx are given away here, so neither may be used after this call.
  auto op = apps::run_app_preflight(std::move(*request), std::move(ctx), options_);
  co_return co_await std::move(op);
}

asio::awaitable<ModuleResult> AppsModule::app_pull(link::CommandPayload payload,
                                                   std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<hostapp::PullPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto op = apps::run_app_pull(std::move(*request), std::move(ctx), options_);
  co_return co_await std::move(op);
}

asio::awaitable<ModuleResult> AppsModule::app_launch(link::CommandPayload payload,
                                                     std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<hostapp::LaunchPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto op = apps::run_app_launch(std::move(*request), std::move(ctx), options_);
  co_return co_await std::move(op);
}

asio::awaitable<ModuleResult> AppsModule::app_network_remove(link::CommandPayload payload,
                                                             std::shared_ptr<const link::ModuleContext>) {
  auto request = link::read_payload<hostapp::NetworkPayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  // The operation gets no context, which is why the handler leaves that parameter unnamed.
  auto op = apps::run_app_network_remove(std::move(*request), options_);
  co_return co_await std::move(op);
}

asio::awaitable<ModuleResult> AppsModule::app_purge_data(link::CommandPayload payload,
                                                         std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<hostapp::PurgePayload>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  // The one operation that is not given options_: a change to the module's options does not reach
  // it through this call.
  auto op = apps::run_app_purge_data(std::move(*request), std::move(ctx));
  co_return co_await std::move(op);
}

}  // namespace tlvn::modules
