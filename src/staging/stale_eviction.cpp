/*
 * Frees disk space by age in two separate sweeps, one over the model repositories under the
 * primary cache's hub and one over engine images in Docker. evict_stale runs the model sweep
 * before the image sweep, each if its age is given, adds their totals and publishes a fresh cache
 * status when something went. The model sweep filters the scan down to unused old repositories,
 * offers them to the controller and removes the ones it allows, after a second look at the running
 * workloads. The image sweep needs no consent: it removes old images that no container refers to.
 */
#include "staging/stale_eviction.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <limits>
#include <set>
#include <system_error>

#include "cache/cache_audit.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/eviction_advice.hpp"
#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/own_copies.hpp"
#include "cache/storage_status.hpp"
#include "cache/weights_verification.hpp"
#include "core/cache_roots.hpp"
#include "core/engine_runtime.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine_launch/workload_census.hpp"
#include "gateway/images_event.hpp"
#include "staging/cache_commands.hpp"
#include "staging/image_pull.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace {

namespace fs = std::filesystem;
using link::ModuleError;

constexpr log::Logger kStaleEvictionLog{"tolvane_worker::staging::stale"};
constexpr std::uint64_t kStaleU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kSecondsPerDay = 86'400;

// Saturates: the test compares a with the room left above b, since a + b itself could wrap. With b
// = 10, an a above 2^64 - 11 gives 2^64 - 1.
std::uint64_t stale_add(std::uint64_t a, std::uint64_t b) { return a > kStaleU64Max - b ? kStaleU64Max : a + b; }

using SweepTotals = StaleEvictionTotals;

// Whole seconds, rounded down: 1,999 ms gives 1. A clock before 1970 counts as 0.
std::int64_t now_seconds(const link::ModuleContext& ctx) { return std::max<std::int64_t>(ctx.clock->unix_millis() / 1000, 0); }

// With now = 1,000,000 and 7 days the cutoff is 1,000,000 - 604,800 = 395,200. Zero days puts it
// at now, and an age longer than the clock's reading makes it negative.
std::int64_t cutoff_of(std::int64_t now, std::uint32_t days) {
  // At most 2^32 days of seconds: no overflow within 64 bits.
  return now - static_cast<std::int64_t>(days) * kSecondsPerDay;
}

// The repositories the controller may be offered: directories only (the
// node's marker files and staging folders beside them begin with "models--"
// too), owned unless unmanaged ones may go, named by no workload, and last
// used before the cutoff; oldest first. The node's own copies of other
// users' repositories are its repositories too, and go by the same rules.
std::vector<cache::CacheRepoEntry> stale_repositories(const fs::path& hub, bool allow_unmanaged,
                                                      const engine::WorkloadCensus& census, std::int64_t cutoff) {
  std::vector<cache::CacheRepoEntry> stale;
  for (auto& record : cache::scan_node_repositories(hub)) {
    // Looked at from its hub's descriptor, never through a link.
    if (!cache::is_scanned_repository_folder(record)) continue;
    // The controller's answer names repositories by id, so a folder whose name gives none could
    // not be matched to it.
    if (!cache::hf_cache_dir_to_repo_id(record.name)) continue;
    if (!allow_unmanaged && !cache::repo_owned_by_node(record)) continue;
    if (cache::repo_in_use_by_workloads(record.name, census)) continue;
    // A repository last used exactly at the cutoff stays.
    if (record.modified >= cutoff) continue;
    stale.push_back(std::move(record));
  }
  std::stable_sort(stale.begin(), stale.end(),
                   [](const cache::CacheRepoEntry& a, const cache::CacheRepoEntry& b) { return a.modified < b.modified; });
  return stale;
}

