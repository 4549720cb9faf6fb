#pragma once
// The record steps behind the controller's handover commands: the drain and
// the abort that a replacement accepts, the old process's finalization of an
// abort, and the clean-up once the aborted replacement has gone. All block
// (files, flock); callers run them on the blocking pool.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "handover/handover_error.hpp"
#include "handover/handover_record.hpp"
#include "handover/handover_start.hpp"

namespace tlvn::handover {

// cmd:handover_drain: the hints must name `generation`; the record moves to
// "drain_authorized". Errors: "this worker is not a handover replacement",
// "handover generation mismatch", the store's.
[[nodiscard]] HandoverResult<void> authorize_handover_drain(const std::filesystem::path& dir,
                                                            const std::optional<HandoverStart>& start,
                                                            const std::string& generation);

// cmd:handover_abort: refused once the handover completed ("handover already
// committed and cannot be aborted"); else as the drain, to "abort_requested",
// and raises replacement_aborting.
[[nodiscard]] HandoverResult<void> request_handover_abort(const std::filesystem::path& dir,
                                                          const std::optional<HandoverStart>& start,
                                                          const std::string& generation);

// The replacement as the record named it when its abort was finalized.
struct ReplacementIdentity {
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> start_ticks;

  // Both known and the ticks not 0: a process that can still be looked for.
  [[nodiscard]] bool traceable() const { return pid && start_ticks && *start_ticks != 0; }
  bool operator==(const ReplacementIdentity&) const = default;
};

// The generation whose abort finalization was last started, with its
// replacement; one per process (the module context's command state), behind
// its own lock (never held with the state lock).
class AbortFinalizationSlot {
 public:
  [[nodiscard]] std::optional<ReplacementIdentity> find(const std::string& generation) const;
  void store(const std::string& generation, const ReplacementIdentity& replacement);

 private:
  mutable std::mutex mu_;
  std::optional<std::pair<std::string, ReplacementIdentity>> last_;  // under mu_
};

// The old process's step of cmd:handover_abort_finalize: under the state lock
// the record must be `generation` with this process as its live old process
// (else "handover abort does not belong to this old generation"); it moves to
// "abort_finalized" with an empty token, expiry 0 and no claim file.
[[nodiscard]] HandoverResult<ReplacementIdentity> finalize_old_side_abort(const std::filesystem::path& dir,
                                                                          const std::string& generation);

// Whether the recorded replacement still runs (same pid, same start ticks).
[[nodiscard]] bool replacement_still_running(const ReplacementIdentity& replacement);

// Once the aborted replacement has gone: under the state lock, moves a record
// of `generation` to "aborted" and removes it. No record is success.
[[nodiscard]] HandoverResult<void> clean_finalized_abort(const std::filesystem::path& dir,
                                                         const std::string& generation);

// The record's barrier failures; 0 when it cannot be read.
[[nodiscard]] std::uint64_t recorded_barrier_failures(const std::filesystem::path& dir);

}  // namespace tlvn::handover
