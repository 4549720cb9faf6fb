#pragma once
// One planned file from one HTTP source (a peer's file route or an upstream
// URL), split into byte ranges fetched in parallel over the stage operation's
// transfer connections when it is large enough and connections are free;
// otherwise one stream. A sidecar beside the partial file records each part's
// progress every 2 s, so a later call resumes an unfinished download; the
// file's SHA-256 is computed while the parts arrive. A source that does not
// honour byte ranges is fetched again as one stream.
//
//   DownloadRequest r{...};   // r.connections: the operation's limit, if any
//   auto got = co_await download_ranged_parts(r);   // digest, none, or the error
//
// Cancelling the calling coroutine (Asio cancellation) aborts the requests,
// stops the hasher and gives the connections back; the partial file and the
// sidecar stay for the next call.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stage_operation/stage_operation.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/http_download.hpp"

namespace tlvn::transfer {

struct ChunkPlanConfig {
  std::uint64_t min_parallel_size = 64ull << 20;  // smaller files are never split
  std::uint64_t min_part_size = 16ull << 20;
  std::uint64_t target_part_size = 64ull << 20;
  std::uint64_t resume_rewind = 8ull << 20;  // given back by an incomplete part on resume
};
inline constexpr std::uint32_t kMaxDownloadParts = 4096;

// 1 (one stream) to 4096 parts for `size` bytes over `connections`.
[[nodiscard]] std::uint32_t plan_part_count(std::uint64_t size, std::uint64_t connections,
                                            const ChunkPlanConfig& config = {});
// Ranges tiling [0, size) in file order; the first size % parts are one byte longer.
[[nodiscard]] std::vector<PartRange> plan_part_ranges(std::uint64_t size, std::uint32_t parts);

// Connections taken from an operation's limit, given back when dropped.
class ConnectionPermit {
 public:
  ConnectionPermit(std::shared_ptr<staging::ConnectionLimit> pool, std::uint64_t count)
      : pool_(std::move(pool)), count_(count) {}
  ConnectionPermit(ConnectionPermit&& other) noexcept : pool_(std::move(other.pool_)), count_(other.count_) {}
  ConnectionPermit& operator=(ConnectionPermit&&) = delete;
  ConnectionPermit(const ConnectionPermit&) = delete;
  ConnectionPermit& operator=(const ConnectionPermit&) = delete;
  ~ConnectionPermit() {
    if (pool_) pool_->give_back(count_);
  }
  [[nodiscard]] std::uint64_t count() const { return count_; }

 private:
  std::shared_ptr<staging::ConnectionLimit> pool_;
  std::uint64_t count_;
};

struct TransferConnections {
  std::vector<ConnectionPermit> permits;
  std::uint64_t count = 1;
};

// Without a pool: one connection, no permit. Otherwise one connection,
// waited for as long as it takes, then all the others the plan wants for
// `size` at once when that many are free, else none more.
[[nodiscard]] boost::asio::awaitable<TransferConnections> acquire_transfer_connections(
    std::shared_ptr<staging::ConnectionLimit> pool, std::uint64_t size);

// Where a ranged download starts: the bytes resumed, and whether it started
// over (its sidecar with no part done is then already on the disk).
struct RangedStart {
  std::uint64_t resumed = 0;
  bool fresh = false;
};

// The destination of a ranged download: resumed from a sidecar of this plan
// beside a file of the planned size (the counters filled), or started over.
// A fresh file of the full length is made only after a sidecar with no part
// done is on the disk, so a full-length file never stands without its
// sidecar. Blocking: it waits for the disk.
[[nodiscard]] std::expected<RangedStart, ChunkedDownloadError> prepare_ranged_destination(
    const std::filesystem::path& destination, std::uint64_t size, const std::vector<PartRange>& ranges,
    PartCounters& counters, const ChunkPlanConfig& config = {});

[[nodiscard]] boost::asio::awaitable<DownloadResult> download_ranged_parts(DownloadRequest request);

// The download as one fetch attempt: a failure while the operation is
// cancelled (or the plan gave up) is the cancellation, any other the transfer
// failure with the download's text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, PeerFetchError>>
fetch_file_chunked_or_single(DownloadRequest request);

}  // namespace tlvn::transfer
