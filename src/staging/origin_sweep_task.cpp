#include "staging/origin_sweep_task.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/nfs_origin_removal.hpp"
#include "cache/origin/origin_sweep.hpp"
#include "core/cache_roots.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "util/confined_dir.hpp"
#include "util/safe_root.hpp"

namespace tlvn::staging {

namespace {

namespace asio = boost::asio;

constexpr log::Logger kOriginSweepLog{"tolvane_worker::staging::origin_sweep"};

cache::StaleJudge pass_judge(std::string hub, ClockPtr clock, cache::OriginSightingsPtr sightings) {
  return cache::StaleJudge{.hub = std::move(hub),
                           .clock = std::move(clock),
                           .sightings = std::move(sightings),
                           .budget = std::make_shared<std::atomic<std::size_t>>(kOriginSweepBudget)};
}

// Blocking: the mounted origin's hub, reached as the origin's own sweep
// reaches it (the mount point as configured, the hub without following a
// link). No hub: nothing to sweep.
void sweep_mounted(const PathOrigin& origin, const cache::StaleJudge& judge) {
  // Where others may move entries nothing is swept; the start's log says why.
  if (!util::check_safe_root(cache::join_hub_dir(origin.host_path))) return;
  auto root = util::DirFd::open_trusted(origin.host_path);
  if (!root) return;
  auto hub = root->open_dir(std::string(cache::kHubDir));
  if (!hub) return;
  cache::sweep_mounted_origin_hub(*hub, cache::kEveryRepository, std::string_view(), judge);
}

asio::awaitable<void> sweep_nfs(NfsOrigin origin, ClockPtr clock, cache::StaleJudge judge) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), clock);
  auto session = co_await std::move(opening);
  if (!session) {
    kOriginSweepLog.warn("could not look for stale entries on the shared origin", {{"error", session.error()}});
    co_return;
  }
  auto finding_hub = nfs::nfs_lookup_optional(**session, (*session)->root(), std::string(cache::kHubDir));
  auto hub = co_await std::move(finding_hub);
  if (hub && *hub) {
    // The removal leftovers only, as every seed, publication and removal on
    // the export already sweeps them: the NFS sweep reads no owner or file id
    // of an entry, so it cannot prove a staging folder a node's own, and the
    // stagings of repositories no one touches are not widened to it.
    auto sweeping = cache::sweep_nfs_origin_hub(**session, **hub, std::string(), std::string(), std::move(judge));
    co_await std::move(sweeping);
  }
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
}

}  // namespace

asio::awaitable<void> sweep_shared_origin(std::optional<SharedOrigin> origin, ClockPtr clock,
                                          cache::OriginSightingsPtr sightings) {
  if (origin) {
    if (const auto* mounted = std::get_if<PathOrigin>(&*origin)) {
      // Named as the origin's own sweeps name it, so they share the sightings.
      auto judge = pass_judge(cache::join_hub_dir(mounted->host_path).string(), clock, sightings);
      auto sweeping = spawn_blocking([mounted = *mounted, judge = std::move(judge)] { sweep_mounted(mounted, judge); });
      co_await std::move(sweeping);
    } else {
      const auto& exported = std::get<NfsOrigin>(*origin);
      auto judge = pass_judge(cache::nfs_origin_hub_key(exported), clock, sightings);
      auto sweeping = sweep_nfs(exported, clock, std::move(judge));
      co_await std::move(sweeping);
    }
  }
  auto saving = spawn_blocking([sightings] { return sightings->save(); });
  if (auto saved = co_await std::move(saving); !saved) {
    kOriginSweepLog.warn("could not keep what the node saw on the shared origin", {{"error", saved.error().display()}});
  }
}

asio::awaitable<void> origin_sweep_task(std::filesystem::path manifest, std::filesystem::path sightings_file,
                                        ClockPtr clock, cache::OriginSightingsPtr sightings) {
  auto loading = spawn_blocking([sightings, sightings_file, clock] {
    sightings->keep_in(sightings_file, clock, cache::current_boot_id());
  });
  co_await std::move(loading);
  for (;;) {
    auto reading = spawn_blocking([manifest] { return load_cache_roots(manifest).shared_origin; });
    auto origin = co_await std::move(reading);
    auto pass = sweep_shared_origin(std::move(origin), clock, sightings);
    co_await std::move(pass);
    auto pause = clock->sleep(kOriginSweepInterval);
    co_await std::move(pause);
  }
}

}  // namespace tlvn::staging
