#include "modules/staging/launch_command.hpp"

#include "link/commands/command_payload.hpp"
#include "staging/launch_payload.hpp"
#include "staging/recipe_launch_staging.hpp"

namespace tlvn::modules {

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
  co_return launch_recipe_reply(*launched);
}

}  // namespace tlvn::modules
