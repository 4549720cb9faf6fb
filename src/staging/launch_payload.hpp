#pragma once
// The payload of cmd:launch_recipe and the records inside it. The engine's
// argsMap and healthCheck are JSON texts inside the payload: reading the
// payload does not look into them; the launch reads them when it builds the
// engine (decode_arg_mappings_text, read_health_check); fixedArgs is split by
// engine::split_fixed_args. The engine's own records (HealthCheckConfig,
// EnginePolicyAction) are read in engine_launch/launch_records.
//
//   LaunchRecipePayload {"name","gpuIds":[i64],"engine","model","recipeParams"={},
//                        "fixedArgs"?,"engineActions"=[],"vram"?,"hfToken"?,"sourcePlan"?}
//   LaunchEngine        {"name"?,"dockerImage","argsMap"?,"processCommand"?,
//                        "healthCheck"?,"failurePatterns"=[],"source"?}
// A defaulted key (=...) may be absent; null in its place is refused.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/arg_mapping.hpp"
#include "engine/failure_patterns.hpp"
#include "engine_launch/launch_records.hpp"
#include "stage_operation/model_ref.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

struct LaunchEngine {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;  // JSON text of the argument mapping
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;  // JSON text of a HealthCheckConfig
  std::vector<engine::FailurePattern> failure_patterns;
  std::optional<LanRegistrySource> source;
  bool operator==(const LaunchEngine&) const = default;
};

struct LaunchRecipePayload {
  std::string name;
  std::vector<std::int64_t> gpu_ids;
  LaunchEngine engine;
  ModelRef model;
  nlohmann::ordered_json recipe_params = nlohmann::ordered_json::object();
  std::optional<std::string> fixed_args;
  std::vector<engine::EnginePolicyAction> engine_actions;
  std::optional<engine::VramClass> vram;
  std::optional<std::string> hf_token;  // a secret: never logged
  std::optional<ModelSourcePlan> source_plan;
  bool operator==(const LaunchRecipePayload&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, LaunchEngine& e);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, LaunchRecipePayload& p);

}  // namespace tlvn::staging
