#pragma once
// The payloads of the three benchmark commands. Every record reads in its
// object form or as an array of its values in the order below (ModelPayload:
// object form only); a key given twice is refused, keys a record does not
// define are ignored, "?" marks a key that may be absent or null (null counts
// as absent), "=" a default taken when the key is absent (null is refused).
//
//   RunBenchmarkPayload {"runs":[BenchRun],"recipeId":i64,"engine":EnginePayload,
//                        "model":ModelPayload,"recipeParams"={} (object),"fixedArgs"?,
//                        "maxParallelRequests"=4 (u32),"gpuIds"?:[i64],
//                        "engineActions"=[],"objective"?,"vram"?,"hfToken"?}
//   BenchRun            {"benchmarkId":i64,"resultId":i64,"loadProfile","pruning"?,
//                        "corpus"?:CorpusSpec (absent only; null refused)}
//   CorpusSpec          {"sha256","size"?:u64}
//   EnginePayload       {"name"?,"dockerImage","argsMap"?,"processCommand"?,
//                        "healthCheck"?,"failurePatterns"=[],"source"?}
//   ModelPayload        {"hfRepo", ...every other key kept, in arrival order}
//   CancelBenchmarkPayload        {"benchmarkId":i64,"resultId":i64}
//   CancelBenchmarkSessionPayload {"benchmarkId":i64}
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/failure_patterns.hpp"
#include "staging/launch_payload.hpp"
#include "util/strict_json.hpp"

namespace tlvn::benchmark {

inline constexpr std::uint32_t kDefaultMaxParallelRequests = 4;

struct CorpusSpec {
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const CorpusSpec&) const = default;
};

struct BenchRun {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
  std::string load_profile;
  std::optional<nlohmann::ordered_json> pruning;
  std::optional<CorpusSpec> corpus;
  bool operator==(const BenchRun&) const = default;
};

struct EnginePayload {
  std::optional<std::string> name;
  std::string docker_image;
  std::optional<std::string> args_map;
  std::optional<std::string> process_command;
  std::optional<std::string> health_check;
  std::vector<engine::FailurePattern> failure_patterns;
  std::optional<nlohmann::ordered_json> source;
  bool operator==(const EnginePayload&) const = default;
};

struct ModelPayload {
  std::string hf_repo;
  // Every other key with its value, in arrival order; forwarded beside hfRepo.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();
  bool operator==(const ModelPayload&) const = default;
};

struct RunBenchmarkPayload {
  std::vector<BenchRun> runs;
  std::int64_t recipe_id = 0;
  EnginePayload engine;
  ModelPayload model;
  nlohmann::ordered_json recipe_params = nlohmann::ordered_json::object();
  std::optional<std::string> fixed_args;
  std::uint32_t max_parallel_requests = kDefaultMaxParallelRequests;
  std::optional<std::vector<std::int64_t>> gpu_ids;
  std::vector<engine::EnginePolicyAction> engine_actions;
  std::optional<std::string> objective;
  std::optional<nlohmann::ordered_json> vram;
  std::optional<std::string> hf_token;  // a secret: never logged
  bool operator==(const RunBenchmarkPayload&) const = default;
};

struct CancelBenchmarkPayload {
  std::int64_t benchmark_id = 0;
  std::int64_t result_id = 0;
};

struct CancelBenchmarkSessionPayload {
  std::int64_t benchmark_id = 0;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CorpusSpec& c);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, BenchRun& run);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, EnginePayload& e);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModelPayload& m);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, RunBenchmarkPayload& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CancelBenchmarkPayload& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, CancelBenchmarkSessionPayload& p);

// The model as the launch takes it: hfRepo first, then the kept keys.
[[nodiscard]] nlohmann::ordered_json model_payload_json(const ModelPayload& model);

}  // namespace tlvn::benchmark
