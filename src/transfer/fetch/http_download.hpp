#pragma once
// One HTTP stream of a planned file from a peer or an upstream URL into the
// plan's staging directory: resumes a partial file with a Range request,
// starts over when the source ignores it, retries within an allowance (at
// most five retries without progress, none after 300 s without progress), and
// hashes the file while writing when the stream starts at byte 0.
//
// Transfers run on libcurl inside the blocking pool, one easy handle per
// request, sharing the plan's connection cache; the coroutine that waits for
// one can be abandoned (the transfer then stops at its next progress call).
//
// A ranged download's part is copied here too (`copy_part`): one request per
// attempt for the rest of its range, written at its offset, its done counter
// raised after each write.
//
// Sidecar of a ranged download, beside the partial file, written to its
// ".tmp" sibling and renamed over it (compact JSON, keys in this order):
//   DEST_DIR/.NAME.tlvn-parts  {"size":N,"parts":[{"start":S,"end":E,"done":D},...]}
// N: the planned size; one entry per part in file order, [S, E) its range and
// D the bytes of it written from S. Read back, the object may also be the
// array [N, [[S, E, D], ...]] and may carry other keys; a repeated key,
// trailing text, another size, no parts or D > E - S make it invalid.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "transfer_rules/bandwidth_limiter.hpp"
#include "transfer/fetch/fetch_errors.hpp"
#include "transfer/fetch/transfer_progress.hpp"

namespace tlvn::transfer {

// The plan's HTTP client: user agent "tolvane-worker", connect time-out 10 s,
// 30 s allowed between two reads, TCP keep-alive probes after 30 s of silence,
// idle connections closed after 90 s, at most 16 kept; proxies from the
// environment. Authorization is never sent to another host after a redirect.
class CurlMulti;

class PeerHttpClient {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<PeerHttpClient>, std::string> create();
  PeerHttpClient(const PeerHttpClient&) = delete;
  PeerHttpClient& operator=(const PeerHttpClient&) = delete;

  // The multi handle every request of the plan runs on, with its connection
  // cache, on a thread of its own.
  [[nodiscard]] const std::shared_ptr<CurlMulti>& multi() const { return multi_; }
  // The time allowed between two reads; tests shorten it.
  std::chrono::milliseconds read_timeout{30'000};

 private:
  PeerHttpClient() = default;
  std::shared_ptr<CurlMulti> multi_;
};

struct DownloadRequest {
  std::optional<std::string> authorization;  // the whole header value ("Bearer ...")
  std::shared_ptr<PeerHttpClient> client;
  std::string url;
  std::filesystem::path destination;
  std::uint64_t size = 0;
  std::shared_ptr<BandwidthLimiter> limiter;
  // The stage operation's transfer connections; none outside an operation.
  std::shared_ptr<staging::ConnectionLimit> connections;
  std::shared_ptr<TransferProgress> progress;
  ClockPtr clock = real_clock();  // waits between retries
  // Set when the caller gives up: a running transfer stops.
  std::shared_ptr<std::atomic<bool>> abandon = std::make_shared<std::atomic<bool>>(false);
};

// A SHA-256 of the whole file (lower-case hex) when the stream started at 0.
using DownloadResult = std::expected<std::optional<std::string>, ChunkedDownloadError>;

[[nodiscard]] boost::asio::awaitable<DownloadResult> download_single_stream(DownloadRequest request);

// Retries of one download: at most five without progress, none once 300 s
// have passed since the last progress.
class RetryBudget {
 public:
  explicit RetryBudget(ClockPtr clock);
  bool reset();
  [[nodiscard]] bool try_again();
  // A restart from byte 0 is a retry that progress never gives back: bytes
  // written after it do not restore the allowance for the next restart, so
  // a source that never delivers the whole file cannot keep the download
  // going. At most five restarts per download.
  [[nodiscard]] bool try_restart();
  [[nodiscard]] std::uint32_t attempts() const { return attempts_; }

