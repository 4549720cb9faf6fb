#include "cache/space_reclaim.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <system_error>

#include "cache/cache_audit.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/eviction_advice.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/own_copies.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/storage_status.hpp"
#include "cache/weights_verification.hpp"
#include "core/disk_reservation.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kReclaimU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr log::Logger kSpaceReclaimLog{"tolvane_worker::cache::eviction"};

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kReclaimU64Max - b ? kReclaimU64Max : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

struct ReclaimScan {
  std::vector<CacheRepoEntry> records;
  std::optional<std::uint64_t> available;
  // Per record: a repository folder (never a link) that may go as far as
  // its owner is concerned (the node's, or unmanaged ones allowed). Looked
  // at on the blocking pool with the scan: the marker is read from the disk.
  std::vector<bool> evictable;
};

// Only repository directories are models: the node's marker files and
// staging folders beside them begin with "models--" too. Each looked at
// from its hub's descriptor, never through a link.
std::vector<bool> evictable_folders(const std::vector<CacheRepoEntry>& records, bool allow_unmanaged) {
  std::vector<bool> out(records.size(), false);
  for (std::size_t i = 0; i < records.size(); ++i)
    out[i] = is_scanned_repository_folder(records[i]) && (allow_unmanaged || repo_owned_by_node(records[i]));
  return out;
}

}  // namespace

std::uint64_t gib_to_bytes_saturating(double gib) {
  if (!(gib > 0)) return 0;
  const double bytes = gib * 1073741824.0;
  if (bytes >= 18446744073709551616.0) return kReclaimU64Max;
  return static_cast<std::uint64_t>(bytes);
}

boost::asio::awaitable<void> reclaim_cache_space(std::shared_ptr<const link::ModuleContext> ctx, fs::path destination,
                                                 std::optional<double> budget_gb, EvictionSettings settings,
                                                 std::uint64_t needed, std::vector<std::string> census,
                                                 WorkloadCensusSource retake) {
  const bool has_budget = budget_gb && *budget_gb > 0;
  const bool has_floor = settings.free_space_floor_gb && *settings.free_space_floor_gb > 0;
  if (!has_budget && !has_floor) co_return;
  const std::uint64_t budget = has_budget ? gib_to_bytes_saturating(*budget_gb) : kReclaimU64Max;
  const std::uint64_t floor = has_floor ? gib_to_bytes_saturating(*settings.free_space_floor_gb) : 0;

  auto scan = [destination, allow_unmanaged = settings.allow_unmanaged] {
    const auto hub = join_hub_dir(destination);
    // The node's own copies of other users' repositories take room like
    // any repository of the node's, and go by the same rules.
    ReclaimScan out{scan_node_repositories(hub), statvfs_available_bytes(destination), {}};
    out.evictable = evictable_folders(out.records, allow_unmanaged);
    return out;
  };
  auto scan_job = spawn_blocking(std::move(scan));
  ReclaimScan scanned = co_await std::move(scan_job);
  std::uint64_t used = 0;
  for (const auto& r : scanned.records) used = sat_add(used, r.size_bytes);

  const std::uint64_t over_budget = has_budget ? sat_sub(sat_add(used, needed), budget) : 0;
  const std::uint64_t under_floor =
      has_floor && scanned.available ? sat_sub(sat_add(floor, needed), *scanned.available) : 0;
  const std::uint64_t deficit = std::max(over_budget, under_floor);
  if (deficit == 0) co_return;

  std::vector<std::reference_wrapper<const CacheRepoEntry>> candidates;
  for (std::size_t i = 0; i < scanned.records.size(); ++i) {
    const auto& record = scanned.records[i];
    if (!scanned.evictable[i]) continue;
    const auto id = hf_cache_dir_to_repo_id(record.name);
    if (!id || !check_repo_id(*id, "hfRepo")) continue;
    if (repo_in_use_by_workloads(record.name, census)) continue;
    candidates.emplace_back(record);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const CacheRepoEntry& a, const CacheRepoEntry& b) { return a.modified < b.modified; });

  auto offer = [candidates] { return collect_eviction_candidates(candidates); };
  auto offer_job = spawn_blocking(std::move(offer));
  auto offered = co_await std::move(offer_job);
  auto ask =
      request_eviction_advice(ctx, destination.string(), std::move(offered), kEvictionAdviceWait, gib_exact(deficit));
  auto allowed = co_await std::move(ask);

  // The census of the offer is seconds old now: an engine started since then
  // must keep its model.
  std::optional<std::vector<std::string>> fresh_census;
  if (!allowed.empty()) {
    auto taking = retake();
    fresh_census = co_await std::move(taking);
    if (!fresh_census) {
      kSpaceReclaimLog.warn("runtime inventory unavailable \u2014 skipping cache eviction");
      allowed.clear();
    }
  }

  std::uint64_t freed = 0;
  std::size_t deleted = 0;
  for (const auto& entry : allowed) {
    if (sat_add(used, needed) <= budget && freed >= deficit) break;
    const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const CacheRepoEntry& c) {
      const auto id = hf_cache_dir_to_repo_id(c.name);
      if (!id || !util::iequals_ascii(*id, entry.hf_repo)) return false;
      return !entry.revision || read_repo_revision(c.path) == *entry.revision;
    });
    if (match == candidates.end()) continue;
    const CacheRepoEntry& victim = *match;
    candidates.erase(match);
    const std::string model = hf_cache_dir_to_repo_id(victim.name).value_or(victim.name);
    // Held until the repository and its markers are gone.
    auto claim = claim_eviction_victim(ctx->state->part<ModelTargetLockRegistry>(), victim, *fresh_census);
    if (!claim) {
      kSpaceReclaimLog.info("allowed model not evicted", {{"model", model}, {"reason", std::string(claim.error())}});
      continue;
    }
    // The repository's folder (the one offered) and markers, removed without
    // following a link.
    auto remove = [victim] { return remove_evicted_repository(victim); };
    auto remove_job = spawn_blocking(std::move(remove));
    const auto failure = co_await std::move(remove_job);
    if (failure) {
      kSpaceReclaimLog.warn("failed to evict", {{"model", model}, {"error", *failure}});
      continue;
    }
    used = sat_sub(used, victim.size_bytes);
    freed = sat_add(freed, victim.size_bytes);
    ++deleted;
    kSpaceReclaimLog.info("evicted to reclaim cache space",
                          {{"model", model}, {"size_gb", gib_exact(victim.size_bytes)}});
  }
  if (deleted > 0) {
    auto event = send_models_event(ctx, std::string(kModelsEvicted));
    co_await std::move(event);
  }
  if (freed < deficit)
    kSpaceReclaimLog.warn("cache still over its limit after eviction — no more evictable models, proceeding anyway",
                          {{"deficit_gb", gib_exact(deficit)}, {"freed_gb", gib_exact(freed)}});
}

}  // namespace tlvn::cache
