#pragma once
// Publishing a repository of the local cache into an NFS origin. The tree is
// uploaded into a staging directory named after its revision (which a later
// attempt resumes while its marker names that revision) and made visible with
// one RENAME; the ownership marker is written beside it afterwards. Up to
// three attempts, 500 ms apart, each with a session of its own.
//
//   ORIGIN/hub/REPO                          the published repository
//   ORIGIN/hub/REPO.staging-tmp-REV          the upload of revision REV
//   ORIGIN/hub/REPO.staging-tmp-REV/.tlvn-staging-revision   "REV", no newline
//   ORIGIN/hub/REPO.tlvn.lock                the ownership record
//   ORIGIN/hub/.tlvn-removing-UNIQUE         a staging directory being removed (stale, or
//                                            one whose revision another writer published)
//
// Nothing locks the origin: writers of one repository meet at the RENAME,
// and the loser keeps the winner's repository when it holds the same revision.
// Each attempt first sweeps what removals that never finished left in the hub
// (sweep_leftover_removals).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "core/manifest.hpp"
#include "link/link_clock.hpp"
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
  link::LinkClockPtr clock = link::system_link_clock();
};

// Success, or the attempts-exhausted error around the third attempt's error.
[[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> publish_to_nfs_origin(
    NfsPublishRequest request);

}  // namespace tlvn::cache
