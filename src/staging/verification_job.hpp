#pragma once
// The verification of a staged revision against its weights manifest, run on
// the blocking pool: the stage operation's cancelled flag is read before each
// file is opened, before each read and after each chunk; progress goes to the
// operation's activity as "verifying weights".
//
//   VerificationJob job{repo_dir, snapshot_dir, manifest, node_id, activity, std::move(permit),
//                       manifest.total_size, /*force=*/false};
//   auto verified = co_await verify_weights_manifest_task(std::move(job));
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "cache/weights_verification.hpp"
#include "stage_operation/activity.hpp"
#include "stage_operation/stage_operation.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kVerifyingWeightsDetail = "verifying weights";

struct VerificationJob {
  std::filesystem::path repository_dir;  // the marker is its sibling
  std::filesystem::path files_dir;       // where the manifest's paths resolve
  cache::WeightsManifest manifest;
  std::string node_id;
  std::optional<ActivityProgressHandle> activity;
  // The operation's permit for this job, given back when the job ends.
  std::optional<WorkPermit> operation;
  std::uint64_t total_bytes = 0;
  bool force = false;
};

// TaskFailed when the blocking job ends by an exception.
[[nodiscard]] boost::asio::awaitable<std::expected<void, cache::WeightsError>> verify_weights_manifest_task(
    VerificationJob job);

}  // namespace tlvn::staging
