#include "staging/recipe_launch_staging.hpp"

#include "staging/image_staging.hpp"
#include "staging/model_staging.hpp"
#include "staging/stage_activity.hpp"

namespace tlvn::staging {

namespace {

using link::ModuleError;

class RecipeStaging final : public engine::LaunchStaging {
 public:
  RecipeStaging(std::shared_ptr<const link::ModuleContext> ctx, const LaunchRecipePayload& recipe)
      : ctx_(std::move(ctx)),
        model_(recipe.model),
        hf_token_(recipe.hf_token),
        source_plan_(recipe.source_plan),
        image_(recipe.engine.docker_image),
        image_source_(recipe.engine.source) {}

  boost::asio::awaitable<std::expected<engine::LaunchStagedModel, ModuleError>> stage_model() override {
    StageModelRequest request;
    request.model = model_;
    request.hf_token = hf_token_;
    request.source_plan = source_plan_;
    request.for_launch = true;
    auto stage = staging::stage_model(ctx_, std::move(request));
    auto staged = co_await std::move(stage);
    if (!staged) co_return std::unexpected(stage_failure_error(staged.error()));
    co_return engine::LaunchStagedModel{std::move(staged->host_path), std::move(staged->container_path),
                                std::move(staged->launch_mark)};
  }

  boost::asio::awaitable<std::expected<std::string, ModuleError>> stage_engine_image() override {
    return staging::stage_engine_image(ctx_, image_, image_source_);
  }

  void begin_launching() override { begin_stage_activity(*ctx_, "launching", std::nullopt, model_.hf_repo, image_); }

  void end_activity() override { end_stage_activity(*ctx_); }

 private:
  std::shared_ptr<const link::ModuleContext> ctx_;
  ModelRef model_;
  std::optional<std::string> hf_token_;
  std::optional<ModelSourcePlan> source_plan_;
  std::string image_;
  std::optional<LanRegistrySource> image_source_;
};

}  // namespace

engine::RecipeLaunchRequest recipe_launch_request(const LaunchRecipePayload& recipe) {
  engine::RecipeLaunchRequest request;
  request.name = recipe.name;
  request.gpu_ids = recipe.gpu_ids;
  request.engine_name = recipe.engine.name;
  request.engine_image = recipe.engine.docker_image;
  request.args_map = recipe.engine.args_map;
  request.process_command = recipe.engine.process_command;
  request.health_check = recipe.engine.health_check;
  request.failure_patterns = recipe.engine.failure_patterns;
  request.hf_repo = recipe.model.hf_repo;
  request.revision = recipe.model.revision;
  request.gguf_file = recipe.model.gguf_file;
  request.recipe_params = recipe.recipe_params;
  request.fixed_args = recipe.fixed_args;
  request.engine_actions = recipe.engine_actions;
  request.vram = recipe.vram;
  return request;
}

std::shared_ptr<engine::LaunchStaging> recipe_launch_staging(std::shared_ptr<const link::ModuleContext> ctx,
                                                     const LaunchRecipePayload& recipe) {
  return std::make_shared<RecipeStaging>(std::move(ctx), recipe);
}

boost::asio::awaitable<std::expected<engine::LaunchedRecipe, ModuleError>> launch_staged_recipe(
    LaunchRecipePayload recipe, std::shared_ptr<const link::ModuleContext> ctx, engine::EngineRuntimeFactory make_runtime) {
  auto staging = recipe_launch_staging(ctx, recipe);
  auto launch =
      engine::launch_recipe(recipe_launch_request(recipe), std::move(staging), std::move(ctx), std::move(make_runtime));
  co_return co_await std::move(launch);
}

}  // namespace tlvn::staging
