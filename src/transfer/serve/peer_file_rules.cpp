/*
 * Decides which bytes of a file a peer gets, whether its response may join or open a session, and
 * when its next chunk may go. The session list and the pacing time live in the shared
 * PeerServeContext, each under its own mutex. acquire_peer_session raises a session's count and
 * returns a guard, whose release lowers it again.
 */
#include "transfer/serve/peer_file_rules.hpp"

#include <algorithm>
#include <charconv>

namespace tlvn::transfer {

namespace {

// An unsigned decimal number with an optional "+" in front, nothing else.
std::optional<std::uint64_t> parse_range_number(std::string_view text) {
  // One plus sign is dropped by hand because from_chars accepts none; "++5" and "-5" are still
  // refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Leaves out count, which is the session's state and not part of its key.
bool same_session(const PeerServeSession& a, const PeerServeSession& b) {
  return a.dest_node_id == b.dest_node_id && a.kind == b.kind && a.hf_repo == b.hf_repo && a.revision == b.revision;
}

}  // namespace

std::expected<ByteRange, gateway::GatewayError> parse_byte_range(std::optional<std::string_view> header,
                                                                 std::uint64_t size) {
  // No header means the whole file, and this is the one way an empty file is accepted.
  if (!header) return ByteRange{0, size, false};
  const auto refuse = std::unexpected(gateway::GatewayError::invalid_byte_range(size));
  const std::string_view value = *header;
  for (const char c : value) {
    if (c < 0x21 || c > 0x7e) return refuse;
  }
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return refuse;
  const std::string_view ranges_text = value.substr(kUnit.size());
  if (ranges_text.find(',') != std::string_view::npos) return refuse;
  const auto dash = ranges_text.find('-');
  if (dash == std::string_view::npos) return refuse;
  const std::string_view first_text = ranges_text.substr(0, dash);
  const std::string_view last_text = ranges_text.substr(dash + 1);
  // Guards the subtraction, which would wrap to a huge value for an empty file.
  const std::uint64_t last = size == 0 ? 0 : size - 1;

  std::uint64_t start = 0;
  std::uint64_t end = last;
  if (first_text.empty()) {
    const auto suffix = parse_range_number(last_text);
    if (!suffix || *suffix == 0) return refuse;
    // A suffix counts from the end: for 1000 bytes, "bytes=-200" starts at 800, and "bytes=-5000"
    // is cut to the size and starts at 0.
    start = size - std::min(*suffix, size);
  } else {
    const auto first = parse_range_number(first_text);
    if (!first) return refuse;
    start = *first;
    if (!last_text.empty()) {
      const auto given = parse_range_number(last_text);
      if (!given) return refuse;
      // An end beyond the file is cut to its last byte: "bytes=900-5000" of 1000 bytes gives start
      // 900 and length 100.
      end = std::min(*given, last);
    }
  }
  // Refuses a start past the end, a reversed range such as "bytes=5-2", and any range of an empty
  // file.
  if (start >= size || end < start) return refuse;
  return ByteRange{start, end - start + 1, true};
}

void PeerSessionGuard::release() {
  if (!context_) return;
  // Emptying the member first makes a second release do nothing. The local pointer is declared
  // before the lock, so the context and its mutex outlive the unlock.
  auto context = std::move(context_);
  context_.reset();
  std::lock_guard lock(context->sessions_mutex);
  auto& list = context->sessions;
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return same_session(s, key_); });
  if (it == list.end()) return;
  if (it->count <= 1) {
    list.erase(it);
  } else {
    --it->count;
  }
}

std::expected<PeerSessionGuard, gateway::GatewayError> acquire_peer_session(
    const std::shared_ptr<PeerServeContext>& context, const TransferGrant& grant, std::uint32_t max_sessions) {
  PeerServeSession key{grant.dest_node_id, grant.kind, grant.hf_repo, grant.revision, 0};
  // Held across the search and the insertion, so two responses cannot both take the last free
  // place or open the same session twice.
  std::lock_guard lock(context->sessions_mutex);
  auto& list = context->sessions;
  const auto it = std::find_if(list.begin(), list.end(), [&](const auto& s) { return same_session(s, key); });
  if (it != list.end()) {
    ++it->count;
  } else {
    // The limit applies only to new sessions: at the limit, a further response of a running
    // session still joins it. A limit of 0 works as 1.
    if (list.size() >= std::max<std::uint32_t>(max_sessions, 1)) {
      return std::unexpected(gateway::GatewayError::peer_session_busy());
    }
    auto entry = key;
    entry.count = 1;
    list.push_back(std::move(entry));
  }
  return PeerSessionGuard(context, std::move(key));
}

std::chrono::nanoseconds reserve_pacing_slot(PeerServeContext& context, std::uint64_t bytes, double bytes_per_second) {
  return reserve_pacing_slot(PacingTimeline{*context.clock, context.pacing_mutex, context.pacing_next}, bytes,
                             bytes_per_second);
}

boost::asio::awaitable<void> pace_peer_chunk(std::shared_ptr<PeerServeContext> context, std::uint64_t bytes,
                                             std::uint32_t aggregate_mibps) {
  // The timeline uses the context's own mutex and next time, so all responses share one pace. The
  // by-value context pointer keeps them alive until the wait ends.
  auto pace = pace_on_timeline(PacingTimeline{*context->clock, context->pacing_mutex, context->pacing_next},
                               *context->traffic_gate, bytes, aggregate_mibps);
  co_await std::move(pace);
}

}  // namespace tlvn::transfer
