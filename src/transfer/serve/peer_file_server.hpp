#pragma once
// The peer file route of the model-transfer listener: other workers fetch
// files of this node's primary cache with a transfer grant,
//   GET /files/models/models--ORG--NAME/<path in the snapshot>
//   authorization: Bearer <grant>      range: bytes=a-b | a- | -n (optional)
// answered 200/206 with "accept-ranges", "content-length" and, for a range,
// "content-range", the body paced in chunks of at most 1 MiB. Refusals are
// GatewayError answers; nothing is logged per request.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "gateway/relay/gateway_error.hpp"
#include "transfer/serve/peer_file_rules.hpp"
#include "transfer/serve/peer_serve_context.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::transfer {

// Called by the file route once it judged the repository folder `repo` and
// before it opens the file asked for; tests swap files there.
inline void (*g_after_peer_repo_judged)(const std::string& repo) = nullptr;

inline constexpr std::string_view kModelTransferProbePath = "/__tlvn_model_transfer_probe__";
inline constexpr std::uint64_t kPeerChunkBytes = 1048576;
inline constexpr std::uint64_t kPeerReadyBytes = 8 * kPeerChunkBytes;

struct PeerFileRequest {
  std::string method;  // as sent: "GET", "HEAD", ...
  std::string target;  // path and query
  std::optional<std::string> authorization;
  std::optional<std::string> range;
};

// The reachability probe's empty 204.
struct PeerProbeAnswer {};

// What the file's descriptor showed once it was open for the body: a file
// rewritten in place since shows another size or another time.
struct PeerFileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const PeerFileStamp&) const = default;
};

// An accepted file request: the head to send and the open file behind the body.
struct PeerFileBody {
  unsigned status = 200;  // 206 for a range
  std::uint64_t file_size = 0;
  ByteRange range;
  std::shared_ptr<util::UniqueFd> file;
  PeerFileStamp opened_as;  // the file as its length was stated
  std::uint32_t aggregate_mibps = 0;  // the pacing rate when the request was accepted
  PeerSessionGuard session;
};

using PeerFileAnswer = std::variant<gateway::GatewayError, PeerProbeAnswer, PeerFileBody>;

[[nodiscard]] boost::asio::awaitable<PeerFileAnswer> serve_peer_files(PeerFileRequest request,
                                                                      std::shared_ptr<PeerServeContext> context);

// Whether the request carries a grant this node accepts for a file request
// (its path, the manifest and the file aside): from then on its caller is at
// work. No I/O.
[[nodiscard]] bool peer_grant_accepted(const PeerFileRequest& request, const PeerServeContext& context);

// Reads the next stretch of the body (at most 8 MiB, several chunks: one
// trip to the pool for blocking work serves them all, and a stretch already
// in the page cache takes none) at `offset` into the page cache, from where
// its chunks are sent: the bytes there, 0 when the file ended early, an
// error text when the read failed.
[[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, std::string>> ready_peer_bytes(
    std::shared_ptr<util::UniqueFd> file, std::uint64_t offset, std::uint64_t remaining);

// Before a chunk of a readied stretch leaves: its pages (`count` bytes at
// `offset`) may have left the page cache while it waited for its pacing slot
// or at the inference gate, and the send would then read the disk on the
// loop's thread, stalling every connection there. Where the page cache
// tells that some are gone, the rest of the stretch (`ready` bytes from
// `offset`) is read in again on the blocking pool; an error text when that
// read failed.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> keep_peer_bytes_cached(
    std::shared_ptr<util::UniqueFd> file, std::uint64_t offset, std::uint64_t count, std::uint64_t ready);

// Whether the file is still as it was when its body's length was stated,
// asked of its descriptor (one fstat) before each chunk leaves: a file
// rewritten in place meanwhile would go out as a mix of old and new bytes
// under the old length, so its body ends short instead, and the caller
// sees it cut. A change after the look may still go out whole (the
// route's note says why): the fetcher's digest is what proves a body.
[[nodiscard]] bool peer_file_unchanged(const util::UniqueFd& file, const PeerFileStamp& opened_as);

// How many reads into the page cache the route has made on the blocking pool
// since the process started (tests tell by it whether bytes whose pages had
// gone were read in off the loop before they were sent).
[[nodiscard]] std::uint64_t peer_pool_read_ins();

}  // namespace tlvn::transfer
