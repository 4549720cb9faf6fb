#pragma once
// The shared origin on an NFS export, reached through user-space sessions of
// its own (one per call, closed on every way out). Publication is
// nfs_publish.hpp's; removal nfs_origin_removal.hpp's; the whole copy of a
// repository nfs_whole_fetch.hpp's and the fetch of one file
// nfs_file_fetch.hpp's.
//
// The read-speed sample is the largest non-empty regular file in the "blobs"
// of the hub's "models--" directories (the first of equal sizes,
// repositories in byte order of their names), read from its start for
// min(size, 8 MiB) bytes in READs of the session's read size.
#include "cache/origin/model_origin.hpp"

namespace tlvn::cache {

class NfsModelOrigin final : public ModelOrigin {
 public:
  explicit NfsModelOrigin(NfsOrigin origin) : origin_(std::move(origin)) {}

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
  NfsOrigin origin_;
};

}  // namespace tlvn::cache
