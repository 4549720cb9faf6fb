#pragma once
// The shared model origin as one interface with two implementations: a
// mounted path read and written on the local filesystem (mounted_origin.hpp)
// and an NFS export reached through user-space sessions (nfs_origin.hpp).
// Everything that reads, probes, publishes into or removes from the origin
// asks it through this interface; the configuration's variant is opened into
// it once, here.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cache/origin/origin_listing.hpp"
#include "cache/repo_copy.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/storage_status.hpp"
#include "core/clock.hpp"
#include "core/disk_reservation.hpp"
#include "core/manifest.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/origin_transfer_error.hpp"

namespace tlvn::cache {

// A repository of the primary cache to be published into the origin.
struct OriginPublishRequest {
  std::string repo_dir_name;         // models--ORG--NAME
  std::filesystem::path local_repo;  // the repository directory in the primary cache
  std::string ownership_record;      // the marker's bytes
  std::uint64_t needed = 0;          // the repository's bytes
  CopyPacer pacer;                   // the seed's limiter; empty: unpaced
  StagingOwner staging_owner;        // names this node's staging directories
  // Where a mounted origin claims the repository's bytes before the copy:
  // the process's registry, which every other writer of the filesystem uses.
  DiskReservationRegistry reservations;
};

// What a copy or a fetch from the origin failed with: its text and failure
// class (kNoFailureClass: none); `cancelled` when the caller's stop ended it.
struct OriginFailure {
  std::string message;
  std::uint8_t failure_class = kNoFailureClass;
  bool cancelled = false;
};

// One revision of a repository of the origin copied whole into a local hub.
struct OriginRepoCopy {
  std::string repo_id;             // ORG/NAME
  std::filesystem::path repo_dir;  // the destination REPO in the local hub
  // The revision asked for; none: the origin's. A revision already in the
  // destination stays beside the one copied: an engine may serve it.
  std::optional<std::string> wanted_revision;
  std::shared_ptr<CopyProgressObserver> observer;  // none: no progress
  std::optional<nfs::NfsReadPacing> pacing;        // none: unpaced
  // Whether the caller has stopped the copy, and a wait that ends when it
  // does; none: never stopped. Seen by a copy over its own sessions.
  std::function<bool()> cancelled;
  std::function<boost::asio::awaitable<void>()> wait_cancelled;
  std::string cancelled_text;  // what a stopped copy fails with
};

// Where a file fetch continues its partial file: from `from`, or not at all
// when it is `complete`.
struct OriginFileResume {
  std::uint64_t from = 0;
  bool complete = false;
};

// One file of a snapshot of the origin fetched into a partial file of the
// node's own staging folder, the byte range [resume().from, size).
struct OriginFileFetch {
  std::string repo_id;     // ORG/NAME
  std::string revision;    // the snapshot's
  std::string rel_path;    // "/"-separated, below the snapshot, already checked canonical
  std::uint64_t size = 0;  // the planned size: an origin file of another size is not fetched
  std::filesystem::path destination;
  // Asked once the origin's file is found with the planned size: where the
  // partial file continues (the caller resets what it cannot continue).
  std::function<std::expected<OriginFileResume, OriginFailure>()> resume;
  std::function<void(std::uint64_t)> on_bytes;  // bytes written, as they land
  std::optional<nfs::NfsReadPacing> pacing;     // none: unpaced
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);  // set: stop
};

// The storage-root figures of the origin for the status report.
struct OriginStorageProbe {
  DirAccess access;
  std::optional<double> total_gb;
  std::optional<double> free_gb;
};

class ModelOrigin {
 public:
  virtual ~ModelOrigin() = default;

  // The path of a mounted origin; "nfs://" + host + "/" + export (and "/" +
  // subpath when set), each without leading and trailing "/", for an export.
  [[nodiscard]] virtual std::string label() const = 0;
  // Whether the status report shows the root as read-only (an export is
  // never written through the local filesystem).
  [[nodiscard]] virtual bool reported_read_only() const = 0;

