#pragma once
// The read-speed sample of an NFS origin for cmd:probe_origin: the largest
// non-empty regular file in the "blobs" of the hub's "models--" directories
// (the first of equal sizes, repositories in byte order of their names), and
// a timed read of its first min(size, 8 MiB) bytes in READs of the session's
// read size. One session, closed on every way out.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "core/manifest.hpp"
#include "link/link_clock.hpp"

namespace tlvn::staging {

// MB (10^6 bytes) per second, two decimals; none when no sample was found or
// any call failed.
[[nodiscard]] boost::asio::awaitable<std::optional<double>> nfs_origin_sample_read_mbps(NfsOrigin origin,
                                                                                         link::LinkClockPtr clock);

}  // namespace tlvn::staging
