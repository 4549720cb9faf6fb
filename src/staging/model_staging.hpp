#pragma once
// Model staging: brings one repository into the primary cache (or the
// mounted shared origin) from the cheapest source the node has, or confirms
// that the copy already there is complete and verified. Called by the staging
// run of cmd:stage_resources (with an operation) and by the engine launch
// (without one).
//
//   StageModelRequest request{.model = ref, .operation_id = id, .operation = op};
//   auto staged = co_await stage_model(ctx, std::move(request));
//   if (!staged) reply stage_failure_error(staged.error());
//
// Sources, in this order and without fallback: a read-only cache root that
// holds the repository ("extra"), the controller's per-file plan ("peer",
// "origin" or "upstream"), the mounted shared origin ("copy"). A staged
// repository is verified against the model's manifest and marked as the
// node's own (REPO.tlvn.lock, whose "source" is that label).
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cache/weights_manifest.hpp"
#include "core/manifest.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "stage_operation/model_ref.hpp"
#include "staging/model_sources.hpp"
#include "stage_operation/stage_operation.hpp"

namespace tlvn::engine {
class LaunchCensusMark;
}  // namespace tlvn::engine

namespace tlvn::staging {

struct StagedModel {
  std::string host_path;       // the root the model was staged into (a bind-mount source)
  std::string container_path;  // the primary root as an engine container sees it
  // For a launch: the model counts as in use in every census while the
  // launch keeps this, until its engine is in the census itself.
  std::shared_ptr<const engine::LaunchCensusMark> launch_mark;
  bool operator==(const StagedModel&) const = default;
};

struct StageModelRequest {
  ModelRef model;
  std::optional<std::string> hf_token;  // a secret: handed to upstream fetches only
  std::optional<std::string> operation_id;
  std::optional<ModelSourcePlan> source_plan;
  // The stage operation's limiter, connection limit, added sources, permits
  // and cancelled flag; none for a launch.
  std::shared_ptr<StageOperation> operation;
  bool direct_download = false;
  bool shared = false;  // into the shared origin's mounted path
  bool for_launch = false;  // hand back a launch_mark
};

// The reply of a failed staging: a bad payload for a repository id that would
// not name its own directory, else the text, with its class kept inside.
[[nodiscard]] link::ModuleError stage_failure_error(const StageFailure& failure);

[[nodiscard]] boost::asio::awaitable<std::expected<StagedModel, StageFailure>> stage_model(
    std::shared_ptr<const link::ModuleContext> ctx, StageModelRequest request);

// The snapshot REPO/snapshots/REV (else REPO itself) against the model's
// manifest; a "tlvn/" repository without one fails, any other passes. `force`
// hashes every file even when the verification marker vouches for them.
// REV is `revision` when given (a valid revision text), else refs/main's.
[[nodiscard]] boost::asio::awaitable<std::expected<void, cache::WeightsError>> verify_staged_snapshot(
    std::optional<std::string> operation_id, std::filesystem::path repo_dir, std::shared_ptr<StageOperation> operation,
    std::shared_ptr<const link::ModuleContext> ctx, ModelRef model, bool force,
    std::optional<std::string> revision = std::nullopt);

// The host path of a mounted-path shared origin; none for NFS or no origin.
[[nodiscard]] std::optional<std::filesystem::path> shared_origin_mounted_path(
    const std::optional<SharedOrigin>& origin);

// Access and modification times to now (whole seconds); failures ignored. The
// eviction order sorts by the modification time.
void touch_repo_dir(const std::filesystem::path& repo_dir);

}  // namespace tlvn::staging
