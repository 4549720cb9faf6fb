/*
 * Sweeps leftover staging folders from each writable cache root once, adding up what three kinds
 * of sweep remove, and repeats that on the blocking pool after every pause until cancelled.
 */
#include "staging/partial_staging_sweep.hpp"

#include <set>
#include <string>

#include "cache/import_staging_sweep.hpp"
#include "cache/own_copies.hpp"
#include "cache/plan_staging_sweep.hpp"
#include "core/runtime.hpp"

namespace tlvn::staging {

std::size_t sweep_partial_stagings(const CacheRoots& roots, std::int64_t now_unix_millis,
                                   std::chrono::seconds max_age) {
  std::size_t removed = 0;
  // Paths are compared as text. The primary root goes first, so its repeat among the listed roots
  // adds nothing to the count.
  std::set<std::string> seen;
  const auto sweep = [&](const CacheRoot& root) {
    // A read-only root holds no staging of the node's; a root listed twice is swept once.
    if (root.read_only || root.host_path.empty() || !seen.insert(root.host_path).second) return;
    removed += cache::sweep_stale_plan_stagings(root.host_path, now_unix_millis, max_age).removed.size();
    removed += cache::sweep_stale_import_stagings(root.host_path, now_unix_millis, max_age).removed.size();
    // Takes no age, unlike the two sweeps before it: what matters here is whether a copy still
    // holds the staging.
    removed += cache::sweep_own_copy_stagings(root.host_path).size();
  };
  sweep(roots.primary);
  for (const auto& root : roots.roots) sweep(root);
  return removed;
}

boost::asio::awaitable<void> partial_staging_sweep_task(std::filesystem::path manifest, ClockPtr clock,
                                                        std::chrono::seconds max_age) {
  for (;;) {
    // Read once, so that all roots of a pass are judged against the same moment.
    const std::int64_t now = clock->unix_millis();
    auto pass = spawn_blocking(
        [manifest, now, max_age] { return sweep_partial_stagings(load_cache_roots(manifest), now, max_age); });
    (void)co_await std::move(pass);
    auto pause = clock->sleep(kPartialStagingSweepInterval);
    co_await std::move(pause);
  }
}

}  // namespace tlvn::staging
