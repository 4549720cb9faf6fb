#pragma once
// The states of a handover record and the transitions allowed between them.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tlvn::handover {

enum class HandoverState : std::uint8_t {
  Prepared,
  Claimed,
  ReplacementReady,
  DrainAuthorized,
  Draining,
  Committing,
  Complete,
  AbortRequested,
  OldResumed,
  AbortFinalized,
  Aborted,
};

// The wire name, e.g. "replacement_ready".
[[nodiscard]] std::string_view handover_state_name(HandoverState s);
[[nodiscard]] std::optional<HandoverState> parse_handover_state(std::string_view name);
[[nodiscard]] bool handover_transition_allowed(HandoverState from, HandoverState to);

}  // namespace tlvn::handover
