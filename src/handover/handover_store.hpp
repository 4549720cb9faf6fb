#pragma once
// The handover files in the runtime directory and the locked read-modify-write
// operations on the record.
//
//   worker-handover.json        the HandoverRecord (mode 0600)
//   worker-handover.state.lock  empty; only its flock matters (mode 0600)
//   worker-handover.claim       "<replacement pid>\n" (mode 0600)
//
// Every change of the record happens under the state lock as: read, check
// ownership (generation and token), transition, write atomically. A process
// proves it is the recorded one by its pid together with its start ticks.
// All operations block (files, flock).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "handover/handover_error.hpp"
#include "handover/handover_record.hpp"
#include "handover/handover_start.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

inline constexpr const char* kRecordFileName = "worker-handover.json";
inline constexpr const char* kStateLockFileName = "worker-handover.state.lock";
inline constexpr const char* kClaimFileName = "worker-handover.claim";

// TLVN_RUNTIME_DIR when set, valid UTF-8 and not empty; else "/run/tolvane".
[[nodiscard]] std::filesystem::path runtime_dir();

// Atomic replacement through ".worker-handover.json.<pid>.tmp" beside it.
[[nodiscard]] HandoverResult<void> write_handover_record(const std::filesystem::path& path,
                                                         const HandoverRecord& record);
// Follows links and checks no ownership: trust needs open_handover_record_file.
[[nodiscard]] HandoverResult<HandoverRecord> read_handover_record(const std::filesystem::path& path);
// Reads and parses the record through an already checked descriptor.
[[nodiscard]] HandoverResult<HandoverRecord> read_handover_record_from(int fd);

// Opens the file (never through a symbolic link) and requires a private,
// singly-linked regular file owned by root or the effective user. The
// checked descriptor is returned so the caller can read what was checked.
[[nodiscard]] HandoverResult<util::UniqueFd> open_handover_record_file(const std::filesystem::path& path);

// Opens (creating, 0600, no-follow) and checks "worker-handover.state.lock" in
// dir, then waits for an exclusive flock. Held until the descriptor closes.
[[nodiscard]] HandoverResult<util::UniqueFd> lock_handover_state(const std::filesystem::path& dir);

// Start time in clock ticks since boot from the text of /proc/<pid>/stat; the
// process name may itself hold ") ", so the last one counts.
[[nodiscard]] std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text);
[[nodiscard]] std::optional<std::uint64_t> process_start_ticks(pid_t pid);
// False for expected ticks of 0, so a reused pid never counts as the recorded process.
[[nodiscard]] bool pid_start_ticks_match(pid_t pid, std::uint64_t expected_ticks);
[[nodiscard]] HandoverResult<std::uint64_t> current_process_identity();

// Whether the record still binds the node.
[[nodiscard]] bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms);

// Random lower-case hex text from `bytes` random bytes.
[[nodiscard]] HandoverResult<std::string> generate_handover_secret(std::size_t bytes);

// The replacement's steps on a record whose state lock the caller already
// holds: re-read, require the hints' generation and token, transition to
// target, record this process as the replacement (and, on a terminal target,
// empty the token, zero the expiry and remove the claim file), write.
[[nodiscard]] HandoverResult<void> claim_handover_as_replacement(const std::filesystem::path& dir,
                                                                 const HandoverStart& start, HandoverState target);

// The same under the state lock of dir. Without hints: the State error
// "this worker is not a handover replacement".
[[nodiscard]] HandoverResult<void> advance_handover_as_replacement(const std::filesystem::path& dir,
                                                                   const std::optional<HandoverStart>& start,
                                                                   HandoverState target);

// advance_handover_as_replacement in runtime_dir() with the hints of the environment.
[[nodiscard]] HandoverResult<void> load_handover_replacement(HandoverState target);

// What the old process keeps of the handover it prepared.
struct HandoverOldContext {
  HandoverRecord record;  // as prepared: its generation and token prove ownership
  std::filesystem::path record_path;
  std::filesystem::path claim_path;
};
// The context of `record` in `dir`.
[[nodiscard]] HandoverOldContext handover_old_context(const std::filesystem::path& dir, HandoverRecord record);

// Whether this process holds the node lock at `lock_path`: the file (owned by
// root or the effective user) names this pid and a second open of it cannot
// take the flock, which only this process's own descriptor explains.
[[nodiscard]] bool owns_node_lock(const std::string& lock_path);
[[nodiscard]] bool owns_node_lock();

// The old process's locked change: the record must still be its generation
// and token; an operator's abort overrides every target but old_resumed
// (OperatorAborted, nothing written). Writes `active_streams` with the state.
[[nodiscard]] HandoverResult<void> advance_handover_as_old(const HandoverOldContext& ctx, HandoverState target,
                                                           std::uint64_t active_streams);

// Counts one unacknowledged MainPID transfer in the old process's record.
[[nodiscard]] HandoverResult<void> record_systemd_barrier_failure(const HandoverOldContext& ctx);

// After a failed or abandoned handover: removes the claim and the record when
// they are still this process's own, then, whatever happened, lowers
// handover_active and handover_link_parked so the old process's link resumes.
void remove_aborted_handover(const HandoverOldContext& ctx);

}  // namespace tlvn::handover
