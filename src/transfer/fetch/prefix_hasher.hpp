#pragma once
// The SHA-256 of a ranged download's file, computed while its parts arrive:
// the hasher reads from the start of the file up to the first byte no part
// has written yet, in steps on the blocking pool, and waits (polling) while
// it has caught up. Once the download has finished it reads only what came
// after its last step, so the caller's verification need not read the file
// again. A failed read only costs the digest; the stage operation's
// cancellation is the one failure it reports.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/http_download.hpp"
#include "transfer/fetch/transfer_progress.hpp"
#include "util/digest.hpp"

namespace tlvn::transfer {

inline constexpr std::size_t kPrefixHashBufferBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kPrefixHashPoll{150};

// Shared with the download: `hashed` written by the hasher alone, the two
// flags by the download alone.
struct PrefixHashCells {
  std::atomic<std::uint64_t> hashed{0};
  std::atomic<bool> download_finished{false};
  std::atomic<bool> abandon{false};
};

// The digest (lower-case hex), none, or Cancelled.
using PrefixHashResult = std::expected<std::optional<std::string>, ChunkedDownloadError>;

// Blocking: feeds `count` bytes of `path` from `offset` to `state`, one
// buffer of 8 MiB at a time. None when the file cannot be opened or read
// whole, or when `abandon` is set or the operation cancelled between buffers.
[[nodiscard]] std::optional<util::Sha256> hash_prefix_step(const std::filesystem::path& path, std::uint64_t offset,
                                                           std::uint64_t count, util::Sha256 state,
                                                           const std::atomic<bool>& abandon,
                                                           const TransferProgress* progress);

class PrefixHasher {
 public:
  PrefixHasher(std::filesystem::path path, std::uint64_t size, std::vector<PartRange> ranges,
               std::shared_ptr<PartCounters> counters, std::shared_ptr<TransferProgress> progress,
               std::shared_ptr<PrefixHashCells> cells, ClockPtr clock)
      : path_(std::move(path)),
        size_(size),
        ranges_(std::move(ranges)),
        counters_(std::move(counters)),
        progress_(std::move(progress)),
        cells_(std::move(cells)),
        clock_(std::move(clock)) {}

  // Where the written prefix ends: the parts in file order, up to the first
  // one not complete (its done bytes included).
  [[nodiscard]] std::uint64_t prefix_end() const;

  // Runs until the file is hashed whole (the digest), the download finished
  // without that being possible or a step failed (none), or the operation was
  // cancelled (Cancelled). Setting `abandon` stops it at its next buffer or poll.
  [[nodiscard]] static boost::asio::awaitable<PrefixHashResult> run(PrefixHasher hasher);

 private:
  std::filesystem::path path_;
  std::uint64_t size_;
  std::vector<PartRange> ranges_;
  std::shared_ptr<PartCounters> counters_;
  std::shared_ptr<TransferProgress> progress_;
  std::shared_ptr<PrefixHashCells> cells_;
  ClockPtr clock_;
};

}  // namespace tlvn::transfer