asio::awaitable<std::expected<SweepTotals, ModuleError>> sweep_models(std::shared_ptr<const link::ModuleContext> ctx,
                                                                      std::uint32_t days) {
  auto take = engine::take_deletion_census(ctx);
  auto census = co_await std::move(take);
  // Without a census no repository can be shown to be idle, so the sweep ends with the error
  // before anything is scanned.
  if (!census) co_return std::unexpected(std::move(census).error());
  auto resolve = [manifest = ctx->manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  const CacheRoots roots = co_await std::move(load);
  const fs::path hub = cache::join_hub_dir(roots.primary.host_path);
  const std::int64_t cutoff = cutoff_of(now_seconds(*ctx), days);
  auto scan = [hub, allow = roots.allow_unmanaged, census = std::move(*census), cutoff] {
    return stale_repositories(hub, allow, census, cutoff);
  };
  auto scan_job = spawn_blocking(std::move(scan));
  std::vector<cache::CacheRepoEntry> stale = co_await std::move(scan_job);
  SweepTotals totals;
  if (stale.empty()) co_return totals;

  std::uint64_t total_bytes = 0;
  // These are references into `stale`, and the copy the job captures holds the same references.
  // `stale` must therefore stay unchanged until the candidates are collected; the erase further
  // down comes after that.
  std::vector<std::reference_wrapper<const cache::CacheRepoEntry>> offer;
  for (const auto& record : stale) {
    total_bytes = stale_add(total_bytes, record.size_bytes);
    offer.emplace_back(record);
  }
  auto collect = [offer] { return cache::collect_eviction_candidates(offer); };
  auto collect_job = spawn_blocking(std::move(collect));
  auto candidates = co_await std::move(collect_job);
  // The need stated is the size of the whole offer; DBL_MIN keeps the figure above zero when the
  // sizes add up to nothing.
  const double needed_gb = std::max(cache::gib_exact(total_bytes), DBL_MIN);
  auto ask = cache::request_eviction_advice(ctx, roots.primary.host_path, std::move(candidates),
                                            cache::kEvictionAdviceWait, needed_gb);
  auto allowed = co_await std::move(ask);
  if (allowed.empty()) co_return totals;

  // The answer can come seconds after the offer: an engine started since
  // then must keep its model. A census that fails now removes nothing.
  auto retake = engine::take_deletion_census(ctx);
  auto fresh_census = co_await std::move(retake);
  if (!fresh_census) {
    kStaleEvictionLog.warn("runtime inventory unavailable \u2014 skipping cache eviction",
                           {{"error", fresh_census.error().display()}});
    co_return totals;
  }

  for (const auto& entry : allowed) {
    // The search runs over `stale` alone, so an answer that names something not offered is
    // ignored. Ids compare without regard to ASCII case. When the answer gives a revision, the
    // folder's revision is read now and must equal it, so a repository that has moved on since the
    // offer is kept.
    const auto match = std::find_if(stale.begin(), stale.end(), [&](const cache::CacheRepoEntry& record) {
      const auto id = cache::hf_cache_dir_to_repo_id(record.name);
      if (!id || !util::iequals_ascii(*id, entry.hf_repo)) return false;
      return !entry.revision || cache::read_repo_revision(record.path) == *entry.revision;
    });
    if (match == stale.end()) continue;
    // Copied before the erase destroys the element. Taking it out of the list keeps a repeated
    // answer from choosing the same folder twice; a second folder with the same id can still match
    // a second answer.
    const cache::CacheRepoEntry victim = *match;
    stale.erase(match);
    const std::string model = cache::hf_cache_dir_to_repo_id(victim.name).value_or(victim.name);
    // Held until the repository and its markers are gone.
    auto claim = cache::claim_eviction_victim(ctx->state->part<ModelTargetLockRegistry>(), victim, *fresh_census);
    if (!claim) {
      kStaleEvictionLog.info("allowed model not evicted", {{"model", model}, {"reason", std::string(claim.error())}});
      continue;
    }
    // The repository's folder and markers, removed without following a link.
    auto remove = [victim] { return cache::remove_evicted_repository(victim); };
    auto remove_job = spawn_blocking(std::move(remove));
    const auto failure = co_await std::move(remove_job);
    if (failure) {
      kStaleEvictionLog.warn("failed to evict", {{"model", model}, {"error", *failure}});
      continue;
    }
    ++totals.removed;
    totals.freed = stale_add(totals.freed, victim.size_bytes);
    kStaleEvictionLog.info("evicted an unused model", {{"model", model}, {"days", days}});
  }
  if (totals.removed > 0) {
    auto event = cache::send_models_event(ctx, std::string(cache::kModelsEvicted));
    co_await std::move(event);
  }
  co_return totals;
}

// The last use of an image: its use marker's modification time, else its
// creation time.
std::pair<std::int64_t, bool> image_last_use(const fs::path& runtime_dir, const std::string& reference,
                                             std::int64_t created) {
  // A marker that is missing or cannot be read falls back to the creation time; the flag tells the
  // log which of the two decided.
  struct stat st {};
  if (::stat(image_use_marker_path(runtime_dir, reference).c_str(), &st) == 0)
    return {static_cast<std::int64_t>(st.st_mtim.tv_sec), true};
  return {created, false};
}

asio::awaitable<std::expected<SweepTotals, ModuleError>> sweep_images(std::shared_ptr<const link::ModuleContext> ctx,
                                                                      std::uint32_t days) {
  auto client = docker::connect_docker();
  if (!client) co_return std::unexpected(ModuleError::capability_unavailable(std::move(client).error()));
  const std::int64_t cutoff = cutoff_of(now_seconds(*ctx), days);
  SweepTotals totals;
  docker::ListContainersOptions every;
  // Stopped containers count as users too, as they need their image to start again.
  every.all = true;
  auto list_containers = client->list_containers(std::move(every));
  const auto containers = co_await std::move(list_containers);
  // Without this list every image would look unused, so the sweep must stop here.
  if (!containers) {
    kStaleEvictionLog.warn("cannot list containers for the age sweep \u2014 removing nothing",
                           {{"error", containers.error().display()}});
    co_return totals;
  }
  std::set<std::string, std::less<>> used;
  for (const auto& c : *containers) {
    // A container may give its image as a tag or as an id, so both fields go into the set, and an
    // image is later looked up by both.
    used.insert(c.image);
    used.insert(c.image_id);
  }
  docker::ListImagesOptions options;
  auto list_images = client->list_images(std::move(options));
  const auto images = co_await std::move(list_images);
  if (!images) {
    kStaleEvictionLog.warn("cannot list images for the age sweep", {{"error", images.error().display()}});
    co_return totals;
  }
  for (const auto& image : *images) {
    if (used.contains(image.id) ||
        std::any_of(image.repo_tags.begin(), image.repo_tags.end(), [&](const auto& t) { return used.contains(t); }))
      continue;
    // Marker lookup and removal both work by tag, so an image with no tag that is_tagged_image
    // accepts is passed over.
    const auto tag = std::find_if(image.repo_tags.begin(), image.repo_tags.end(),
                                  [](const std::string& t) { return is_tagged_image(t); });
    if (tag == image.repo_tags.end()) continue;
    const std::string reference = *tag;
    const auto [last_use, by_marker] = image_last_use(ctx->runtime_dir, reference, image.created);
    // With a cutoff of 395,200, a last use of 395,201 keeps the image and 395,200 lets it go.
    if (last_use > cutoff) continue;
    auto remove = client->remove_image(reference);
    const auto removed = co_await std::move(remove);
    if (!removed) {
      kStaleEvictionLog.warn("could not remove image", {{"image", reference}, {"error", removed.error().display()}});
      continue;
    }
    ++totals.removed;
    totals.freed = stale_add(totals.freed, image.size > 0 ? static_cast<std::uint64_t>(image.size) : 0);
    std::error_code ignored;
    // A marker left behind would decide the age of an image pulled again under this reference.
    // Failing to remove it does not undo the eviction, so the error is dropped.
    fs::remove(image_use_marker_path(ctx->runtime_dir, reference), ignored);
    kStaleEvictionLog.info("removed an unused engine image",
                           {{"image", reference}, {"days", days}, {"by_marker", by_marker}});
  }
  if (totals.removed > 0) {
    auto event = gateway::publish_images_event(ctx, *client);
    co_await std::move(event);
  }
  co_return totals;
}

}  // namespace

asio::awaitable<std::expected<StaleEvictionTotals, ModuleError>> evict_stale(
    std::shared_ptr<const link::ModuleContext> ctx, StaleEvictionRequest request) {
  const auto model_days = request.models_older_than_days;
  const auto image_days = request.images_older_than_days;
  SweepTotals totals;
  if (model_days) {
    auto sweep = sweep_models(ctx, *model_days);
    auto swept = co_await std::move(sweep);
    if (!swept) co_return std::unexpected(std::move(swept).error());
    totals = *swept;
  }
  if (image_days && !is_process_runtime()) {
    auto sweep = sweep_images(ctx, *image_days);
    auto swept = co_await std::move(sweep);
    if (!swept) co_return std::unexpected(std::move(swept).error());
    totals.removed += swept->removed;
    totals.freed = stale_add(totals.freed, swept->freed);
  }
  // Runs after both sweeps, so one refresh covers them: 2 repositories and 1 image removed give a
  // total of 3 and a single status.
  if (totals.removed > 0) {
    auto refresh = publish_fresh_cache_status(ctx);
    co_await std::move(refresh);
  }
  co_return totals;
}

}  // namespace tlvn::staging
