#include "staging/staging_payloads.hpp"

#include "cache/hub_layout.hpp"

namespace tlvn::staging {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

constexpr JsonField kStageEngineFields[] = {{"dockerImage", true}, {"source"}};
constexpr JsonRecord kStageEngineRecord{"struct StageEngine", kStageEngineFields, UnknownKeys::Skip};

constexpr JsonField kStageResourcesFields[] = {{"model", true},       {"engine"},
                                               {"hfToken"},           {"sourcePlan"},
                                               {"directDownload"},    {"targetStorage", true},
                                               {"operationId", true}, {"maxBytesPerSecond"},
                                               {"maxConnections"}};
constexpr JsonRecord kStageResourcesRecord{"struct StageResourcesPayload", kStageResourcesFields, UnknownKeys::Skip};

constexpr JsonField kStageControlFields[] = {{"operationId", true}, {"targetStorage", true}, {"purge"}, {"repoId"}};
constexpr JsonRecord kStageControlRecord{"struct StageControlCommand", kStageControlFields, UnknownKeys::Skip};

constexpr JsonField kStageLimitsFields[] = {{"operationId", true}, {"maxBytesPerSecond"}, {"maxConnections", true}};
constexpr JsonRecord kStageLimitsRecord{"struct StageOperationLimits", kStageLimitsFields, UnknownKeys::Skip};

constexpr JsonField kPressureFields[] = {{"active", true}, {"mode"}, {"floorBytesPerSecond"}};
constexpr JsonRecord kPressureRecord{"struct InferencePressure", kPressureFields, UnknownKeys::Skip};

constexpr JsonField kExtendSourcesFields[] = {{"operationId", true}, {"sources", true}};
constexpr JsonRecord kExtendSourcesRecord{"struct ExtendStageSourcesPayload", kExtendSourcesFields, UnknownKeys::Skip};

constexpr JsonField kDescribeFilesFields[] = {{"hfRepo", true}, {"revision", true}};
constexpr JsonRecord kDescribeFilesRecord{"struct DescribeModelFilesPayload", kDescribeFilesFields, UnknownKeys::Deny};

}  // namespace

JsonResult<void> read_json(JsonReader& r, TargetStorage& t) {
  return util::read_unit_variant(r, kTargetStorageTexts, "enum TargetStorage", t);
}

JsonResult<void> read_json(JsonReader& r, StageEngine& e) {
  return util::read_record(r, kStageEngineRecord, e.docker_image, e.source);
}

JsonResult<void> read_json(JsonReader& r, StageResourcesPayload& p) {
  return util::read_record(r, kStageResourcesRecord, p.model, p.engine, p.hf_token, p.source_plan, p.direct_download,
                           p.target_storage, p.operation_id, p.max_bytes_per_second, p.max_connections);
}

JsonResult<void> read_json(JsonReader& r, StageControlCommand& p) {
  return util::read_record(r, kStageControlRecord, p.operation_id, p.target_storage, p.purge, p.repo_id);
}

JsonResult<void> read_json(JsonReader& r, StageOperationLimits& p) {
  return util::read_record(r, kStageLimitsRecord, p.operation_id, p.max_bytes_per_second, p.max_connections);
}

JsonResult<void> read_json(JsonReader& r, InferencePressure& p) {
  return util::read_record(r, kPressureRecord, p.active, p.mode, p.floor_bytes_per_second);
}

JsonResult<void> read_json(JsonReader& r, ExtendStageSourcesPayload& p) {
  return util::read_record(r, kExtendSourcesRecord, p.operation_id, p.sources);
}

JsonResult<void> read_json(JsonReader& r, DescribeModelFilesPayload& p) {
  return util::read_record(r, kDescribeFilesRecord, p.hf_repo, p.revision);
}

std::expected<void, std::string> check_purge_target(const StageControlCommand& c) {
  if (c.purge && !c.repo_id) return std::unexpected("repoId is required when purge is true");
  return {};
}

std::expected<void, std::string> check_stage_limits(const StageOperationLimits& l) {
  if ((l.max_bytes_per_second && *l.max_bytes_per_second == 0) || l.max_connections == 0)
    return std::unexpected("maxBytesPerSecond must be a positive integer or null, and maxConnections must be positive");
  return {};
}

std::expected<void, std::string> check_describe_model_files(const DescribeModelFilesPayload& p) {
  if (!cache::is_safe_repo_id(p.hf_repo)) return std::unexpected("hfRepo must be a complete safe repository id");
  if (!cache::is_revision(p.revision))
    return std::unexpected("revision must be an exact 40- or 64-character hexadecimal id");
  return {};
}

NormalisedPressure normalise_inference_pressure(const InferencePressure& p) {
  const bool throttled = p.mode == "throttled" && p.floor_bytes_per_second.value_or(0) >= 1;
  return {p.active, throttled, throttled ? *p.floor_bytes_per_second : 0};
}

nlohmann::ordered_json inference_pressure_reply(const NormalisedPressure& p) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["active"] = p.active;
  out["mode"] = p.throttled ? "throttled" : "strict";
  out["floorBytesPerSecond"] = p.throttled ? nlohmann::ordered_json(p.floor_bytes_per_second) : nullptr;
  return out;
}

}  // namespace tlvn::staging
