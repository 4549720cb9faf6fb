/*
 * Moves a handover record on disk through its drain and abort states on behalf of the two worker
 * processes that share it. The replacement checks its own start hints before it advances the
 * record. For an abort, the old process then finalizes the record and gets back the replacement's
 * identity, which replacement_still_running tests against /proc. clean_finalized_abort is meant
 * for after that process has gone and does not check this itself. Finalizing and cleaning both
 * hold the state lock from their first look at the record to their last change.
 */
#include "handover/handover_commands.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>

#include "core/handover_flags.hpp"
#include "handover/handover_store.hpp"
#include "util/atomic_file.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;

HandoverResult<void> check_replacement_generation(const std::optional<HandoverStart>& start,
                                                  const std::string& generation) {
  if (!start) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  if (start->generation != generation) return std::unexpected(HandoverError::state("handover generation mismatch"));
  return {};
}

}  // namespace

HandoverResult<void> authorize_handover_drain(const fs::path& dir, const std::optional<HandoverStart>& start,
                                              const std::string& generation) {
  if (auto ours = check_replacement_generation(start, generation); !ours) return ours;
  return advance_handover_as_replacement(dir, start, HandoverState::DrainAuthorized);
}

HandoverResult<void> request_handover_abort(const fs::path& dir, const std::optional<HandoverStart>& start,
                                            const std::string& generation) {
  // Tested first, so a completed handover gives this error whatever generation was asked for.
  if (handover_completed()) {
    return std::unexpected(HandoverError::state("handover already committed and cannot be aborted"));
  }
  if (auto ours = check_replacement_generation(start, generation); !ours) return ours;
  if (auto moved = advance_handover_as_replacement(dir, start, HandoverState::AbortRequested); !moved) return moved;
  // Raised only once the record holds the request; a failed move leaves the flag as it was.
  set_replacement_aborting(true);
  return {};
}

std::optional<ReplacementIdentity> AbortFinalizationSlot::find(const std::string& generation) const {
  std::lock_guard lock(mu_);
  // Only the latest generation is kept: after a store of "g2", a find of "g1" returns nothing.
  if (!last_ || last_->first != generation) return std::nullopt;
  return last_->second;
}

void AbortFinalizationSlot::store(const std::string& generation, const ReplacementIdentity& replacement) {
  std::lock_guard lock(mu_);
  last_.emplace(generation, replacement);
}

HandoverResult<ReplacementIdentity> finalize_old_side_abort(const fs::path& dir, const std::string& generation) {
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto record = read_handover_record(dir / kRecordFileName);
  if (!record) return std::unexpected(std::move(record).error());
  // The start ticks tell this process from an earlier one that had the same pid: a record for pid
  // 4100 started at tick 500 is refused by a pid 4100 started at tick 9000.
  if (record->generation != generation || record->old_pid != static_cast<std::uint32_t>(::getpid()) ||
      !pid_start_ticks_match(static_cast<pid_t>(record->old_pid), record->old_start_ticks)) {
    return std::unexpected(HandoverError::state("handover abort does not belong to this old generation"));
  }
  if (auto moved = record->transition(HandoverState::AbortFinalized); !moved) {
    return std::unexpected(std::move(moved).error());
  }
  record->token.clear();
  record->expires_at_ms = 0;
  std::error_code ignored;
  // A claim file that is missing or cannot be removed does not stop the abort.
  fs::remove(dir / kClaimFileName, ignored);
  if (auto written = write_handover_record(dir / kRecordFileName, *record); !written) {
    return std::unexpected(std::move(written).error());
  }
  return ReplacementIdentity{record->replacement_pid, record->replacement_start_ticks};
}

bool replacement_still_running(const ReplacementIdentity& replacement) {
  if (!replacement.traceable()) return false;
  const auto pid = static_cast<pid_t>(*replacement.pid);
  // The read of a process that exits meanwhile fails (ESRCH): that reads as
  // gone, where a stream's iterator would throw out of the daemon.
  const std::string stat = util::read_file("/proc/" + std::to_string(pid) + "/stat").value_or("");
  // Different ticks mean that the pid now belongs to another process.
  if (parse_start_ticks(stat) != *replacement.start_ticks) return false;
  // The replacement is this old process's child: once it has exited it stays
  // a zombie with the same start ticks until reaped, and nothing else reaps
  // it after an abort. An exited one is gone; reaping it here frees its entry.
  const auto state_at = stat.rfind(") ");
  // The process name in the stat line may itself contain ") ", so the last match is used: in "4100
  // (a) b) Z 1" it is the one before Z, and the state letter sits two characters on.
  if (state_at != std::string::npos && stat.compare(state_at + 2, 1, "Z") == 0) {
    // WNOHANG keeps this from blocking. The call's result does not matter, as the Z already
    // settles the answer.
    siginfo_t info{};
    (void)::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
    return false;
  }
  return true;
}

HandoverResult<void> clean_finalized_abort(const fs::path& dir, const std::string& generation) {
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  const fs::path path = dir / kRecordFileName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(HandoverError::record_io("inspect aborted handover record", util::IoError::last()));
  }
  auto record = read_handover_record(path);
  if (!record) return std::unexpected(std::move(record).error());
  if (record->generation != generation) {
    return std::unexpected(HandoverError::state("refusing to clean a handover record from another generation"));
  }
  // The record can already be aborted when an earlier call wrote that state but failed to unlink
  // the file; then only the removal is left.
  if (record->state != HandoverState::Aborted) {
    if (auto moved = record->transition(HandoverState::Aborted); !moved) return moved;
    if (auto written = write_handover_record(path, *record); !written) return written;
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(HandoverError::record_io("remove aborted handover record", util::IoError::last()));
  }
  return {};
}

// Takes no state lock itself, so the value can be out of date as soon as it is returned.
std::uint64_t recorded_barrier_failures(const fs::path& dir) {
  auto record = read_handover_record(dir / kRecordFileName);
  return record ? record->systemd_barrier_failures : 0;
}

}  // namespace tlvn::handover
