#pragma once
// Publishing a repository of the local cache into an NFS origin. The tree is
// uploaded into a staging directory of this node's own and made visible
// with one RENAME; the ownership marker is written beside it afterwards. Up
// to three attempts, 500 ms apart, each with a session of its own.
//
//   ORIGIN/hub/REPO                          the published repository
//   ORIGIN/hub/REPO.staging-tmp-REV.NODE.MACHINE.HEX.staging-tmp
//                                            this node's upload of revision REV
//                                            (repo_copy.hpp: owned_staging_name)
//   ORIGIN/hub/REPO.staging-tmp-REV.NODE.MACHINE.HEX.staging-tmp/.tlvn-staging-revision
//                                            "REV", no newline
//   ORIGIN/hub/REPO.tlvn.lock                the ownership record
//   ORIGIN/hub/.tlvn-removing-UNIQUE         a staging directory being made (it gets its
//                                            marker there and is then renamed to its name),
//                                            or one being removed
//
// Nodes do not lock the origin; no two of them write one staging directory.
// A node resumes only its own staging directory whose marker names the
// revision (across attempts and restarts: its node and machine ids are in
// the name). Each attempt first sweeps the hub (sweep_nfs_origin_hub), also
// when the origin holds the revision already: removals that never finished
// and other writers' staging folders of the repository, of any revision, go
// once this node saw neither them nor their markers change for their age
// (origin_sweep.hpp: never by this node's clock against the server's). The
// upload rewrites its marker every kStagingKeepAlive. Writers of one
// repository meet at the RENAME, and the loser keeps the winner's repository
// when it holds the same revision.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "cache/origin/origin_sweep.hpp"
#include "cache/repo_copy.hpp"
#include "core/manifest.hpp"
#include "core/clock.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

inline constexpr std::uint32_t kNfsPublishAttempts = 3;
inline constexpr std::chrono::milliseconds kNfsPublishPause{500};
inline constexpr std::uint32_t kStagingMarkerCompareBytes = 128;

struct NfsPublishRequest {
  NfsOrigin origin;
  std::string repo_dir_name;         // models--ORG--NAME
  std::filesystem::path local_repo;  // the repository directory in the primary cache
  std::string ownership_record;      // the marker's bytes
  nfs::NfsUploadPacer pacer;         // the seed's limiter; empty: unpaced
  ClockPtr clock = real_clock();
  StagingOwner owner;  // names this node's staging directories
  // What the node saw of the hub's entries, to judge which were left.
  OriginSightingsPtr sightings = OriginSightings::process();
};

// Success, or the attempts-exhausted error around the third attempt's error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> publish_to_nfs_origin(
    NfsPublishRequest request);

}  // namespace tlvn::cache
