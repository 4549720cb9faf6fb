#pragma once
// The worker's owner of what writers that are gone left on the shared origin
// (a mounted folder or an NFS export that other nodes write as well): a task
// that runs for the life of the process and sweeps the origin's hub, every
// repository's staging folders and the leftovers of removals, as a seed, a
// publication or a removal sweeps them for one repository
// (cache/origin/origin_sweep.hpp). On an NFS export only the leftovers of
// removals: its sweep cannot yet prove a staging folder a node's own. A dead node's staging is thus removed
// although no node seeds that repository again. A pass at once, then one
// every kOriginSweepInterval; the origin is read afresh from the node
// manifest at each pass.
//
// An entry is stale once the node has seen it unchanged for an hour. What it
// has seen is kept beside the node manifest (cache/origin/origin_sightings.hpp)
// and saved after each pass, so a node that restarts every few minutes still
// sweeps an entry it first saw hours ago.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>

#include "cache/origin/origin_sightings.hpp"
#include "core/clock.hpp"
#include "core/manifest.hpp"

namespace tlvn::staging {

inline constexpr std::chrono::hours kOriginSweepInterval{1};
// At most this many entries are taken for stale in one pass (each is a
// folder removed from the origin); the others go at the next pass.
inline constexpr std::size_t kOriginSweepBudget = 32;

// One pass over `origin`'s hub (nothing without an origin or a hub),
// judged by `sightings` on `clock`, whose book is then saved.
[[nodiscard]] boost::asio::awaitable<void> sweep_shared_origin(std::optional<SharedOrigin> origin, ClockPtr clock,
                                                               cache::OriginSightingsPtr sightings);

// Runs until cancelled: `sightings` kept in `sightings_file` (read now), then
// a pass at once and one every interval over the shared origin that the
// manifest at `manifest` names.
[[nodiscard]] boost::asio::awaitable<void> origin_sweep_task(std::filesystem::path manifest,
                                                             std::filesystem::path sightings_file, ClockPtr clock,
                                                             cache::OriginSightingsPtr sightings);

}  // namespace tlvn::staging
