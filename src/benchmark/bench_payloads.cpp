/*
 * Reads the JSON of the benchmark commands into their structs and turns a model back into JSON for
 * the launch. Most records pair a constant field table with a read_json overload, and the table's
 * order must match the arguments given to read_record, since values are matched by position.
 * Nested records are reached through their own overloads. The model is read by hand because it
 * keeps the keys it does not know.
 */
#include "benchmark/bench_payloads.hpp"

#include <set>

namespace tlvn::benchmark {

namespace {

using util::JsonField;
using util::JsonKind;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

constexpr JsonField kCorpusFields[] = {{"sha256", true}, {"size"}};
constexpr JsonRecord kCorpusRecord{"struct CorpusSpec", kCorpusFields, UnknownKeys::Skip};

constexpr JsonField kBenchRunFields[] = {
    {"benchmarkId", true}, {"resultId", true}, {"loadProfile", true}, {"pruning"}, {"corpus"}};
constexpr JsonRecord kBenchRunRecord{"struct BenchRun", kBenchRunFields, UnknownKeys::Skip};

constexpr JsonField kEngineFields[] = {{"name"},        {"dockerImage", true}, {"argsMap"}, {"processCommand"},
                                       {"healthCheck"}, {"failurePatterns"},   {"source"}};
constexpr JsonRecord kEngineRecord{"struct EnginePayload", kEngineFields, UnknownKeys::Skip};

// A key not marked true takes its meaning from the member it fills: an optional such as gpuIds
// stays empty on null, while a plain member such as maxParallelRequests keeps its default when
// absent and refuses null.
constexpr JsonField kRunBenchmarkFields[] = {
    {"runs", true},          {"recipeId", true}, {"engine", true},  {"model", true}, {"recipeParams"}, {"fixedArgs"},
    {"maxParallelRequests"}, {"gpuIds"},         {"engineActions"}, {"objective"},   {"vram"},         {"hfToken"}};
constexpr JsonRecord kRunBenchmarkRecord{"struct RunBenchmarkPayload", kRunBenchmarkFields, UnknownKeys::Skip};

constexpr JsonField kCancelFields[] = {{"benchmarkId", true}, {"resultId", true}};
constexpr JsonRecord kCancelRecord{"struct CancelBenchmarkPayload", kCancelFields, UnknownKeys::Skip};

constexpr JsonField kCancelSessionFields[] = {{"benchmarkId", true}};
constexpr JsonRecord kCancelSessionRecord{"struct CancelBenchmarkSessionPayload", kCancelSessionFields,
                                          UnknownKeys::Skip};

constexpr std::string_view kModelExpecting = "struct ModelPayload";

// An optional record whose null is refused: absent is the only way to leave
// it out.
template <class T>
struct PresentOrAbsent {
  std::optional<T>& out;
};
template <class T>
JsonResult<void> read_json(JsonReader& r, PresentOrAbsent<T>& field) {
  // Reading a plain T rather than an optional hands a null to T's own reader, which refuses it.
  // The target is set only after a full read.
  T value{};
  TLVN_JSON_TRY(r.read(value));
  field.out = std::move(value);
  return {};
}

// A JSON object of any values (a key given twice in it is refused).
struct ObjectValue {
  nlohmann::ordered_json& out;
};
JsonResult<void> read_json(JsonReader& r, ObjectValue& field) {
  // recipe_params is a general JSON value, so without this check a list, number or null would be
  // stored as well.
  if (r.peek() != JsonKind::Object) return std::unexpected(r.invalid_type("a map"));
  auto value = r.any();
  if (!value) return std::unexpected(std::move(value).error());
  field.out = std::move(*value);
  return {};
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, CorpusSpec& c) {
  return util::read_record(r, kCorpusRecord, c.sha256, c.size);
}

JsonResult<void> read_json(JsonReader& r, BenchRun& run) {
  return util::read_record(r, kBenchRunRecord, run.benchmark_id, run.result_id, run.load_profile, run.pruning,
                           PresentOrAbsent<CorpusSpec>{run.corpus});
}

JsonResult<void> read_json(JsonReader& r, EnginePayload& e) {
  return util::read_record(r, kEngineRecord, e.name, e.docker_image, e.args_map, e.process_command, e.health_check,
                           e.failure_patterns, e.source);
}

JsonResult<void> read_json(JsonReader& r, ModelPayload& m) {
  if (r.peek() != JsonKind::Object) return std::unexpected(r.invalid_type(kModelExpecting));
  std::set<std::string> seen;
  std::optional<std::string> hf_repo;
  // Starts as {} and not null, so a model with only hfRepo ends with the same extra as the
  // struct's default.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  TLVN_JSON_TRY(r.map(
      [&](std::string key, JsonReader& vr) -> JsonResult<void> {
        // Checked before either branch, since a second assignment would silently replace the first
        // value.
        if (!seen.insert(key).second) return std::unexpected(vr.error("duplicate field `" + key + "`"));
        if (key == "hfRepo") {
          std::string repo;
          TLVN_JSON_TRY(vr.read(repo));
          hf_repo = std::move(repo);
          return {};
        }
        nlohmann::ordered_json value;
        TLVN_JSON_TRY(vr.read(value));
        extra[key] = std::move(value);
        return {};
      },
      kModelExpecting));
  // Keys come in any order, so absence is known only after the whole map; m is untouched until
  // then.
  if (!hf_repo) return std::unexpected(r.error("missing field `hfRepo`"));
  m.hf_repo = std::move(*hf_repo);
  m.extra = std::move(extra);
  return {};
}

JsonResult<void> read_json(JsonReader& r, RunBenchmarkPayload& p) {
  return util::read_record(r, kRunBenchmarkRecord, p.runs, p.recipe_id, p.engine, p.model, ObjectValue{p.recipe_params},
                           p.fixed_args, p.max_parallel_requests, p.gpu_ids, p.engine_actions, p.objective, p.vram,
                           p.hf_token);
}

JsonResult<void> read_json(JsonReader& r, CancelBenchmarkPayload& p) {
  return util::read_record(r, kCancelRecord, p.benchmark_id, p.result_id);
}

// An object that also carries resultId reads here too, with that key skipped.
JsonResult<void> read_json(JsonReader& r, CancelBenchmarkSessionPayload& p) {
  return util::read_record(r, kCancelSessionRecord, p.benchmark_id);
}

nlohmann::ordered_json model_payload_json(const ModelPayload& model) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["hfRepo"] = model.hf_repo;
  // A model filled by read_json has no hfRepo in extra; in one built by hand, such a key would
  // replace the value set above.
  for (const auto& [key, value] : model.extra.items()) out[key] = value;
  return out;
}

}  // namespace tlvn::benchmark
