#pragma once
// An engine's command line and mapped environment, computed at launch from
// the engine's argument map, the recipe's parameters and what only the node
// knows (the host port, the GPU count, the local model file).
//
// argsMap format: a JSON object, one member per recipe parameter key:
//   {"<key>": {"flag": "--x" | "env:NAME", "source": "<source>",
//              "value": <any, optional>, "negative_flag": "--no-x" (optional)}}
// Sources: "model.hfRepo", "model.localFile", "runtime.port", "gpu.count",
// "recipe.params", "fixed", "default"; any other text maps to nothing.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/strict_json.hpp"

namespace tlvn::engine {

// Member order is the order of the JSON text (a repeated key keeps its first
// place and its last value, as the controller JSON reader builds it).
using Json = nlohmann::ordered_json;

struct ArgMapping {
  std::string flag;
  std::string source;         // any text reads: one the mapping does not know gives no value
  std::optional<Json> value;  // null counts as none
  std::optional<std::string> negative_flag;
  bool operator==(const ArgMapping&) const = default;
};

using ArgMappings = std::vector<std::pair<std::string, ArgMapping>>;

// {"flag", "source", "value"?, "negative_flag"?}; unknown keys ignored.
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ArgMapping& m);

// The argument map in member order; none when it is not an object or an
// entry does not decode (the launch answers that with its own message).
[[nodiscard]] std::optional<ArgMappings> decode_arg_mappings(const Json& args_map);
// The same from the argsMap text of an engine definition; none also when the
// text is not JSON. A name given twice keeps its first place and its last value.
[[nodiscard]] std::optional<ArgMappings> decode_arg_mappings_text(std::string_view args_map);

struct VramClass {
  double physical_per_gpu_gb = 0;
  double reserved_per_gpu_gb = 0;
  bool operator==(const VramClass&) const = default;
};

// Both keys required; integers and numbers with a fraction or exponent alike.
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, VramClass& v);

struct EngineArgInputs {
  ArgMappings mappings;
  Json recipe_params;  // an object; anything else counts as no parameters
  std::string hf_repo;
  std::optional<std::string> local_model_file;
  std::uint16_t port = 0;
  std::size_t gpu_count = 0;
  std::optional<std::string> fixed_args;
  std::optional<VramClass> vram;
};

struct EngineArgs {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // name, value
};

// Never fails: a mapping without a value is skipped, an unreadable GPU-memory
// value stays as it is. Logs the warning "recipe params without an args_map
// entry were not emitted" (field `params`) for parameters nothing maps.
[[nodiscard]] EngineArgs map_engine_args(const EngineArgInputs& inputs);

// The engine arguments of a recipe's fixedArgs text: each line trimmed, empty
// lines and lines beginning with "#" skipped, the rest split at runs of white
// space, in order.
[[nodiscard]] std::vector<std::string> split_fixed_args(std::string_view text);

// The argument text of a JSON value: strings as they are, numbers as the JSON
// writer prints them, arrays joined by ",", objects "[object Object]".
[[nodiscard]] std::string json_value_to_arg(const Json& value);

// Scales the values of --gpu-memory-utilization and --mem-fraction-static
// (either "--flag value" or "--flag=value") to the share of each GPU's memory
// that the controller does not reserve.
void adjust_gpu_memory_fraction(std::vector<std::string>& args, const std::optional<VramClass>& vram);

}  // namespace tlvn::engine
