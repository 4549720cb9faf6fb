#pragma once
// Removal of one repository from an NFS origin. The repository is first
// renamed, in one RENAME inside the hub, to a name of its own that no node
// takes for a repository (unique_names.hpp); only then is that tree removed.
// A removal cut short (a crash, a time-out, a refused REMOVE) thus never
// leaves a repository that other nodes list as present with files missing:
// what is left lies under the reserved name. Then the markers beside the
// repository go, the ownership marker last, also when the repository was
// already gone.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <string>

#include "core/manifest.hpp"
#include "link/link_clock.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

// True when the origin held the repository. An origin without a hub holds
// nothing and is not touched. Every failure is of the origin-side kind; the
// session is closed on every way out.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, nfs::OriginTransferError>> delete_nfs_origin_model(
    NfsOrigin origin, std::string repo_id, link::LinkClockPtr clock);

}  // namespace tlvn::cache
