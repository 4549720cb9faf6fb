/*
 * Turns staging commands into calls on the staging, cache and docker code, and shapes what comes
 * back into JSON replies. Some commands arrive as typed payloads; others arrive as raw JSON whose
 * keys are read here, and a missing required key is refused before any work starts. Commands that
 * can fail await their staging function, pass its error on unchanged, and build a reply only from
 * a result that holds a value. Updating limits and probing the origin have no error path, so their
 * outcome is told inside the reply. Listing operations, extending sources and pulling inventories
 * answer without suspending, from the shared command state.
 */
#include "modules/staging/staging_commands.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "cache/cache_inventory.hpp"
#include "cache/inventory_events.hpp"
#include "cache/purge.hpp"
#include "docker/running_containers.hpp"
#include "staging/cache_commands.hpp"
#include "staging/cache_deletions.hpp"
#include "staging/origin_seed.hpp"
#include "staging/stage_commands.hpp"
#include "staging/stale_eviction.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using link::Json;
using link::ModuleContext;
using link::ModuleError;
using link::ModuleResult;

// The first two members are constants: a cancel that matched nothing still answers as acknowledged
// and stopped, and only found and cleanup tell the cases apart.
Json stage_control_reply(bool found, std::string_view cleanup) {
  Json reply = Json::object();
  reply["acknowledged"] = true;
  reply["stopped"] = true;
  reply["found"] = found;
  reply["cleanup"] = cleanup;
  return reply;
}

// A text member; any other JSON type counts as absent.
std::optional<std::string> text_member(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Precondition: removed holds a value, since it is dereferenced unchecked.
// primary_deletion_reply_of tests it before calling.
Json primary_deletion_reply(const staging::PrimaryDeletion& removed) {
  Json reply;
  reply["path"] = removed->path.string();
  reply["freedGb"] = cache::bytes_to_gb_2dp(removed->freed_bytes);
  return reply;
}

// Shared tail of the three primary deletions. The caller passes the deletion as an awaitable that
// has not started, because an asio awaitable runs only once it is awaited; the work therefore
// happens at the co_await here.
asio::awaitable<ModuleResult> primary_deletion_reply_of(asio::awaitable<staging::PrimaryDeletion> deletion) {
  const auto removed = co_await std::move(deletion);
  if (!removed) co_return std::unexpected(removed.error());
  co_return primary_deletion_reply(removed);
}

// The entries, the digest and the truncated flag come from one snapshot, so they describe the same
// moment. Building a second snapshot for any of them could pair a digest with entries it does not
// cover.
Json models_inventory_json(CommandState& state) {
  const auto snapshot = cache::build_cache_inventory_snapshot(state);
  Json models = Json::array();
  for (const auto& entry : snapshot.entries) models.push_back(entry);
  Json out;
  out["models"] = std::move(models);
  out["digest"] = snapshot.digest;
  out["truncated"] = snapshot.truncated;
  return out;
}

Json containers_inventory_json(const ModuleContext& ctx) {
  const auto snapshot = ctx.state->part<docker::RunningContainers>().snapshot();
  Json containers = Json::array();
  for (const auto& c : snapshot.containers) {
    Json item;
    item["dockerContainerId"] = c.id;
    item["name"] = c.name;
    containers.push_back(std::move(item));
  }
  Json out;
  out["containers"] = std::move(containers);
  out["digest"] = snapshot.digest;
  return out;
}

// The report may be absent. The reply then still carries all four keys, with an empty cacheStatus
// array and a null cacheReady, so null means that no report exists, as distinct from a reported
// value.
Json cache_inventory_json(CommandState& state) {
  const auto report = cache::cache_report_snapshot(state);
  Json out;
  // A status that is not an array is replaced by an empty one, so readers can iterate over it
  // without a type check.
  out["cacheStatus"] = report && report->status.is_array() ? report->status : Json::array();
  out["cacheReady"] = report ? report->ready : Json(nullptr);
  // Reads the cacheStatus member stored two lines above, so it must stay after that assignment. It
  // judges the normalised array that is sent, not the raw report.
  out["cacheCritical"] = staging::first_critical_root(out["cacheStatus"]) != nullptr;
  out["digest"] = report ? report->digest : std::string();
  return out;
}

}  // namespace

