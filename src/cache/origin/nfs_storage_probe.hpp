#pragma once
// The shared origin's storage-root figures for an NFS export: reached (a
// session opens), readable (one READDIRPLUS page of its root), writable (a
// probe file written into its root and removed again), and its size and the
// space available to the node's uid from FSSTAT. One session, closed on every
// way out; nothing here fails: what cannot be learnt is false or absent.
#include <boost/asio/awaitable.hpp>
#include <optional>

#include "cache/storage_status.hpp"
#include "core/manifest.hpp"
#include "core/clock.hpp"

namespace tlvn::cache {

struct NfsStorageProbe {
  DirAccess access;
  std::optional<double> total_gb;
  std::optional<double> free_gb;  // the bytes available to the caller
};

[[nodiscard]] boost::asio::awaitable<NfsStorageProbe> probe_nfs_storage(NfsOrigin origin, ClockPtr clock);

}  // namespace tlvn::cache
