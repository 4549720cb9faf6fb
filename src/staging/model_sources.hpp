#pragma once
// The three ways staging fills a repository directory REPO of a cache: a copy
// of a repository that one of the node's read-only roots already holds
// ("extra"), the controller's per-file source plan fetched from its peers,
// the shared origin and upstream ("peer", "origin" or "upstream", by the
// bytes each delivered), and a whole-repository copy from the shared origin,
// mounted or NFS ("copy"). Each yields its source label or a StageFailure.
//
// Per-plan staging directory: ROOT/hub/.staging-tmp/models--ORG--NAME/REV,
// one partial file per planned file; a later staging of the same revision
// resumes from it.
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
#include "cache/origin/origin_listing.hpp"
#include "core/disk_reservation.hpp"
#include "link/commands/module_context.hpp"
#include "stage_operation/activity.hpp"
#include "stage_operation/model_ref.hpp"
#include "stage_operation/stage_operation.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/grant_store.hpp"
#include "transfer/fetch/http_download.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::staging {

struct StageFailure {
  std::string message;
  std::uint8_t failure_class = transfer::kNoClass;  // 255: none
  bool bad_payload = false;               // the request itself is refused
  bool operator==(const StageFailure&) const = default;
};

using SourceLabel = std::expected<std::string, StageFailure>;

// What every source procedure needs of its staging.
struct SourceStageContext {
  std::shared_ptr<const link::ModuleContext> module;
  std::string repo_id;
  std::filesystem::path root;  // the destination cache root; REPO is ROOT/hub/models--ORG--NAME
  std::optional<std::string> operation_id;
  std::shared_ptr<StageOperation> operation;
  // The revision the request names; none leaves it to the source's refs/main.
  std::optional<std::string> wanted_revision;
  // Space claims stay with the staging until it ends.
  std::shared_ptr<std::vector<std::shared_ptr<DiskReservation>>> reservations =
      std::make_shared<std::vector<std::shared_ptr<DiskReservation>>>();

  [[nodiscard]] std::filesystem::path hub_dir() const;
  [[nodiscard]] std::filesystem::path repo_dir() const;
};

// The revision a model names: its own, else its manifest's root digest.
[[nodiscard]] std::optional<std::string> model_revision_of(const ModelRef& model);
// The checks of a plan's revision and paths, the plan's own texts: a known
// revision must be 40 or 64 hexadecimal digits, and every relPath a canonical
// relative path whose components fit in a file name. They come before any
// filesystem call that joins these inputs onto the cache, so a crafted plan
// never learns whether (or how large) a file outside the snapshot is.
[[nodiscard]] std::optional<std::string> check_plan_paths(const ModelRef& model,
                                                          const std::vector<ModelSourcePlanFile>& files);
// REPO/snapshots/REV/PATH when it is a regular file (links followed).
[[nodiscard]] std::optional<std::uint64_t> snapshot_file_size(const std::filesystem::path& repo_dir,
                                                              const std::string& revision, const std::string& rel_path);
// The next planned file from `from` on that the snapshot does not hold with
// exactly its size; its index, or none.
[[nodiscard]] std::optional<std::size_t> first_missing_plan_file(const std::vector<ModelSourcePlanFile>& files,
                                                                 const std::filesystem::path& repo_dir,
                                                                 const std::string& revision, std::size_t from = 0);
// The bytes already fetched for one planned file: its ranged download's
// completed parts, else its partial length (at most the planned size).
[[nodiscard]] std::uint64_t partial_file_progress(const std::filesystem::path& path, std::uint64_t planned_size);
// Class 0 when the registry is unavailable, 10 otherwise.
[[nodiscard]] StageFailure reservation_failure(const DiskReservationError& error);
[[nodiscard]] std::string peer_source_failure_message(const transfer::PeerFetchError& error);
// ROOT/hub/.staging-tmp/models--ORG--NAME/REV
[[nodiscard]] std::filesystem::path plan_staging_dir(const std::filesystem::path& root, const std::string& repo_id,
                                                     const std::string& revision);
// ROOT/hub/.staging-tmp/REPO, opened as a folder only the node may write:
// each step below the hub created 0700, owned by the node's uid, reached
// without following a link. The root itself is taken as configured.
[[nodiscard]] std::expected<util::DirFd, util::IoError> open_plan_staging_parent(const std::filesystem::path& root,
                                                                                 const std::string& repo_id);

[[nodiscard]] boost::asio::awaitable<SourceLabel> copy_from_referenced_cache(SourceStageContext stage,
                                                                             std::filesystem::path referenced_repo);

struct SourcePlanInputs {
  ModelRef model;
  std::vector<ModelSourcePlanFile> files;
  std::optional<std::string> hf_token;
  // The origin when it holds the repository; a caller without one opened
  // names it by its mount point or its export instead.
  cache::ModelOriginPtr origin;
  std::optional<std::filesystem::path> origin_root;
  std::optional<NfsOrigin> nfs_origin;
  // How grants are renewed; none without a controller link.
  std::optional<transfer::GrantRefreshLink> refresh_link;
  ClockPtr clock = real_clock();  // retry waits of the transfers
  std::shared_ptr<transfer::PeerHttpClient> client;  // none: one is built for the plan
};

[[nodiscard]] boost::asio::awaitable<SourceLabel> stage_from_source_plan(SourceStageContext stage,
                                                                         SourcePlanInputs inputs);

// The whole repository from the shared origin; `view` its listing of the
// repository.
[[nodiscard]] boost::asio::awaitable<SourceLabel> copy_from_shared_origin(
    SourceStageContext stage, cache::ModelOriginPtr origin, std::optional<cache::OriginSnapshotListing> view);
// The same from the origin at a mount point (`origin_root`), else on an
// export (`nfs_origin`).
[[nodiscard]] boost::asio::awaitable<SourceLabel> copy_from_shared_origin(
    SourceStageContext stage, std::optional<std::filesystem::path> origin_root,
    std::optional<cache::OriginSnapshotListing> view, std::optional<NfsOrigin> nfs_origin = std::nullopt);

}  // namespace tlvn::staging
