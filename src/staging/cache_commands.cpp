/*
 * Reports on the model caches and the shared origin, reading the configured roots anew for each
 * request. The status functions probe the roots, build a report and publish both together.
 * Describing a model takes that model's target lock, then checks and lists its files on a blocking
 * thread. Probing the origin resolves it first and goes on to timing or a repository lookup only
 * if that worked.
 */
#include "staging/cache_commands.hpp"

#include <sys/stat.h>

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
#include "cache/origin/origin_listing.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/share_rule.hpp"
#include "cache/snapshot_listing.hpp"
#include "cache/storage_status.hpp"
#include "core/cache_roots.hpp"
#include "core/model_target_lock.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/text.hpp"

namespace tlvn::staging {

namespace {

namespace fs = std::filesystem;
using link::Json;
using link::ModuleError;

// The job gets its own copy of the manifest path because it runs on another thread. `ctx` is a
// reference read only once the coroutine is awaited, so callers must keep the context alive until
// then.
asio::awaitable<CacheRoots> load_roots_of(const link::ModuleContext& ctx) {
  auto resolve = [manifest = ctx.manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  co_return co_await std::move(load);
}

// The repository to describe, open without following a link (one planted in
// the hub, or swapped in after a check, is never followed), and its revision;
// or the plain failure that ends the command.
struct DescribeTarget {
  fs::path repo;
  util::DirFd dir;
  std::string revision;
};

// Opens the hub once and reaches everything else through directory handles, so renaming a path
// between two checks cannot lead them to different trees. The checks run from presence through
// sharing and revision to the snapshot folder, and the first that fails decides the message.
std::expected<DescribeTarget, std::string> locate_described_revision(const CacheRoots& roots,
                                                                     const DescribeModelFilesPayload& p) {
  const fs::path hub = cache::join_hub_dir(roots.primary.host_path);
  const std::string name = cache::hf_repo_dir_name(p.hf_repo);
  // The root as configured, its hub never through a link: whoever can write
  // the root could otherwise point the hub at a tree of their choosing.
  auto hub_dir = cache::open_hub_dir(hub);
  if (!hub_dir) return std::unexpected("resolve primary model hub: " + hub_dir.error().code().message());
  auto dir = hub_dir->open_dir(name);
  if (!dir) {
    const auto& code = dir.error().code();
    // Opening without following links can fail with either code on a link, but "not a directory"
    // also fits a plain file. The entry itself is therefore examined: only a link gets the
    // "outside" message, and a file falls through to "not present".
    if (code == std::errc::too_many_symbolic_link_levels || code == std::errc::not_a_directory) {
      auto entry = hub_dir->stat_at(name);
      if (entry && S_ISLNK(entry->st_mode))
        return std::unexpected(std::string("model repository resolves outside the primary cache"));
    }
    return std::unexpected(fmt::format("model {} is not present in the primary cache: {}", p.hf_repo, code.message()));
  }
  // What is described is offered to peers: a user's private model is not
  // (share_rule.hpp), judged on the folder described.
  if (!cache::repo_shared(*hub_dir, name, *dir))
    return std::unexpected(fmt::format("model {}: {}", p.hf_repo, cache::kPrivateRepositoryText));
  const auto cached = cache::read_repo_revision_at(*dir);
  if (!cached) return std::unexpected(fmt::format("model {} has no complete exact revision", p.hf_repo));
  // Letter case is ignored in the comparison, so a request for "ABC1" matches a cached "abc1".
  // From here on the cached spelling is used, since it names the folder on disk.
  if (util::to_lower_ascii(*cached) != util::to_lower_ascii(p.revision))
    return std::unexpected(fmt::format("model {} holds revision {}, not {}", p.hf_repo, *cached, p.revision));
  auto snapshot = dir->stat_at("snapshots/" + *cached);
  if (!snapshot || !S_ISDIR(snapshot->st_mode))
    return std::unexpected(fmt::format("model {} revision {} is incomplete", p.hf_repo, *cached));
  return DescribeTarget{hub / name, std::move(*dir), *cached};
}

using DescribeOutcome = std::expected<cache::WeightsManifest, ModuleError>;

// Keeps three outcomes apart: nullopt when the origin could not be read, a default presence when
// it lacks the repository, and otherwise the revision it holds. Asked for "abc" while "def" is
// held, it yields present = false with revision "def", so the caller still learns what is there.
std::optional<OriginRepoPresence> repo_presence(const std::expected<cache::OriginRepoView, std::string>& view,
                                                const std::optional<std::string>& revision) {
  if (!view) return std::nullopt;
  if (!view->has_value()) return OriginRepoPresence{};
  const std::string& held = (*view)->revision;
  return OriginRepoPresence{.present = !revision || *revision == held, .revision = held};
}

ModuleError weights_failure(const cache::WeightsError& error) {
  const std::uint8_t code = cache::weights_error_stage_code(error);
  // Code 255 is not passed on; such an error goes out with its text alone.
  if (code == 255) return ModuleError::other(error.display());
  return ModuleError::other_with_class(error.display(), code);
}

}  // namespace

// Differs from publish_fresh_cache_status in dropping the status caches first, polling the
// inventory at the end and returning the roots' status.
asio::awaitable<Json> refresh_cache_status(std::shared_ptr<const link::ModuleContext> ctx) {
  cache::invalidate_status_caches(*ctx->state);
  auto load = load_roots_of(*ctx);
  CacheRoots roots = co_await std::move(load);
  auto probe = cache::probe_storage_roots(roots, ctx);
  const auto list = co_await std::move(probe);
  auto build = cache::build_cache_status_report(roots, ctx);
  const auto report = co_await std::move(build);
  Json status = cache::storage_roots_json(list);
  // Published before the inventory poll, so a slow or failing poll cannot hold the status back.
  cache::publish_cache_status_report(*ctx->state, status, cache::cache_status_report_json(report));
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
  cache::publish_cache_status_report(*ctx->state, cache::storage_roots_json(list), cache::cache_status_report_json(report));
}

asio::awaitable<DescribeOutcome> describe_model_files(std::shared_ptr<const link::ModuleContext> ctx,
                                                   DescribeModelFilesPayload payload) {
  const auto lock = ctx->state->part<ModelTargetLockRegistry>().lock({payload.hf_repo, ModelTargetKind::Primary});
  auto acquire = acquire_model_target_lock_async(lock);
  // The guard lives until the coroutine ends, so the target stays locked while the blocking job
  // checks and lists its files.
  const auto guard = co_await std::move(acquire);
  if (!guard) co_return std::unexpected(ModuleError::other("model description was cancelled"));
  auto load = load_roots_of(*ctx);
  const CacheRoots roots = co_await std::move(load);
  // Captures copies, since the job runs on another thread and should not depend on this
  // coroutine's frame.
  auto describe = [roots, payload, node_id = ctx->node_id]() -> DescribeOutcome {
    auto target = locate_described_revision(roots, payload);
    if (!target) return std::unexpected(ModuleError::other(std::move(target).error()));
    auto manifest = cache::list_snapshot_for_transfer_at(target->dir, target->revision, target->repo, node_id);
    if (!manifest) return std::unexpected(weights_failure(manifest.error()));
    return std::move(*manifest);
  };
  // Declared outside the try block to outlive it. This first value is never returned: the job's
  // result replaces it, or the catch returns an error of its own.
  DescribeOutcome described = std::unexpected(ModuleError::other(""));
  // An exception from the job surfaces at the co_await and becomes an ordinary error. One thrown
  // while loading the roots above is not caught and reaches the caller.
  try {
    auto job = spawn_blocking(std::move(describe));
    described = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ModuleError::other(std::string("model description task failed: ") + e.what()));
  }
  co_return described;
}

asio::awaitable<OriginProbe> probe_origin(std::shared_ptr<const link::ModuleContext> ctx,
                                          OriginProbeRequest request) {
  const bool measure = request.measure;
  // References into `request` stay valid across the waits because the by-value parameter lives in
  // the coroutine frame.
  const auto& hf_repo = request.hf_repo;
  const auto& revision = request.revision;
  auto load = load_roots_of(*ctx);
  const CacheRoots roots = co_await std::move(load);
  OriginProbe reply;
  if (!roots.shared_origin) co_return reply;
  const cache::ModelOriginPtr origin = cache::open_model_origin(*roots.shared_origin);
  auto resolve = origin->resolve(ctx->clock);
  const auto failure = co_await std::move(resolve);
  // resolve yields a value only on failure. The reply then still says that an origin is configured
  // and carries the reason in `detail`, but the timing and the lookup are skipped.
  const bool ok = !failure.has_value();

  if (measure && ok) {
    auto timing = origin->sample_read_mbps(ctx->clock);
    reply.read_mbps = co_await std::move(timing);
  }
  if (hf_repo && ok) {
    auto read = origin->read_repo(*hf_repo, ctx->clock);
    const auto view = co_await std::move(read);
    // A failed repository read shows only as an unset `repo`; `ok` goes on reporting the resolve
    // step alone.
    reply.repo = repo_presence(view, revision);
  }
  reply.configured = true;
  reply.ok = ok;
  reply.detail = failure;
  reply.origin = origin->label();
  co_return reply;
}

// Returns a pointer into `roots`, valid only while that value lives unchanged, or null when it is
// no array or no entry qualifies. Entries that are not objects or lack "critical" are passed over
// before the member is read.
const Json* first_critical_root(const Json& roots) {
  if (!roots.is_array()) return nullptr;
  for (const auto& root : roots)
    if (root.is_object() && root.contains("critical") && root["critical"] == Json(true)) return &root;
  return nullptr;
}

}  // namespace tlvn::staging
