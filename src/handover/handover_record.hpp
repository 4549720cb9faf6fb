#pragma once
// The handover record that the old process and its replacement share through
// "worker-handover.json" in the runtime directory.
//
// Format: one compact JSON object, keys written in this order:
//   generation              32 lower-case hex (16 random bytes), never changed
//   token                   64 lower-case hex (32 random bytes); "" once the
//                           handover is complete, abort_finalized or aborted
//   expectedArtifactSha256  SHA-256 of the new executable, 64 lower-case hex
//   oldPid, oldStartTicks   the old process (u32) and its start time in clock
//                           ticks since boot (u64, field 22 of /proc/<pid>/stat)
//   replacementPid, replacementStartTicks   u32 / u64, null until the
//                           replacement first writes the record
//   gatewayPort, oldGatewayPort   data-gateway ports (u16) of the replacement
//                           and of the old process
//   activeStreams           u64, open streams on the old gateway while draining
//   systemdBarrierFailures  u64, unacknowledged MainPID transfers (missing = 0)
//   createdAtMs, expiresAtMs  i64 ms since 1970; expiry = creation + 10 min,
//                           0 once the token is emptied
//   state                   a HandoverState name
// Reading: every key is required except replacementPid/replacementStartTicks
// (missing or null = absent) and systemdBarrierFailures; unknown keys are
// ignored; a repeated key or an unknown state is a parse error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "handover/handover_error.hpp"
#include "handover/handover_state.hpp"

namespace tlvn::handover {

struct HandoverRecord {
  std::string generation;
  std::string token;
  std::string expected_artifact_sha256;
  std::uint32_t old_pid = 0;
  std::uint64_t old_start_ticks = 0;
  std::optional<std::uint32_t> replacement_pid;
  std::optional<std::uint64_t> replacement_start_ticks;
  std::uint16_t gateway_port = 0;
  std::uint16_t old_gateway_port = 0;
  std::uint64_t active_streams = 0;
  std::uint64_t systemd_barrier_failures = 0;
  std::int64_t created_at_ms = 0;
  std::int64_t expires_at_ms = 0;
  HandoverState state = HandoverState::Prepared;

  // Moves to `to` when the transition table allows it; otherwise the State
  // error "handover state {from} cannot transition to {to}" and no change.
  [[nodiscard]] HandoverResult<void> transition(HandoverState to);

  bool operator==(const HandoverRecord&) const = default;
};

// Compact JSON in the key order above.
[[nodiscard]] std::string encode_handover_record(const HandoverRecord& record);
// The parser's message on failure.
[[nodiscard]] std::expected<HandoverRecord, std::string> decode_handover_record(std::string_view text);

}  // namespace tlvn::handover
