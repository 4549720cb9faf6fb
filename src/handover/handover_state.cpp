/*
 * Holds the wire names of the handover states and the table of steps between them. Names are
 * looked up in one array in both directions, so what is written can be read back. The longest path
 * to Complete runs from Prepared through Claimed, ReplacementReady, DrainAuthorized, Draining and
 * Committing; an abort runs through AbortRequested, OldResumed and AbortFinalized to Aborted.
 */
#include "handover/handover_state.hpp"

#include <array>
#include <utility>

namespace tlvn::handover {
namespace {

using enum HandoverState;

// A state without an entry here would be written as "unknown", which parsing then refuses.
constexpr std::array<std::pair<HandoverState, std::string_view>, 11> kNames{{
    {Prepared, "prepared"},
    {Claimed, "claimed"},
    {ReplacementReady, "replacement_ready"},
    {DrainAuthorized, "drain_authorized"},
    {Draining, "draining"},
    {Committing, "committing"},
    {Complete, "complete"},
    {AbortRequested, "abort_requested"},
    {OldResumed, "old_resumed"},
    {AbortFinalized, "abort_finalized"},
    {Aborted, "aborted"},
}};

}  // namespace

std::string_view handover_state_name(HandoverState s) {
  for (const auto& [state, name] : kNames) {
    if (state == s) return name;
  }
  return "unknown";
}

std::optional<HandoverState> parse_handover_state(std::string_view name) {
  for (const auto& [state, n] : kNames) {
    if (n == name) return state;
  }
  return std::nullopt;
}

// A state that lists itself, such as Draining, may be written again, for example with a new stream
// count. From Committing no abort is possible any more.
bool handover_transition_allowed(HandoverState from, HandoverState to) {
  switch (from) {
    case Prepared:
      return to == Claimed;
    case Claimed:
      return to == ReplacementReady || to == Complete;
    case ReplacementReady:
      return to == DrainAuthorized || to == Complete || to == AbortRequested;
    case DrainAuthorized:
      return to == DrainAuthorized || to == Draining || to == Complete || to == AbortRequested;
    case Draining:
      return to == Draining || to == Committing || to == Complete || to == AbortRequested;
    case Committing:
      return to == Complete;
    case AbortRequested:
      return to == AbortRequested || to == OldResumed;
    case OldResumed:
      return to == AbortFinalized;
    case AbortFinalized:
      return to == AbortFinalized || to == Aborted;
    case Complete:
    case Aborted:
      return false;
  }
  return false;
}

}  // namespace tlvn::handover