 private:
  ClockPtr clock_;
  std::chrono::steady_clock::time_point last_reset_;
  std::uint32_t attempts_ = 0;
  std::uint32_t restarts_ = 0;
};

// d spread over [d - d/4, d + d/4].
[[nodiscard]] std::chrono::milliseconds jittered_delay(std::chrono::milliseconds d);
// 200, 400, then 800 ms (jittered) for the third and later retries.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const RetryBudget& budget);

// The wait a 429 asks for: Retry-After seconds up to 5, else 100 ms.
[[nodiscard]] std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after);

// A part of a ranged download: bytes [start, end).
struct PartRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  [[nodiscard]] std::uint64_t length() const { return end > start ? end - start : 0; }
  bool operator==(const PartRange&) const = default;
};
// Per part, the bytes of it written from its start; only ever raised while
// a download runs, by that part alone.
using PartCounters = std::vector<std::atomic<std::uint64_t>>;

// Copies one part from the source into the preallocated destination,
// retrying within one allowance for every cause (Retry-After honoured up to
// 5 s, back-off otherwise); `stop` ends it. Surplus bytes beyond the range are
// dropped. RangeIgnored when the source answers 416 or a 2xx but 206.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ChunkedDownloadError>> copy_part(
    DownloadRequest source, std::shared_ptr<std::atomic<bool>> stop, PartRange range, std::size_t index,
    std::shared_ptr<PartCounters> counters);

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
};
struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
};
// The sidecar of DEST_DIR/NAME is DEST_DIR/"." NAME kChunkSidecarSuffix, written
// through its sibling of that name and kChunkSidecarTempSuffix.
inline constexpr std::string_view kChunkSidecarSuffix = ".tlvn-parts";
inline constexpr std::string_view kChunkSidecarTempSuffix = ".tmp";
[[nodiscard]] std::filesystem::path chunk_sidecar_path(const std::filesystem::path& destination);
// Only a sidecar that parses and fits `size` counts.
[[nodiscard]] std::optional<SidecarState> load_chunk_sidecar(const std::filesystem::path& destination,
                                                             std::uint64_t size);
// Makes the bytes written to `destination` durable (a missing file has none);
// the errno on failure.
using PartialFileFlush = std::function<std::expected<void, int>(const std::filesystem::path& destination)>;
[[nodiscard]] std::expected<void, int> flush_partial_file(const std::filesystem::path& destination);
// The counters are read first, then the destination's data is flushed, and
// only then is the sidecar written: after a power loss a resume must not skip
// a range whose bytes never reached the disk. A failed flush leaves the
// previous sidecar as it was and comes back as "flush partial file: {}"; a
// failed write of the sidecar itself leaves the previous one too and comes
// back as "write resume state: {}". The new sidecar and its name are synced.
std::expected<void, std::string> save_chunk_sidecar(const std::filesystem::path& destination, std::uint64_t size,
                                                    const std::vector<PartRange>& ranges,
                                                    const PartCounters& counters,
                                                    const PartialFileFlush& flush = flush_partial_file);
void remove_chunk_sidecar(const std::filesystem::path& destination);
// The sidecar and the partial file go; "reset partial file: {}" on failure.
[[nodiscard]] std::expected<void, ChunkedDownloadError> reset_partial_download(
    const std::filesystem::path& destination);
// The length of a regular file (links not followed); 0 otherwise.
[[nodiscard]] std::uint64_t existing_file_length(const std::filesystem::path& path);

// The scheme of a URL as written (letter case kept), or none when the URL
// does not parse.
[[nodiscard]] std::optional<std::string> url_scheme(const std::string& url);

// Scheme, host, port and path of a URL: a query or user-info can carry a
// credential and is never logged.
[[nodiscard]] std::string loggable_url(const std::string& url);

}  // namespace tlvn::transfer
