#pragma once
// The payload records of the staging commands and the checks made on them
// before a command acts. Six of the seven ignore keys they do not know;
// DescribeModelFilesPayload refuses them. Failed reads and checks are bad
// payloads; their texts are what the controller sees after "bad payload: ".
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stage_operation/model_ref.hpp"
#include "util/strict_json.hpp"

namespace tlvn::staging {

struct StageEngine {
  std::string docker_image;
  std::optional<LanRegistrySource> source;  // a peer's LAN registry to pull from first
  bool operator==(const StageEngine&) const = default;
};

struct StageResourcesPayload {
  ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hf_token;  // a secret: never logged
  std::optional<ModelSourcePlan> source_plan;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::Primary;
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;  // none or 0: no limit
  std::optional<std::uint64_t> max_connections;       // none or 0: 8
  bool operator==(const StageResourcesPayload&) const = default;
};

struct StageControlCommand {
  std::string operation_id;
  TargetStorage target_storage = TargetStorage::Primary;
  bool purge = false;
  std::optional<std::string> repo_id;
  bool operator==(const StageControlCommand&) const = default;
};

struct StageOperationLimits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;  // none: no limit
  std::uint64_t max_connections = 0;
  bool operator==(const StageOperationLimits&) const = default;
};

struct InferencePressure {
  bool active = false;
  std::string mode = "strict";  // any text; only exactly "throttled" selects throttling
  std::optional<std::uint64_t> floor_bytes_per_second;
  bool operator==(const InferencePressure&) const = default;
};

struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<ModelSourceRef> sources;
  bool operator==(const ExtendStageSourcesPayload&) const = default;
};

struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;
  bool operator==(const DescribeModelFilesPayload&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, TargetStorage& t);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, StageEngine& e);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, StageResourcesPayload& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, StageControlCommand& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, StageOperationLimits& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, InferencePressure& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ExtendStageSourcesPayload& p);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, DescribeModelFilesPayload& p);

// Made by the cancel command only after the cancellation itself, so the
// operation stops even when the purge is refused.
[[nodiscard]] std::expected<void, std::string> check_purge_target(const StageControlCommand& c);
// Unlike a stage request, new limits refuse 0 for both.
[[nodiscard]] std::expected<void, std::string> check_stage_limits(const StageOperationLimits& l);
// The repository id first, then the revision.
[[nodiscard]] std::expected<void, std::string> check_describe_model_files(const DescribeModelFilesPayload& p);

// What a pressure push amounts to: throttling only for mode exactly
// "throttled" with a floor of at least 1; every other push is strict (floor 0).
struct NormalisedPressure {
  bool active = false;
  bool throttled = false;
  std::uint64_t floor_bytes_per_second = 0;
  bool operator==(const NormalisedPressure&) const = default;
};
[[nodiscard]] NormalisedPressure normalise_inference_pressure(const InferencePressure& p);
// {"active", "mode": "throttled"|"strict", "floorBytesPerSecond": floor|null}
[[nodiscard]] nlohmann::ordered_json inference_pressure_reply(const NormalisedPressure& p);

}  // namespace tlvn::staging
