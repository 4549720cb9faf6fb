#include "staging/cache_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <fstream>
#include <system_error>
#include <variant>
#include <vector>

#include "cache/cache_inventory.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin_listing.hpp"
#include "cache/shared_origin.hpp"
#include "cache/snapshot_listing.hpp"
#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"
#include "core/model_target_lock.hpp"
#include "core/runtime.hpp"
#include "docker/running_containers.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace {

namespace fs = std::filesystem;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

asio::awaitable<CacheRoots> load_roots_of(const link::ModuleContext& ctx) {
  auto resolve = [manifest = ctx.manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  co_return co_await std::move(load);
}

// The revision folder to describe, or the plain failure that ends the command.
struct DescribeTarget {
  fs::path repo;
  fs::path snapshot;
};

std::expected<DescribeTarget, std::string> locate_described_revision(const CacheRoots& roots,
                                                                     const DescribeModelFilesPayload& p) {
  const fs::path hub = cache::join_hub_dir(roots.primary.host_path);
  const fs::path repo = hub / cache::hf_repo_dir_name(p.hf_repo);
  std::error_code ec;
  const fs::path real_hub = fs::canonical(hub, ec);
  if (ec) return std::unexpected("resolve primary model hub: " + ec.message());
  const fs::path real = fs::canonical(repo, ec);
  if (ec) return std::unexpected(fmt::format("model {} is not present in the primary cache: {}", p.hf_repo, ec.message()));
  if (path_components_equal(real, real_hub) || !path_components_within(real, real_hub))
    return std::unexpected(std::string("model repository resolves outside the primary cache"));
  const auto cached = cache::read_repo_revision(real);
  if (!cached) return std::unexpected(fmt::format("model {} has no complete exact revision", p.hf_repo));
  if (util::to_lower_ascii(*cached) != util::to_lower_ascii(p.revision))
    return std::unexpected(fmt::format("model {} holds revision {}, not {}", p.hf_repo, *cached, p.revision));
  fs::path snapshot = real / "snapshots" / *cached;
  if (!fs::is_directory(snapshot, ec))
    return std::unexpected(fmt::format("model {} revision {} is incomplete", p.hf_repo, *cached));
  return DescribeTarget{real, std::move(snapshot)};
}

using DescribeOutcome = std::expected<cache::WeightsManifest, ModuleError>;

ModuleError weights_failure(const cache::WeightsError& error) {
  const std::uint8_t code = cache::weights_error_stage_code(error);
  if (code == 255) return ModuleError::other(error.display());
  return ModuleError::other_with_class(error.display(), code);
}

std::optional<std::string> lenient_text(const Json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json probe_repo_json(const std::expected<cache::OriginRepoView, std::string>& view,
                     const std::optional<std::string>& revision) {
  if (!view) return nullptr;
  Json repo;
  if (!view->has_value()) {
    repo["present"] = false;
    repo["revision"] = nullptr;
    return repo;
  }
  const std::string& held = (*view)->revision;
  repo["present"] = !revision || *revision == held;
  repo["revision"] = held;
  return repo;
}

Json models_inventory_json() {
  const auto snapshot = cache::build_cache_inventory_snapshot();
  Json models = Json::array();
  for (const auto& entry : snapshot.entries) models.push_back(entry);
  Json out;
  out["models"] = std::move(models);
  out["digest"] = snapshot.digest;
  out["truncated"] = snapshot.truncated;
  return out;
}

Json containers_inventory_json() {
  const auto snapshot = docker::running_containers_snapshot();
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

Json cache_inventory_json() {
  const auto report = cache::cache_report_snapshot();
  Json out;
  out["cacheStatus"] = report && report->status.is_array() ? report->status : Json::array();
  out["cacheReady"] = report ? report->ready : Json(nullptr);
  out["cacheCritical"] = first_critical_root(out["cacheStatus"]) != nullptr;
  out["digest"] = report ? report->digest : std::string();
  return out;
}

}  // namespace

asio::awaitable<Json> refresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx) {
  cache::invalidate_status_caches();
  auto load = load_roots_of(*ctx);
  CacheRoots roots = co_await std::move(load);
  auto probe = cache::probe_storage_roots(roots, ctx);
  const auto list = co_await std::move(probe);
  auto build = cache::build_cache_status_report(roots, ctx);
  const auto report = co_await std::move(build);
  Json status = cache::storage_roots_json(list);
  cache::publish_cache_status_report(status, cache::cache_status_report_json(report));
  auto poll = cache::poll_cache_inventory(std::move(roots), ctx);
  co_await std::move(poll);
  co_return status;
}

asio::awaitable<void> publish_fresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx) {
  auto load = load_roots_of(*ctx);
  CacheRoots roots = co_await std::move(load);
  auto probe = cache::probe_storage_roots(roots, ctx);
  const auto list = co_await std::move(probe);
  auto build = cache::build_cache_status_report(std::move(roots), ctx);
  const auto report = co_await std::move(build);
  cache::publish_cache_status_report(cache::storage_roots_json(list), cache::cache_status_report_json(report));
}

