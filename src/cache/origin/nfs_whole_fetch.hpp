#pragma once
// A whole repository copied from an NFS origin into a cache, without a plan:
// the origin's tree is listed once, built in REPO.staging-tmp beside the
// destination (directories, files, links) and renamed into place. Up to three
// attempts; a later one (or a later staging) continues the partial files of
// the same revision.
//
// REPO.staging-tmp/.tlvn-staging-revision holds the origin revision being
// copied; a staging directory naming another revision is removed first.
// Files in it are opened without following a link, and every file and
// directory is on stable storage before the rename; the hub after it.
//
// Only the origin's current revision is fetched (its snapshot, the blobs it
// links to, and a refs/main the fetch writes), and only when it is the one
// asked for. A local repository that already exists keeps what it holds: the
// staged revision joins it (publish_staged_repo), so a revision an engine
// serves is never removed here. A cancel is seen before each file and
// between reads.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cache/origin/model_origin.hpp"
#include "cache/repo_copy.hpp"
#include "core/clock.hpp"
#include "core/manifest.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

inline constexpr std::uint32_t kNfsWholeFetchAttempts = 3;
inline constexpr std::chrono::milliseconds kNfsWholeFetchPause{500};
inline constexpr std::size_t kNfsWholeFetchFilesAtOnce = 3;

// A copy of a repository from an NFS origin: the origin's copy request over
// the origin's export. An origin that holds another revision than the one
// asked for fails the fetch before anything is written; a stop ends a striped
// read where it stands.
struct NfsWholeFetch : OriginRepoCopy {
  NfsOrigin origin;
  ClockPtr clock = real_clock();
};

[[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> fetch_nfs_repo_whole(
    NfsWholeFetch request);

}  // namespace tlvn::cache