asio::awaitable<ModuleResult> stage_resources_command(std::shared_ptr<const ModuleContext> ctx,
                                                      staging::StageResourcesPayload payload) {
  auto run = staging::run_stage_resources(std::move(ctx), std::move(payload));
  const auto staged = co_await std::move(run);
  if (!staged) co_return std::unexpected(staged.error());
  Json reply = Json::object();
  reply["staged"] = true;
  co_return reply;
}

asio::awaitable<ModuleResult> cancel_stage_resources_command(std::shared_ptr<const ModuleContext> ctx,
                                                             staging::StageControlCommand command) {
  auto cancel = staging::cancel_stage_resources(std::move(ctx), std::move(command));
  const auto outcome = co_await std::move(cancel);
  if (!outcome) co_return std::unexpected(outcome.error());
  co_return stage_control_reply(outcome->found, outcome->cleanup);
}

Json list_stage_operations_reply(CommandState& state) {
  Json operations = Json::array();
  for (const auto& op : staging::list_stage_operations(state.part<staging::StageOperationRegistry>())) {
    Json entry = Json::object();
    entry["operationId"] = op.operation_id;
    // In the registry 0 stands for no limit, and the reply says so with null: 0 becomes null,
    // while 5000000 stays 5000000.
    entry["maxBytesPerSecond"] = op.max_bytes_per_second == 0 ? Json(nullptr) : Json(op.max_bytes_per_second);
    entry["maxConnections"] = op.max_connections;
    entry["state"] = op.abandoned ? "abandoned" : "running";
    operations.push_back(std::move(entry));
  }
  Json reply = Json::object();
  reply["operations"] = std::move(operations);
  return reply;
}

asio::awaitable<ModuleResult> update_stage_limits_command(CommandStatePtr state,
                                                          staging::StageOperationLimits limits) {
  // The limits are passed without a move because the reply reads them again after the await.
  auto update = staging::update_stage_limits(std::move(state), limits);
  const bool updated = co_await std::move(update);
  Json reply = Json::object();
  reply["operationId"] = limits.operation_id;
  // The reply echoes the requested limits, not values read back from the registry, so only the
  // updated flag tells whether they were taken. Here an absent limit is an empty optional, unlike
  // the 0 used in the operations list.
  reply["maxBytesPerSecond"] = limits.max_bytes_per_second ? Json(*limits.max_bytes_per_second) : Json(nullptr);
  reply["maxConnections"] = limits.max_connections;
  reply["updated"] = updated;
  co_return reply;
}

Json extend_stage_sources_reply(CommandState& state, const staging::ExtendStageSourcesPayload& payload) {
  const std::uint64_t added = staging::extend_stage_sources(state.part<staging::StageOperationRegistry>(), payload);
  Json reply = Json::object();
  reply["operationId"] = payload.operation_id;
  reply["added"] = added;
  return reply;
}

asio::awaitable<ModuleResult> describe_model_files_command(std::shared_ptr<const ModuleContext> ctx,
                                                           staging::DescribeModelFilesPayload payload) {
  auto describe = staging::describe_model_files(std::move(ctx), std::move(payload));
  const auto described = co_await std::move(describe);
  if (!described) co_return std::unexpected(described.error());
  Json reply;
  cache::to_json(reply, *described);
  co_return reply;
}

