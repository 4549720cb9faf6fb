#pragma once
// The replacement's side of a handover at start-up: the claim that proves this
// process is the one the old worker spawned for this very handover, and the
// completion once the node lock has passed to it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "handover/handover_error.hpp"
#include "handover/handover_start.hpp"
#include "handover/handover_wait.hpp"

namespace tlvn::handover {

struct ClaimContext {
  std::filesystem::path runtime_dir;
  // SHA-256 of the running executable; the record must name exactly it.
  std::string artifact_sha256;
  // Milliseconds since 1970, for the record's claim deadline.
  std::int64_t now_ms = 0;
};

// Under the handover state lock: checks that the record is "prepared", not
// expired, names these hints and this executable, and that its old process is
// alive and the same process; then creates "worker-handover.claim" (new, 0600)
// with this pid and moves the record to "claimed". A failed check gives
// "handover authorization does not match the live lock holder and replacement".
[[nodiscard]] HandoverResult<void> claim_handover_at_start(const HandoverStart& start, const ClaimContext& context);

// Called once the replacement holds the node lock: moves systemd's MainPID to
// this process and the record to "complete". Failures are logged; true when
// the record was completed (which raises handover_completed()).
bool complete_handover_after_node_lock(const HandoverStart& start, const std::filesystem::path& runtime_dir);

inline constexpr std::chrono::seconds kReplacementReadyDeadline{30};
inline constexpr std::chrono::seconds kAbortFinalizationSlice{120};

// Before the replacement's first controller connection: waits (woken by the
// gateway's bound-port signal) at most 30 s on `clock` for its data gateway
// to listen, then moves the record to "replacement_ready". The error is the
// text the connection manager ends with.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_replacement_gateway_readiness(
    ClockPtr clock);

// After an operator abort: waits in 120 s slices (logged, systemd status line,
// re-armed) until the old process has finalized the abort, then stops and
// drains this process's gateway through `drain_gateway`. Success means the
// process may now end with status 0; the error is the text the connection
// manager ends with.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> await_handover_abort_finalization(
    ClockPtr clock, std::function<boost::asio::awaitable<void>()> drain_gateway);

// Process-wide, never cleared: this replacement could not complete its
// handover record once it held the node lock, or its handover was aborted.
// It then no longer announces the generation it was started for.
[[nodiscard]] bool handover_given_up();

}  // namespace tlvn::handover