asio::awaitable<ModuleResult> describe_model_files(std::shared_ptr<const link::ModuleContext> ctx,
                                                   DescribeModelFilesPayload payload) {
  const auto lock = lock_model_target({payload.hf_repo, ModelTargetKind::Primary});
  auto acquire = acquire_model_target_lock_async(lock);
  const auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(ModuleError::other("model description was cancelled"));
  auto load = load_roots_of(*ctx);
  const CacheRoots roots = co_await std::move(load);
  auto describe = [roots, payload, node_id = ctx->node_id]() -> DescribeOutcome {
    auto target = locate_described_revision(roots, payload);
    if (!target) return std::unexpected(ModuleError::other(std::move(target).error()));
    auto manifest = cache::list_snapshot_for_transfer(target->repo, target->snapshot, node_id);
    if (!manifest) return std::unexpected(weights_failure(manifest.error()));
    return std::move(*manifest);
  };
  DescribeOutcome described = std::unexpected(ModuleError::other(""));
  try {
    auto job = spawn_blocking(std::move(describe));
    described = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(std::string("model description task failed: ") + e.what()));
  }
  if (!described) co_return std::unexpected(std::move(described).error());
  Json reply;
  cache::to_json(reply, *described);
  co_return reply;
}

asio::awaitable<Json> probe_origin(std::shared_ptr<const link::ModuleContext> ctx, Json payload) {
  const bool measure = payload.is_object() && payload.contains("measure") && payload["measure"] == Json(true);
  const auto hf_repo = lenient_text(payload, "hfRepo");
  const auto revision = lenient_text(payload, "revision");
  auto load = load_roots_of(*ctx);
  const CacheRoots roots = co_await std::move(load);
  Json reply;
  if (!roots.shared_origin) {
    reply["configured"] = false;
    co_return reply;
  }
  const cache::ModelOriginPtr origin = cache::open_model_origin(*roots.shared_origin);
  auto resolve = origin->resolve(ctx->clock);
  const auto failure = co_await std::move(resolve);
  const bool ok = !failure.has_value();

  Json mbps = nullptr;
  if (measure && ok) {
    auto timing = origin->sample_read_mbps(ctx->clock);
    if (const auto rate = co_await std::move(timing)) mbps = *rate;
  }
  Json repo = nullptr;
  if (hf_repo && ok) {
    auto read = origin->read_repo(*hf_repo, ctx->clock);
    const auto view = co_await std::move(read);
    repo = probe_repo_json(view, revision);
  }
  reply["configured"] = true;
  reply["ok"] = ok;
  reply["detail"] = failure ? Json(*failure) : Json(nullptr);
  reply["origin"] = origin->label();
  reply["readMbps"] = std::move(mbps);
  reply["repo"] = std::move(repo);
  co_return reply;
}

const Json* first_critical_root(const Json& roots) {
  if (!roots.is_array()) return nullptr;
  for (const auto& root : roots)
    if (root.is_object() && root.contains("critical") && root["critical"] == Json(true)) return &root;
  return nullptr;
}

ModuleResult pull_inventory(const Json& payload) {
  const auto refuse_kinds = [] { return std::unexpected(ModuleError::bad_payload("kinds must be a non-empty array")); };
  if (!payload.is_object() || !payload.contains("kinds")) return refuse_kinds();
  const Json& kinds = payload["kinds"];
  if (!kinds.is_array() || std::none_of(kinds.begin(), kinds.end(), [](const Json& k) { return k.is_string(); }))
    return refuse_kinds();
  Json reply = Json::object();
  for (const auto& kind : kinds) {
    if (!kind.is_string()) continue;
    const std::string name = kind.get<std::string>();
    if (name == "models") {
      reply[name] = models_inventory_json();
    } else if (name == "containers") {
      reply[name] = containers_inventory_json();
    } else if (name == "cache") {
      reply[name] = cache_inventory_json();
    } else {
      return std::unexpected(ModuleError::bad_payload("unknown inventory kind: " + name));
    }
  }
  return reply;
}

}  // namespace tlvn::staging