// Returns plain JSON instead of a ModuleResult: a failed probe is an ordinary answer, told by ok
// and detail.
asio::awaitable<Json> probe_origin_command(std::shared_ptr<const ModuleContext> ctx, Json payload) {
  staging::OriginProbeRequest request;
  // Only the JSON boolean true asks for a measurement; 1 or the text "true" does not. The contains
  // test comes first because operator[] on this non-const payload would insert a missing key.
  request.measure = payload.is_object() && payload.contains("measure") && payload["measure"] == Json(true);
  request.hf_repo = text_member(payload, "hfRepo");
  request.revision = text_member(payload, "revision");
  auto probing = staging::probe_origin(std::move(ctx), std::move(request));
  const staging::OriginProbe probe = co_await std::move(probing);
  Json reply;
  if (!probe.configured) {
    reply["configured"] = false;
    co_return reply;
  }
  // Stays null when the probe has no repository to tell of. Otherwise the first keyed assignment
  // turns the null into an object.
  Json repo = nullptr;
  if (probe.repo) {
    repo["present"] = probe.repo->present;
    repo["revision"] = probe.repo->revision ? Json(*probe.repo->revision) : Json(nullptr);
  }
  reply["configured"] = true;
  reply["ok"] = probe.ok;
  reply["detail"] = probe.detail ? Json(*probe.detail) : Json(nullptr);
  reply["origin"] = probe.origin;
  reply["readMbps"] = probe.read_mbps ? Json(*probe.read_mbps) : Json(nullptr);
  reply["repo"] = std::move(repo);
  co_return reply;
}

// Needs at least one text element in kinds and skips the others: ["models", 7] answers models
// alone, while [7] is refused. An empty array is refused by the same test, since none_of is true
// for an empty range.
ModuleResult pull_inventory_command(const Json& payload, const ModuleContext& ctx) {
  const auto refuse_kinds = [] { return std::unexpected(ModuleError::bad_payload("kinds must be a non-empty array")); };
  // The payload is const, and operator[] on a const object requires the key to exist, so contains
  // has to be tested before the lookup below.
  if (!payload.is_object() || !payload.contains("kinds")) return refuse_kinds();
  const Json& kinds = payload["kinds"];
  if (!kinds.is_array() || std::none_of(kinds.begin(), kinds.end(), [](const Json& k) { return k.is_string(); }))
    return refuse_kinds();
  Json reply = Json::object();
  for (const auto& kind : kinds) {
    if (!kind.is_string()) continue;
    const std::string name = kind.get<std::string>();
    if (name == "models") {
      // A kind named twice is built twice; the later value replaces the earlier one under the same
      // key.
      reply[name] = models_inventory_json(*ctx.state);
    } else if (name == "containers") {
      reply[name] = containers_inventory_json(ctx);
    } else if (name == "cache") {
      reply[name] = cache_inventory_json(*ctx.state);
    } else {
      // One unknown name fails the whole command, and kinds already built in earlier rounds are
      // dropped with the partial reply.
      return std::unexpected(ModuleError::bad_payload("unknown inventory kind: " + name));
    }
  }
  return reply;
}

asio::awaitable<ModuleResult> delete_unowned_model_command(std::shared_ptr<const ModuleContext> ctx, Json payload) {
  auto path = text_member(payload, "path");
  if (!path) co_return std::unexpected(ModuleError::bad_payload("path is required"));
  auto reply = primary_deletion_reply_of(staging::delete_unowned_model(std::move(ctx), std::move(*path)));
  co_return co_await std::move(reply);
}

asio::awaitable<ModuleResult> delete_cached_model_command(std::shared_ptr<const ModuleContext> ctx, Json payload) {
  auto repo_id = text_member(payload, "repoId");
  if (!repo_id) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  auto reply = primary_deletion_reply_of(staging::delete_cached_model(std::move(ctx), std::move(*repo_id)));
  co_return co_await std::move(reply);
}