  // Nothing when the origin can be used now, else the failure text.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::string>> resolve(ClockPtr clock) const = 0;
  // The origin's copy of one repository; none when it holds none.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<OriginRepoView, std::string>> read_repo(
      std::string repo_id, ClockPtr clock) const = 0;
  // Its complete repositories for the inventory, at most `limit`.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>>
  scan_inventory(std::size_t limit, ClockPtr clock) const = 0;
  // Its storage-root figures; never fails (what cannot be learnt is false or absent).
  [[nodiscard]] virtual boost::asio::awaitable<OriginStorageProbe> probe_storage(ClockPtr clock) const = 0;
  // Whether this node can write into it now.
  [[nodiscard]] virtual boost::asio::awaitable<bool> writable(ClockPtr clock) const = 0;
  // The bytes a publication may take there before it starts; none when not
  // known up front (a mounted origin reserves its bytes as it copies).
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<std::uint64_t>> available_bytes(
      ClockPtr clock) const = 0;
  // The bytes of `revision` a copy into `repo_dir` would not read again:
  // what an earlier copy left in the node's own staging folder beside it.
  [[nodiscard]] virtual boost::asio::awaitable<std::uint64_t> resumable_bytes(std::string repo_id,
                                                                              std::filesystem::path repo_dir,
                                                                              std::string revision) const = 0;
  // Copies a revision of a repository into the local hub.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, OriginFailure>> copy_repo(OriginRepoCopy request,
                                                                                             ClockPtr clock) const = 0;
  // Fetches one file of a snapshot, its missing range only.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, OriginFailure>> fetch_file(OriginFileFetch request,
                                                                                              ClockPtr clock) const = 0;
  // Publishes a repository of the primary cache, its marker beside it.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> publish(
      OriginPublishRequest request, ClockPtr clock) const = 0;
  // Removes what writers of the repository's staging folders and removals
  // that never finished left in the origin's hub (origin_sweep.hpp). Best
  // effort: nothing to report.
  [[nodiscard]] virtual boost::asio::awaitable<void> sweep_stale(std::string repo_dir_name,
                                                                 ClockPtr clock) const = 0;
  // Removes the origin's copy of a repository; whether there was one.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<bool, nfs::OriginTransferError>> remove_repo(
      std::string repo_id, ClockPtr clock) const = 0;
  // MB (10^6 bytes) per second of reading a sample file of the origin, two
  // decimals; none when no sample was found or the read failed.
  [[nodiscard]] virtual boost::asio::awaitable<std::optional<double>> sample_read_mbps(
      ClockPtr clock) const = 0;
};

// At most this much of the sample file is read to time the origin.
inline constexpr std::uint64_t kOriginSampleReadBytes = 8ull << 20;
// round(bytes / 10^6 / max(seconds, 1e-6) * 100) / 100, halves away from zero.
[[nodiscard]] double read_mbps(std::uint64_t bytes, double seconds);

using ModelOriginPtr = std::shared_ptr<const ModelOrigin>;

// The configured origin opened into its implementation.
[[nodiscard]] ModelOriginPtr open_model_origin(const SharedOrigin& origin);
// The same for a node that may have none.
[[nodiscard]] ModelOriginPtr open_model_origin(const std::optional<SharedOrigin>& origin);
// The origin a caller names by its mount point or, without one, its export;
// none without either.
[[nodiscard]] ModelOriginPtr open_model_origin(const std::optional<std::filesystem::path>& mounted,
                                               const std::optional<NfsOrigin>& nfs_export);
// The mount point of a configured mounted origin; none without an origin or
// for an export.
[[nodiscard]] std::optional<std::filesystem::path> shared_origin_mounted_path(const std::optional<SharedOrigin>& origin);

}  // namespace tlvn::cache
