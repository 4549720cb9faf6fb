#include "modules/staging/launch_command.hpp"

#include "core/wake_signal.hpp"
#include "link/commands/command_payload.hpp"
#include "staging/launch_payload.hpp"
#include "staging/recipe_launch_staging.hpp"

namespace tlvn::modules {

namespace {

// The engine stays in its launch's custody until the reply naming it has been
// written: a reply the router drops (the command cut short once the launch
// was done, the connection gone before the write) would leave an engine whose
// id the controller never learns. The signal the writer rings after the write
// is the receipt; when its last holder lets it go (the message written and
// gone, or dropped unwritten) the custody is settled if it rang, and left to
// its clean-up otherwise. Without a receipt (no router) nothing can tell.
void settle_when_reply_written(std::shared_ptr<engine::LaunchCustody> custody,
                               const std::shared_ptr<link::ReplyReceipt>& receipt) {
  if (!custody) return;
  if (!receipt) {
    custody->settle();
    return;
  }
  receipt->written = std::shared_ptr<WakeSignal>(new WakeSignal(), [custody](WakeSignal* written) {
    if (written->try_consume()) custody->settle();
    delete written;
  });
}

}  // namespace

link::Json launch_recipe_reply(const engine::LaunchedRecipe& launched) {
  link::Json reply = link::Json::object();
  reply["workloadId"] = launched.workload_id;
  reply["dockerContainerId"] = launched.workload_id;
  reply["apiPort"] = launched.api_port;
  reply["servedModelName"] = launched.served_model_name ? link::Json(*launched.served_model_name) : link::Json(nullptr);
  reply["engineHost"] = launched.engine_host;
  return reply;
}

boost::asio::awaitable<link::ModuleResult> launch_recipe_command(link::CommandPayload payload,
                                                                 std::shared_ptr<const link::ModuleContext> ctx,
                                                                 engine::EngineRuntimeFactory make_runtime) {
  auto read = link::read_payload<staging::LaunchRecipePayload>(payload);
  if (!read) co_return std::unexpected(std::move(read).error());
  auto launch = staging::launch_staged_recipe(std::move(*read), std::move(ctx), std::move(make_runtime));
  auto launched = co_await std::move(launch);
  if (!launched) co_return std::unexpected(std::move(launched).error());
  settle_when_reply_written(std::move(launched->custody), payload.receipt);
  co_return launch_recipe_reply(*launched);
}

}  // namespace tlvn::modules
