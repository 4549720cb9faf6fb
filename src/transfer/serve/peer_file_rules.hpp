#pragma once
// The decisions of the peer file route that need no I/O: the byte range,
// the session list and the pacing reservation.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "gateway/relay/gateway_error.hpp"
#include "transfer_rules/pacing.hpp"
#include "transfer/serve/peer_serve_context.hpp"
#include "transfer_rules/transfer_grant.hpp"

namespace tlvn::transfer {

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool ranged = false;  // a "range" header asked for it
  bool operator==(const ByteRange&) const = default;
};

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a file
// of `size` bytes; anything else is InvalidByteRange carrying the size.
[[nodiscard]] std::expected<ByteRange, gateway::GatewayError> parse_byte_range(std::optional<std::string_view> header,
                                                                               std::uint64_t size);

// One response's place in its session; leaving lowers the session's count
// and drops the session with its last response.
class PeerSessionGuard {
 public:
  PeerSessionGuard() = default;
  PeerSessionGuard(std::shared_ptr<PeerServeContext> context, PeerServeSession key)
      : context_(std::move(context)), key_(std::move(key)) {}
  PeerSessionGuard(PeerSessionGuard&& other) noexcept = default;
  PeerSessionGuard& operator=(PeerSessionGuard&& other) noexcept {
    if (this != &other) {
      release();
      context_ = std::move(other.context_);
      key_ = std::move(other.key_);
    }
    return *this;
  }
  PeerSessionGuard(const PeerSessionGuard&) = delete;
  PeerSessionGuard& operator=(const PeerSessionGuard&) = delete;
  ~PeerSessionGuard() { release(); }
  void release();

 private:
  std::shared_ptr<PeerServeContext> context_;
  PeerServeSession key_;
};

// Joins the grant's session, or opens one while fewer than max(max_sessions, 1)
// run; PeerSessionBusy otherwise.
[[nodiscard]] std::expected<PeerSessionGuard, gateway::GatewayError> acquire_peer_session(
    const std::shared_ptr<PeerServeContext>& context, const TransferGrant& grant, std::uint32_t max_sessions);

// Reserves the chunk's slot on the listener's pacing clock.
[[nodiscard]] std::chrono::nanoseconds reserve_pacing_slot(PeerServeContext& context, std::uint64_t bytes,
                                                           double bytes_per_second);

// Waits at the traffic gate, then for the chunk's slot at the smaller of
// `aggregate_mibps` MiB/s (0: none) and the node's traffic cap.
[[nodiscard]] boost::asio::awaitable<void> pace_peer_chunk(std::shared_ptr<PeerServeContext> context,
                                                           std::uint64_t bytes, std::uint32_t aggregate_mibps);

}  // namespace tlvn::transfer
