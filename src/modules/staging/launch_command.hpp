#pragma once
// cmd:launch_recipe: the payload read into a recipe, the recipe launched, and
// the answer:
//   {"workloadId","dockerContainerId","apiPort","servedModelName"|null,"engineHost"}
#include <boost/asio/awaitable.hpp>
#include <memory>

#include "engine_launch/recipe_launch.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

[[nodiscard]] link::Json launch_recipe_reply(const engine::LaunchedRecipe& launched);

// `make_runtime` replaces the runtime's selection (tests); empty selects by settings.
[[nodiscard]] boost::asio::awaitable<link::ModuleResult> launch_recipe_command(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx,
    engine::EngineRuntimeFactory make_runtime = {});

}  // namespace tlvn::modules
