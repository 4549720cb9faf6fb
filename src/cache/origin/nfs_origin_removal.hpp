#pragma once
// Removal of one repository from an NFS origin. The repository is first
// renamed, in one RENAME inside the hub, to a name of its own that no node
// takes for a repository (unique_names.hpp); only then is that tree removed.
// A removal cut short (a crash, a time-out, a refused REMOVE) thus never
// leaves a repository that other nodes list as present with files missing:
// what is left lies under the reserved name. Then the markers beside the
// repository go, the ownership marker last, also when the repository was
// already gone. Leftovers of removals that never finished, and the
// repository's staging folders their writers left, are swept first.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "cache/origin/origin_sweep.hpp"
#include "core/manifest.hpp"
#include "core/clock.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

// A reserved removal name this node saw untouched this long is the leftover
// of a removal that never finished (its node was killed or lost the origin).
inline constexpr std::chrono::hours kLeftoverRemovalAge{1};

// The name of an NFS origin's hub among the node's sightings (origin_sweep.hpp).
[[nodiscard]] std::string nfs_origin_hub_key(const NfsOrigin& origin);

// The sweep of an NFS origin's hub, as sweep_mounted_origin_hub
// (origin_sweep.hpp) sweeps a mounted one: every ".tlvn-removing-*" entry
// and, when `repo_dir_name` is not empty, every staging folder of that
// repository (of any revision; none whose name starts with a non-empty
// `spared`) that `judge` finds left by its writer. A staging folder is
// renamed to a removal name before anything in it is removed, so that a
// RENAME of it into the repository's name at that moment never publishes a
// tree half removed. Best effort: a failure is logged and the caller goes on.
[[nodiscard]] boost::asio::awaitable<void> sweep_nfs_origin_hub(nfs::NfsOriginSession& session, nfs::FileHandle hub,
                                                                std::string repo_dir_name, std::string spared,
                                                                StaleJudge judge);

// The same over a session of its own; an origin without a hub is not touched.
[[nodiscard]] boost::asio::awaitable<void> sweep_nfs_origin(NfsOrigin origin, std::string repo_dir_name,
                                                            ClockPtr clock,
                                                            OriginSightingsPtr sightings = OriginSightings::process());

// True when the origin held the repository. An origin without a hub holds
// nothing and is not touched. Every failure is of the origin-side kind; the
// session is closed on every way out.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, nfs::OriginTransferError>> delete_nfs_origin_model(
    NfsOrigin origin, std::string repo_id, ClockPtr clock, OriginSightingsPtr sightings = OriginSightings::process());

}  // namespace tlvn::cache
