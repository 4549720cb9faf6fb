#pragma once
// The shared origin at a mounted path: read, probed, published into and
// removed from on the local filesystem, blocking work off the I/O threads.
//
// Publication copies into a staging directory of this node's own in the
// origin's hub (other nodes may seed the same revision at once) and renames
// it into place (repo_copy.hpp); the ownership marker is written beside it
// afterwards. The bytes the copy needs stay reserved on the origin's disk
// until it and its marker are done. Each publication and removal first
// sweeps what writers that are gone left in the hub (origin_sweep.hpp).
// What a staging reads of it (a whole repository, one file) goes through
// repo_copy.hpp and mounted_fetch.hpp.
//
//   HOST/hub/REPO            the published repository
//   HOST/hub/REPO.tlvn.lock  the ownership record
#include <filesystem>
#include <optional>

#include "cache/origin/model_origin.hpp"

namespace tlvn::cache {

// Called by a whole-repository copy once it judged the origin's folder
// `source` and before it reads anything of it; tests swap folders there.
inline void (*g_after_origin_copy_judged)(const std::filesystem::path& source) = nullptr;

class MountedOrigin final : public ModelOrigin {
 public:
  // `sightings`: what the node saw of the hub's entries, to judge which
  // were left by writers that are gone (origin_sweep.hpp).
  explicit MountedOrigin(PathOrigin origin, OriginSightingsPtr sightings = OriginSightings::process())
      : origin_(std::move(origin)), sightings_(std::move(sightings)) {}

  [[nodiscard]] std::string label() const override;
  [[nodiscard]] bool reported_read_only() const override;
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> resolve(ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<OriginRepoView, std::string>> read_repo(
      std::string repo_id, ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<OriginInventoryRow>, std::string>> scan_inventory(
      std::size_t limit, ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<OriginStorageProbe> probe_storage(ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<bool> writable(ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> available_bytes(
      ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::uint64_t> resumable_bytes(std::string repo_id,
                                                                      std::filesystem::path repo_dir,
                                                                      std::string revision) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, OriginFailure>> copy_repo(OriginRepoCopy request,
                                                                                     ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, OriginFailure>> fetch_file(OriginFileFetch request,
                                                                                      ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, nfs::OriginTransferError>> publish(
      OriginPublishRequest request, ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<void> sweep_stale(std::string repo_dir_name, ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, nfs::OriginTransferError>> remove_repo(
      std::string repo_id, ClockPtr clock) const override;
  [[nodiscard]] boost::asio::awaitable<std::optional<double>> sample_read_mbps(ClockPtr clock) const override;

 private:
  [[nodiscard]] StaleJudge judge(ClockPtr clock) const;

  PathOrigin origin_;
  OriginSightingsPtr sightings_;
};

// The largest non-empty regular file (links not followed) in the blobs of the
// "models--" folders of a path origin's hub, each repository opened as
// open_repo_dir opens it; the first of equal sizes wins.
[[nodiscard]] std::optional<std::filesystem::path> origin_sample_blob(const std::filesystem::path& origin);
// MB (10^6 bytes) per second of reading up to 8 MiB of the file (a blob
// REPO/blobs/NAME, opened below its repository without following a link),
// two decimals; none when it cannot be read or is empty.
[[nodiscard]] std::optional<double> timed_sample_read_mbps(const std::filesystem::path& file);

}  // namespace tlvn::cache
