/*
 * Turns the JSON payload of each docker command into its struct. Each record type has a constexpr
 * field table, and a read_json overload hands that table to util::read_record together with the
 * struct members to fill. The two are tied only by position: the nth entry of the table belongs to
 * the nth member passed. Nothing here judges the values beyond reading them; a failure goes back
 * to the caller as the JsonResult.
 */
#include "docker/docker_payloads.hpp"

namespace tlvn::docker::payloads {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The flag true marks a required field. The order is also the order of the array form: ["img",
// "eng", [0]] sets image, name and gpu_ids and leaves the other four absent.
constexpr JsonField kLaunchFields[] = {{"image", true}, {"name", true}, {"gpuIds"},     {"ports"},
                                       {"env"},         {"command"},    {"networkMode"}};
constexpr JsonRecord kLaunch{"struct LaunchPayload", kLaunchFields, UnknownKeys::Skip};
constexpr JsonField kContainerRefFields[] = {{"containerId", true}};
constexpr JsonRecord kContainerRef{"struct ContainerRefPayload", kContainerRefFields, UnknownKeys::Skip};
constexpr JsonField kStopFields[] = {{"containerId", true}, {"force"}};
constexpr JsonRecord kStop{"struct StopPayload", kStopFields, UnknownKeys::Skip};
// The same keys as for a stop. Whether force may be null is not decided in the table but by the
// member's type, which is a plain bool here and std::optional in StopPayload.
constexpr JsonField kRemoveFields[] = {{"containerId", true}, {"force"}};
constexpr JsonRecord kRemove{"struct RemovePayload", kRemoveFields, UnknownKeys::Skip};
constexpr JsonField kLogsFields[] = {{"containerId", true}, {"tail", true}};
constexpr JsonRecord kLogs{"struct LogsPayload", kLogsFields, UnknownKeys::Skip};
constexpr JsonField kWaitExitFields[] = {{"containerId", true}, {"timeoutMs", true}};
constexpr JsonRecord kWaitExit{"struct WaitExitPayload", kWaitExitFields, UnknownKeys::Skip};
constexpr JsonField kLogStreamStartFields[] = {{"containerId", true}, {"streamId", true}, {"tail", true}};
constexpr JsonRecord kLogStreamStart{"struct LogStreamStartPayload", kLogStreamStartFields, UnknownKeys::Skip};
constexpr JsonField kLogStreamStopFields[] = {{"streamId", true}};
constexpr JsonRecord kLogStreamStop{"struct LogStreamStopPayload", kLogStreamStopFields, UnknownKeys::Skip};
constexpr JsonField kHealthCheckFields[] = {{"port", true}, {"path", true}, {"timeoutMs", true}};
constexpr JsonRecord kHealthCheck{"struct HealthCheckPayload", kHealthCheckFields, UnknownKeys::Skip};
// Two elements, the url and the method, already make a complete array form; headers and body then
// keep their empty defaults.
constexpr JsonField kHttpForwardFields[] = {{"url", true}, {"method", true}, {"headers"}, {"body"}};
constexpr JsonRecord kHttpForward{"struct HttpForwardPayload", kHttpForwardFields, UnknownKeys::Skip};

}  // namespace

// Keep the members in the order of kLaunchFields. Image and name are both strings, so swapping
// them would still compile and would fill each with the other's value.
JsonResult<void> read_json(JsonReader& r, LaunchPayload& p) {
  return util::read_record(r, kLaunch, p.image, p.name, p.gpu_ids, p.ports, p.env, p.command, p.network_mode);
}
JsonResult<void> read_json(JsonReader& r, ContainerRefPayload& p) {
  return util::read_record(r, kContainerRef, p.container_id);
}
JsonResult<void> read_json(JsonReader& r, StopPayload& p) {
  return util::read_record(r, kStop, p.container_id, p.force);
}
JsonResult<void> read_json(JsonReader& r, RemovePayload& p) {
  return util::read_record(r, kRemove, p.container_id, p.force);
}
// No range is applied to tail at this stage, so a tail of 0 is read like other numbers.
JsonResult<void> read_json(JsonReader& r, LogsPayload& p) {
  return util::read_record(r, kLogs, p.container_id, p.tail);
}
JsonResult<void> read_json(JsonReader& r, WaitExitPayload& p) {
  return util::read_record(r, kWaitExit, p.container_id, p.timeout_ms);
}
JsonResult<void> read_json(JsonReader& r, LogStreamStartPayload& p) {
  return util::read_record(r, kLogStreamStart, p.container_id, p.stream_id, p.tail);
}
JsonResult<void> read_json(JsonReader& r, LogStreamStopPayload& p) {
  return util::read_record(r, kLogStreamStop, p.stream_id);
}
JsonResult<void> read_json(JsonReader& r, HealthCheckPayload& p) {
  return util::read_record(r, kHealthCheck, p.port, p.path, p.timeout_ms);
}
JsonResult<void> read_json(JsonReader& r, HttpForwardPayload& p) {
  return util::read_record(r, kHttpForward, p.url, p.method, p.headers, p.body);
}

}  // namespace tlvn::docker::payloads
