/*
 * Maps the JSON keys of each command payload to the members of its record. Every payload has a
 * constexpr field table, a record description built on it, and a read_json overload that hands
 * both reader and members to util::read_record. Keys and members are paired by position alone, so
 * a table and its read_json call must change together.
 */
#include "hostapp/app_payloads.hpp"

namespace tlvn::hostapp {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The flag true marks a required key; entries without it belong to std::optional members.
constexpr JsonField kAppPullFields[] = {{"image", true}};
constexpr JsonRecord kAppPull{"struct PullPayload", kAppPullFields, UnknownKeys::Skip};
constexpr JsonField kAppPurgeFields[] = {{"dataSubdir", true}};
constexpr JsonRecord kAppPurge{"struct PurgePayload", kAppPurgeFields, UnknownKeys::Skip};
constexpr JsonField kAppNetworkFields[] = {{"network", true}};
constexpr JsonRecord kAppNetwork{"struct NetworkPayload", kAppNetworkFields, UnknownKeys::Skip};
// The two kernel keys are optional, and run_app_preflight compares kernels only when both are
// given.
constexpr JsonField kAppPreflightFields[] = {
    {"dataSubdir", true},   {"hostPort", true},         {"minFreeBytes", true},      {"minMemoryBytes", true},
    {"proxyBaseUrl", true}, {"kernelIncompatibleFrom"}, {"kernelIncompatibleReason"}};
constexpr JsonRecord kAppPreflight{"struct PreflightPayload", kAppPreflightFields, UnknownKeys::Skip};
// This order is also the order of values when the payload arrives as an array, so moving an entry
// changes the accepted input.
constexpr JsonField kAppLaunchFields[] = {{"name", true},
                                          {"image", true},
                                          {"hostPort"},
                                          {"containerPort"},
                                          {"network"},
                                          {"networkAlias"},
                                          {"dataSubdir", true},
                                          {"containerDataPath", true},
                                          {"env", true},
                                          {"extraHosts", true},
                                          {"restartPolicy", true},
                                          {"command"}};
constexpr JsonRecord kAppLaunch{"struct LaunchPayload", kAppLaunchFields, UnknownKeys::Skip};

}  // namespace

JsonResult<void> read_json(JsonReader& r, PullPayload& p) { return util::read_record(r, kAppPull, p.image); }
JsonResult<void> read_json(JsonReader& r, PurgePayload& p) { return util::read_record(r, kAppPurge, p.data_subdir); }
JsonResult<void> read_json(JsonReader& r, NetworkPayload& p) { return util::read_record(r, kAppNetwork, p.network); }
JsonResult<void> read_json(JsonReader& r, PreflightPayload& p) {
  return util::read_record(r, kAppPreflight, p.data_subdir, p.host_port, p.min_free_bytes, p.min_memory_bytes,
                           p.proxy_base_url, p.kernel_incompatible_from, p.kernel_incompatible_reason);
}
JsonResult<void> read_json(JsonReader& r, LaunchPayload& p) {
  // Twelve members for twelve table entries, in the same order. Swapping two of one type, such as
  // name and image, would still compile but fill the wrong members.
  return util::read_record(r, kAppLaunch, p.name, p.image, p.host_port, p.container_port, p.network, p.network_alias,
                           p.data_subdir, p.container_data_path, p.env, p.extra_hosts, p.restart_policy, p.command);
}

}  // namespace tlvn::hostapp
