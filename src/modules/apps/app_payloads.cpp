/*
 * Turns the JSON payloads of the apps commands into their records and holds the two naming rules
 * for paths and resources. Each record has a table of keys, and its read_json hands that table and
 * the record's members to one shared reader. Reading does not apply the naming rules; a command
 * calls them on the finished record.
 */
#include "modules/apps/app_payloads.hpp"

#include <fmt/format.h>

#include "cache/relative_path.hpp"
#include "util/text.hpp"

namespace tlvn::modules::apps {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// A key spelled differently from its table entry counts as unknown, and unknown keys are skipped,
// so extra keys do not make a payload unreadable.
constexpr JsonField kAppPullFields[] = {{"image", true}};
constexpr JsonRecord kAppPull{"struct PullPayload", kAppPullFields, UnknownKeys::Skip};
constexpr JsonField kAppPurgeFields[] = {{"dataSubdir", true}};
constexpr JsonRecord kAppPurge{"struct PurgePayload", kAppPurgeFields, UnknownKeys::Skip};
constexpr JsonField kAppNetworkFields[] = {{"network", true}};
constexpr JsonRecord kAppNetwork{"struct NetworkPayload", kAppNetworkFields, UnknownKeys::Skip};
// The order here is the order of the members passed in read_json: the third key, "minFreeBytes",
// goes with the third member, min_free_bytes. Change both together.
constexpr JsonField kAppPreflightFields[] = {
    {"dataSubdir", true},   {"hostPort", true},         {"minFreeBytes", true},      {"minMemoryBytes", true},
    {"proxyBaseUrl", true}, {"kernelIncompatibleFrom"}, {"kernelIncompatibleReason"}};
constexpr JsonRecord kAppPreflight{"struct PreflightPayload", kAppPreflightFields, UnknownKeys::Skip};
// Twelve keys for the twelve members in read_json below; a new key needs its member at the same
// place in that call.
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
// The two byte limits stand next to each other, and if they share a type, swapping them would
// compile and exchange the limits unnoticed.
JsonResult<void> read_json(JsonReader& r, PreflightPayload& p) {
  return util::read_record(r, kAppPreflight, p.data_subdir, p.host_port, p.min_free_bytes, p.min_memory_bytes,
                           p.proxy_base_url, p.kernel_incompatible_from, p.kernel_incompatible_reason);
}
JsonResult<void> read_json(JsonReader& r, LaunchPayload& p) {
  return util::read_record(r, kAppLaunch, p.name, p.image, p.host_port, p.container_port, p.network, p.network_alias,
                           p.data_subdir, p.container_data_path, p.env, p.extra_hosts, p.restart_policy, p.command);
}

// The canonical form is checked first, so the prefix test sees only paths that passed it, and the
// first rule broken supplies the error text.
std::expected<void, link::ModuleError> validate_app_data_subdir(std::string_view data_subdir) {
  if (auto canonical = cache::validate_canonical_relative_path(data_subdir, "dataSubdir"); !canonical) {
    return std::unexpected(link::ModuleError::bad_payload(std::move(canonical).error()));
  }
  // The prefix by itself is not enough: "apps/" equals it in size and is refused, while
  // "apps/notes" is longer and passes.
  if (!data_subdir.starts_with(kAppsDataPrefix) || data_subdir.size() <= kAppsDataPrefix.size()) {
    return std::unexpected(link::ModuleError::bad_payload(fmt::format(
        "invalid dataSubdir {}: expected a path under {}", util::debug_quoted(data_subdir), kAppsDataPrefix)));
  }
  return {};
}

// Leading slashes are dropped from a view only, so "//tlvn-app-x" is judged as "tlvn-app-x" while
// the caller's name and the error text keep them.
std::expected<void, link::ModuleError> check_app_resource_name(std::string_view name) {
  std::string_view bare = name;
  while (bare.starts_with('/')) bare.remove_prefix(1);
  // "tlvn-app-" has 9 characters, so a name needs at least 10 once the slashes are gone.
  if (bare.starts_with(kAppResourcePrefix) && bare.size() > kAppResourcePrefix.size()) return {};
  return std::unexpected(link::ModuleError::bad_payload(
      fmt::format("refusing to launch {}: a companion app container must be named {}<slug>", util::debug_quoted(name),
                  kAppResourcePrefix)));
}

}  // namespace tlvn::modules::apps
