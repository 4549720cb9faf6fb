#pragma once
// The launch of a cmd:launch_recipe recipe: this area stages the recipe's
// model and engine image and sends the launch's activity records, the engine
// area launches the engine. The staging module and the benchmark pipeline
// launch through here.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "engine_launch/recipe_launch.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "staging/launch_payload.hpp"

namespace tlvn::staging {

// The engine's part of the recipe.
[[nodiscard]] engine::RecipeLaunchRequest recipe_launch_request(const LaunchRecipePayload& recipe);

// What the launch of `recipe` asks of this area.
[[nodiscard]] std::shared_ptr<engine::LaunchStaging> recipe_launch_staging(std::shared_ptr<const link::ModuleContext> ctx,
                                                                   const LaunchRecipePayload& recipe);

// The recipe launched. `make_runtime` replaces the runtime's selection (tests).
[[nodiscard]] boost::asio::awaitable<std::expected<engine::LaunchedRecipe, link::ModuleError>> launch_staged_recipe(
    LaunchRecipePayload recipe, std::shared_ptr<const link::ModuleContext> ctx, engine::EngineRuntimeFactory make_runtime = {});

}  // namespace tlvn::staging
