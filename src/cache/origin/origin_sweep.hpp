#pragma once
// What a node sweeps from the hub of a shared origin (a mounted folder or an
// NFS export) that other nodes write as well: the leftovers of removals that
// never finished (".tlvn-removing-*") and the staging folders of one
// repository, of any revision ("REPO.staging-tmp-REV", older nodes' form,
// and every "REPO.staging-tmp-REV.*"), that their writer left behind.
//
// Whether a writer is gone is judged without this node's wall clock: the
// times on the origin are the server's, and a node whose clock runs ahead of
// the server's by the age limit less the keep-alive would otherwise take a
// live upload of another node for stale. An entry is stale once this node
// has seen it unchanged (the same identity, the same modification and change
// times of it and of its staging marker, whatever they say) for the age
// limit of its own monotonic clock. A writer at work rewrites its marker
// every kStagingKeepAlive, so it is never seen unchanged that long. What a
// node has seen is its book (origin_sightings.hpp), which the node keeps
// across its restarts.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/origin/origin_sightings.hpp"
#include "core/clock.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::cache {

// The judge a sweep asks: the node's clock and what it has seen.
struct StaleJudge {
  std::string hub;  // names the hub among the node's sightings
  ClockPtr clock = real_clock();
  OriginSightingsPtr sightings = OriginSightings::process();
  // When set, how many more stale entries one pass may remove; the others
  // keep their sightings and wait for a later pass.
  std::shared_ptr<std::atomic<std::size_t>> budget;

  [[nodiscard]] bool stale(const std::string& entry, const std::string& stamp, std::chrono::milliseconds age) const {
    return sightings->unchanged_for(hub, entry, stamp, clock->steady_now(), age);
  }
  // Takes one removal of the pass's budget; false once it is spent.
  [[nodiscard]] bool spend() const {
    if (!budget) return true;
    std::size_t left = budget->load();
    while (left > 0 && !budget->compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }
};

// The repository name a sweep is given to sweep the staging folders of every
// repository of the hub (no repository's folder name holds it).
inline constexpr std::string_view kEveryRepository = "*";

// True for every staging folder of the repository, of any revision and any
// writer (not for the repository's own name nor REPO.staging-tmp); for
// kEveryRepository, of any repository.
[[nodiscard]] bool is_repo_origin_staging(std::string_view name, std::string_view repo_dir_name);

// The sweep of a mounted origin's hub, blocking: the removal leftovers and,
// when `repo_dir_name` is not empty, the repository's staging folders, each
// once stale. Names starting with `spared` (when not empty) are the
// caller's own to judge. A staging folder is renamed to a removal name before
// anything in it is removed, so a writer's RENAME of it into place at that
// moment never publishes it half removed. Best effort: failures are logged.
void sweep_mounted_origin_hub(const util::DirFd& hub, std::string_view repo_dir_name, std::string_view spared,
                              const StaleJudge& judge);

// The stamp of a mounted hub's entry: its identity and times, and those of
// its staging marker when it has one; none when it cannot be stat'ed.
[[nodiscard]] std::optional<std::string> mounted_entry_stamp(const util::DirFd& hub, const std::string& name);

}  // namespace tlvn::cache
