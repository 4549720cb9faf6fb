#pragma once
// A whole repository copied from an NFS origin into a cache, without a plan,
// inside a stage operation: the operation's limiter paces it and its cancel
// stops it. The copy itself is the origin's (cache/origin/nfs_whole_fetch.hpp).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/origin/model_origin.hpp"
#include "cache/origin/nfs_whole_fetch.hpp"
#include "cache/repo_copy.hpp"
#include "core/clock.hpp"
#include "core/manifest.hpp"
#include "nfs/origin_transfer_error.hpp"
#include "stage_operation/stage_operation.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"

namespace tlvn::staging {

inline constexpr std::uint32_t kWholeFetchAttempts = cache::kNfsWholeFetchAttempts;
inline constexpr std::chrono::milliseconds kWholeFetchPause = cache::kNfsWholeFetchPause;
inline constexpr std::size_t kWholeFetchFilesAtOnce = cache::kNfsWholeFetchFilesAtOnce;

struct WholeFetchRequest {
  NfsOrigin origin;
  std::string repo_id;                                    // ORG/NAME
  std::filesystem::path repo_dir;                         // the destination REPO
  std::shared_ptr<transfer::BandwidthLimiter> limiter;    // none: unpaced
  std::shared_ptr<cache::CopyProgressObserver> observer;  // none: no progress
  ClockPtr clock = real_clock();
  // The revision asked for: an origin that holds another fails the fetch
  // before anything is written. None: the origin's.
  std::optional<std::string> wanted_revision;
  std::shared_ptr<StageOperation> operation;  // its cancel stops the fetch; none: never cancelled
};

// The origin's terms for a stage operation's limiter and cancel, set on a
// copy from the origin.
void control_origin_copy(cache::OriginRepoCopy& copy, const std::shared_ptr<transfer::BandwidthLimiter>& limiter,
                         const std::shared_ptr<StageOperation>& operation);

[[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> fetch_origin_repo_whole(
    WholeFetchRequest request);

}  // namespace tlvn::staging
