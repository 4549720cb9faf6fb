#pragma once
// The repositories of an NFS origin for the node's cache inventory, walked
// over a user-space session of the scan's own: every "models--" directory of
// the origin's hub in byte order of its name, with a revision and a non-empty
// "snapshots", up to the scan limit; a private ("tlvn/") repository only with
// a sound ".tlvn-private.json" that the origin's snapshot bears out. The size
// counts every non-directory entry of the repository down to level 16 (blobs
// and the links to them alike).
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "cache/origin/shared_origin.hpp"
#include "core/manifest.hpp"
#include "core/clock.hpp"

namespace tlvn::cache {

// At most `limit` rows. Any NFS failure fails the whole scan with its text;
// the session is closed on every way out.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>>
scan_nfs_origin_inventory(NfsOrigin origin, std::size_t limit, ClockPtr clock);

}  // namespace tlvn::cache