asio::awaitable<ModuleResult> delete_cached_model_files_command(std::shared_ptr<const ModuleContext> ctx,
                                                                Json payload) {
  // Both keys are checked before the deletion is created, repoId first, so a payload lacking both
  // is answered with the repoId message.
  auto repo_id = text_member(payload, "repoId");
  if (!repo_id) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  auto group_key = text_member(payload, "groupKey");
  if (!group_key) co_return std::unexpected(ModuleError::bad_payload("groupKey is required"));
  auto reply = primary_deletion_reply_of(
      staging::delete_cached_model_files(std::move(ctx), std::move(*repo_id), std::move(*group_key)));
  co_return co_await std::move(reply);
}

asio::awaitable<ModuleResult> delete_origin_model_command(std::shared_ptr<const ModuleContext> ctx, Json payload) {
  auto repo_id = text_member(payload, "repoId");
  // A repoId of nothing but whitespace is refused like a missing one. The trimmed text serves only
  // this test; the deletion receives the text as it was sent.
  if (!repo_id || util::trim(*repo_id).empty()) co_return std::unexpected(ModuleError::bad_payload("repoId is required"));
  auto removing = staging::delete_origin_model(std::move(ctx), std::move(*repo_id));
  const auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(removed.error());
  Json reply;
  reply["deleted"] = removed->deleted;
  reply["origin"] = removed->origin;
  co_return reply;
}

std::optional<std::uint32_t> stale_day_count(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(std::string(key));
  if (it == payload.end()) return std::nullopt;
  std::uint64_t count = 0;
  // The unsigned test must come first, because is_number_integer is also true for unsigned values,
  // and reading one above the int64 range as signed would make it look negative. The signed branch
  // serves integers stored as signed. A fraction such as 30.0 is neither and gives none.
  if (it->is_number_unsigned()) {
    count = it->get<std::uint64_t>();
  } else if (it->is_number_integer()) {
    const auto value = it->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    count = static_cast<std::uint64_t>(value);
  } else {
    return std::nullopt;
  }
  if (count == 0) return std::nullopt;
  // Clamped before the narrowing: 4294967296 becomes 4294967295, where a bare cast would turn it
  // into 0 days.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::uint32_t>::max()));
}

asio::awaitable<ModuleResult> evict_stale_command(std::shared_ptr<const ModuleContext> ctx, Json payload) {
  // The two ages are read independently, so an unusable value for one leaves the other in force.
  // Neither is required, and a bad one is not reported as an error.
  staging::StaleEvictionRequest request{.models_older_than_days = stale_day_count(payload, "modelsOlderThanDays"),
                                        .images_older_than_days = stale_day_count(payload, "imagesOlderThanDays")};
  auto sweep = staging::evict_stale(std::move(ctx), request);
  const auto totals = co_await std::move(sweep);
  if (!totals) co_return std::unexpected(totals.error());
  Json reply;
  reply["removed"] = totals->removed;
  reply["freedBytes"] = totals->freed;
  co_return reply;
}

asio::awaitable<ModuleResult> seed_model_to_origin_command(std::shared_ptr<const ModuleContext> ctx,
                                                           staging::SeedModelPayload payload) {
  auto seeding = staging::seed_model_to_origin(std::move(ctx), std::move(payload));
  const auto seeded = co_await std::move(seeding);
  if (!seeded) co_return std::unexpected(seeded.error());
  Json reply;
  reply["seeded"] = seeded->seeded;
  // A model that was not seeded is a successful reply with a reason, not an error, and it carries
  // no revision or originPath. The repository name comes from the result, as the payload has been
  // moved away by then.
  if (!seeded->seeded) {
    reply["reason"] = staging::kAlreadyInOriginReason;
    reply["hfRepo"] = seeded->hf_repo;
    co_return reply;
  }
  reply["hfRepo"] = seeded->hf_repo;
  reply["revision"] = seeded->revision ? Json(*seeded->revision) : Json(nullptr);
  reply["originPath"] = seeded->origin_path;
  co_return reply;
}

}  // namespace tlvn::modules
