#pragma once
// The fetch of one planned file of a source plan into the plan's staging
// directory: the file's assigned sources in order (the shared origin, peers
// under a transfer grant, upstream URLs), with the operation's added sources
// placed before the first upstream one; a partial file is resumed; the result
// must have the planned size and digest, else it is removed and the next
// source is tried. One HTTP download (parallel byte ranges for a large file)
// per peer or upstream attempt.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/origin/model_origin.hpp"
#include "core/clock.hpp"
#include "core/manifest.hpp"
#include "stage_operation/activity.hpp"
#include "stage_operation/model_ref.hpp"
#include "stage_operation/stage_operation.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/grant_store.hpp"
#include "transfer/fetch/http_download.hpp"

namespace tlvn::transfer {

struct PlannedFetchContext {
  std::shared_ptr<PeerHttpClient> client;
  std::filesystem::path staging_dir;
  std::string repo_id;
  std::string revision;
  // The plan's peer grants by grant text, for renewals.
  std::map<std::string, std::shared_ptr<PeerGrantStore>> grant_stores;
  std::optional<GrantRefreshLink> refresh_link;
  // The node's shared origin; a caller without one opened names it by its
  // mount point or its export instead. None of them: no origin.
  cache::ModelOriginPtr origin;
  std::optional<std::filesystem::path> origin_root;
  std::optional<NfsOrigin> nfs_origin;
  std::optional<std::string> upstream_token;
  std::optional<staging::TransferProgressHandle> activity;
  std::shared_ptr<staging::StageOperation> operation;  // limiter, added sources, cancellation
  std::shared_ptr<BandwidthLimiter> limiter;
  ClockPtr clock = real_clock();
  // Set when the plan gives up: running transfers stop.
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};

// 40 or 64 hexadecimal digits.
[[nodiscard]] bool is_hex_revision(std::string_view text);

// The plan's sources with the added ones before the first upstream source
// (appended when there is none).
[[nodiscard]] std::vector<staging::ModelSourceRef> effective_sources(
    const std::vector<staging::ModelSourceRef>& planned, const std::vector<staging::ModelSourceRef>& added);

// baseUrl without its trailing "/", then "/" and each path segment
// percent-encoded (every byte but ASCII letters and digits).
[[nodiscard]] std::string peer_file_url(std::string_view base_url, std::string_view rel_path);

// Blocking: the file's SHA-256 or git blob SHA-1 against `expected` (any
// letter case). "{} mismatch" with "sha256" or "git blob sha1".
[[nodiscard]] std::expected<void, PeerFetchError> hash_peer_file(
    const std::filesystem::path& path, staging::ModelFileIntegrity::Algorithm algorithm, const std::string& expected,
    std::uint64_t size, const std::optional<staging::TransferProgressHandle>& activity, const std::string& rel_path,
    const std::shared_ptr<staging::StageOperation>& operation);

// The path and the revision are checked again here (a caller other than the
// staging run may hand them in unchecked): "invalid source plan file path:
// expected a canonical relative path" and "source plan revision must be a 40-
// or 64-character hexadecimal value", as local I/O failures, before anything
// is created on disk.
[[nodiscard]] boost::asio::awaitable<std::expected<FetchedFile, PeerFetchError>> fetch_planned_file(
    std::shared_ptr<const PlannedFetchContext> context, staging::ModelSourcePlanFile file);

}  // namespace tlvn::transfer
