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
// Sidecar of a ranged download (read here only to recognise one):
//   DEST_DIR/.NAME.tlvn-parts  {"size":N,"parts":[{"start":S,"end":E,"done":D},...]}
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
#include <vector>

#include "link/link_clock.hpp"
#include "staging/bandwidth_limiter.hpp"
#include "staging/peer/fetch_errors.hpp"
#include "staging/peer/transfer_progress.hpp"

namespace tlvn::staging {

// The plan's HTTP client: user agent "tolvane-worker", connect time-out 10 s,
// 30 s allowed between two reads, TCP keep-alive probes after 30 s of silence,
// idle connections closed after 90 s, at most 16 kept; proxies from the
// environment. Authorization is never sent to another host after a redirect.
class PeerHttpClient {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<PeerHttpClient>, std::string> create();
  ~PeerHttpClient();
  PeerHttpClient(const PeerHttpClient&) = delete;
  PeerHttpClient& operator=(const PeerHttpClient&) = delete;

  // The share handle (CURLSH*) every request of the plan uses.
  [[nodiscard]] void* share() const { return share_; }
  // The time allowed between two reads; tests shorten it.
  std::chrono::milliseconds read_timeout{30'000};

 private:
  PeerHttpClient() = default;
  void* share_ = nullptr;
  struct Locks;
  std::unique_ptr<Locks> locks_;
};

struct DownloadRequest {
  std::optional<std::string> authorization;  // the whole header value ("Bearer ...")
  std::shared_ptr<PeerHttpClient> client;
  std::string url;
  std::filesystem::path destination;
  std::uint64_t size = 0;
  std::shared_ptr<BandwidthLimiter> limiter;
  std::shared_ptr<TransferProgress> progress;
  link::LinkClockPtr clock = link::system_link_clock();  // waits between retries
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
  explicit RetryBudget(link::LinkClockPtr clock);
  bool reset();
  [[nodiscard]] bool try_again();
  [[nodiscard]] std::uint32_t attempts() const { return attempts_; }

 private:
  link::LinkClockPtr clock_;
  std::chrono::steady_clock::time_point last_reset_;
  std::uint32_t attempts_ = 0;
};

// d spread over [d - d/4, d + d/4].
[[nodiscard]] std::chrono::milliseconds jittered_delay(std::chrono::milliseconds d);
// 200, 400, then 800 ms (jittered) for the third and later retries.
[[nodiscard]] std::chrono::milliseconds backoff_delay(const RetryBudget& budget);

// The wait a 429 asks for: Retry-After seconds up to 5, else 100 ms.
[[nodiscard]] std::chrono::milliseconds throttle_wait(const std::optional<std::string>& retry_after);

struct PartState {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;
};
struct SidecarState {
  std::uint64_t size = 0;
  std::vector<PartState> parts;
};
[[nodiscard]] std::filesystem::path chunk_sidecar_path(const std::filesystem::path& destination);
// Only a sidecar that parses and fits `size` counts.
[[nodiscard]] std::optional<SidecarState> load_chunk_sidecar(const std::filesystem::path& destination,
                                                             std::uint64_t size);
void remove_chunk_sidecar(const std::filesystem::path& destination);
// The sidecar and the partial file go; "reset partial file: {}" on failure.
[[nodiscard]] std::expected<void, ChunkedDownloadError> reset_partial_download(
    const std::filesystem::path& destination);
// The length of a regular file (links not followed); 0 otherwise.
[[nodiscard]] std::uint64_t existing_file_length(const std::filesystem::path& path);

}  // namespace tlvn::staging
