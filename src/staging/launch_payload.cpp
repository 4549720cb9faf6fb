/*
 * Reads the launch command's JSON into its structs by pairing a table of keys with a list of
 * members. The payload reader reaches the engine reader for its "engine" key, and free-form
 * parameters go through a small wrapper.
 */
#include "staging/launch_payload.hpp"

namespace tlvn::staging {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The order must match the members passed to read_record below, since they are paired by position.
// The flag true marks a key that must be present.
constexpr JsonField kLaunchEngineFields[] = {{"name"},        {"dockerImage", true}, {"argsMap"}, {"processCommand"},
                                             {"healthCheck"}, {"failurePatterns"},   {"source"}};
constexpr JsonRecord kLaunchEngineRecord{"struct LaunchEngine", kLaunchEngineFields, UnknownKeys::Skip};

constexpr JsonField kLaunchRecipeFields[] = {{"name", true},   {"gpuIds", true}, {"engine", true},  {"model", true},
                                             {"recipeParams"}, {"fixedArgs"},    {"engineActions"}, {"vram"},
                                             {"hfToken"},      {"sourcePlan"}};
constexpr JsonRecord kLaunchRecipeRecord{"struct LaunchRecipePayload", kLaunchRecipeFields, UnknownKeys::Skip};

// recipeParams: any JSON values by name; a name given twice keeps its last
// value, as in every map a record holds.
struct ParamsObject {
  // A reference, so that the temporary wrapper built in the payload reader fills the payload's own
  // member.
  nlohmann::ordered_json& out;
};
JsonResult<void> read_json(JsonReader& r, ParamsObject& params) {
  // Filled locally and moved out at the end, so a failed read leaves the target unchanged.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  TLVN_JSON_TRY(r.map([&](std::string key, JsonReader& vr) -> JsonResult<void> {
    nlohmann::ordered_json value;
    TLVN_JSON_TRY(vr.read(value));
    object[key] = std::move(value);
    return {};
  }));
  params.out = std::move(object);
  return {};
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, LaunchEngine& e) {
  return util::read_record(r, kLaunchEngineRecord, e.name, e.docker_image, e.args_map, e.process_command,
                           e.health_check, e.failure_patterns, e.source);
}

JsonResult<void> read_json(JsonReader& r, LaunchRecipePayload& p) {
  return util::read_record(r, kLaunchRecipeRecord, p.name, p.gpu_ids, p.engine, p.model, ParamsObject{p.recipe_params},
                           p.fixed_args, p.engine_actions, p.vram, p.hf_token, p.source_plan);
}

}  // namespace tlvn::staging
