#pragma once
// Removal of one repository from an NFS origin. The repository is first
// renamed, in one RENAME inside the hub, to a name of its own that no node
// takes for a repository (unique_names.hpp); only then is that tree removed.
// A removal cut short (a crash, a time-out, a refused REMOVE) thus never
// leaves a repository that other nodes list as present with files missing:
// what is left lies under the reserved name. Then the markers beside the
// repository go, the ownership marker last, also when the repository was
// already gone. Leftovers of removals that never finished are swept first.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/manifest.hpp"
#include "core/clock.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

// A reserved removal name untouched this long is the leftover of a removal
// that never finished (its node was killed or lost the origin).
inline constexpr std::chrono::hours kLeftoverRemovalAge{1};

// Removes every ".tlvn-removing-*" entry of `hub` whose last change (its
// contents, or its rename into that name, by the server's clock) lies
// kLeftoverRemovalAge or more before `now_unix_millis`; what that removal
// would have removed. A younger one may be another node's removal at work
// and stays. Best effort: a failure is logged and the caller goes on.
[[nodiscard]] boost::asio::awaitable<void> sweep_leftover_removals(nfs::NfsOriginSession& session,
                                                                   nfs::FileHandle hub,
                                                                   std::int64_t now_unix_millis);

// True when the origin held the repository. An origin without a hub holds
// nothing and is not touched. Every failure is of the origin-side kind; the
// session is closed on every way out.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, nfs::OriginTransferError>> delete_nfs_origin_model(
    NfsOrigin origin, std::string repo_id, ClockPtr clock);

}  // namespace tlvn::cache
