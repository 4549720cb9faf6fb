/*
 * Keeps the handover record on disk and lets the old process and its replacement change it in
 * turn. A change by either side belongs under the state lock: the record is read again, checked to
 * be still the caller's, altered, and published whole by a rename. Plain readers need no lock,
 * because the rename shows them either the old record or the new one. Process identity is a pid
 * paired with its start time, which tells whether a record still has a living process behind it.
 */
#include "handover/handover_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <string_view>
#include <vector>

#include "core/handover_flags.hpp"
#include "core/node_lock.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/random.hpp"
#include "util/state_write.hpp"
#include "util/text.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;

// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Reads from the descriptor's current position to its end. The size is checked after each block:
// exactly 1048576 bytes pass, anything longer ends in EFBIG.
std::expected<std::string, util::IoError> read_all(int fd) {
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::IoError::last());
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxRecordBytes) return std::unexpected(util::IoError::from_errno(EFBIG));
  }
}

std::expected<void, util::IoError> fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(util::IoError::last());
  }
  return {};
}

HandoverResult<HandoverRecord> parse_record(const std::string& text) {
  auto record = decode_handover_record(text);
  if (!record) return std::unexpected(HandoverError::record_encoding("parse handover record", record.error()));
  return std::move(*record);
}

}  // namespace

fs::path runtime_dir() {
  if (auto dir = util::env_var("TLVN_RUNTIME_DIR")) return *dir;
  return "/run/tolvane";
}

// The text is staged in the record's own directory, since a rename is atomic only within one file
// system, and the pid in the name keeps two processes from sharing a staging file. A failure
// before the rename leaves the published record as it was; a leftover staging file is truncated by
// the next write from the same pid.
HandoverResult<void> write_handover_record(const fs::path& path, const HandoverRecord& record) {
  const util::StateWriteGuard in_flight;
  const fs::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(HandoverError::record_io("create handover directory", util::IoError(ec)));

  const fs::path temp = dir / ("." + std::string(kRecordFileName) + "." + std::to_string(::getpid()) + ".tmp");
  const std::string text = encode_handover_record(record);
  util::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(HandoverError::record_io("stage handover record", util::IoError::last()));
  if (auto ok = util::write_all(fd.get(), text); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover record", ok.error()));
  }
  if (auto ok = fsync_retry(fd.get()); !ok) {
    return std::unexpected(HandoverError::record_io("persist handover record", ok.error()));
  }
  // Made private before it is published, so no reader ever sees it wider
  // (a stale temporary file keeps its old mode through O_TRUNC).
  if (::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(HandoverError::record_io("secure handover record", util::IoError::last()));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return std::unexpected(HandoverError::record_io("publish handover record", util::IoError::last()));
  }
  return {};
}

HandoverResult<HandoverRecord> read_handover_record(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(HandoverError::record_io("read handover record", util::IoError::last()));
  return read_handover_record_from(fd.get());
}

HandoverResult<HandoverRecord> read_handover_record_from(int fd) {
  auto text = read_all(fd);
  if (!text) return std::unexpected(HandoverError::record_io("read handover record", text.error()));
  return parse_record(*text);
}

// The checks run on the open descriptor and that same descriptor is returned, so swapping the path
// afterwards does not change what the caller reads. A symbolic link fails at the open, a second
// hard link at the link count. The mode must be exactly 0600: 0640 is refused, and so is 0400.
HandoverResult<util::UniqueFd> open_handover_record_file(const fs::path& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(HandoverError::record_io("open handover record", util::IoError::last()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(HandoverError::record_io("stat handover record", util::IoError::last()));
  }
  const bool owner_ok = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (st.st_nlink != 1 || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0600 || !owner_ok) {
    return std::unexpected(HandoverError::storage(
        "handover record must be a private, singly-linked regular file owned by root or the effective user"));
  }
  return fd;
}

// Waits until the lock is free and holds it for as long as the returned descriptor stays open. The
// directory must already exist. Each call opens the file anew and flock treats each open
// separately, so a process that calls this again while still holding the lock waits for itself
// forever.
HandoverResult<util::UniqueFd> lock_handover_state(const fs::path& dir) {
  const fs::path path = dir / kStateLockFileName;
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(HandoverError::record_io("open handover state lock", util::IoError::last()));
  if (auto checked = open_handover_record_file(path); !checked) return std::unexpected(std::move(checked).error());
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(HandoverError::record_io("lock handover state", util::IoError::last()));
  }
  return fd;
}

// The process name in parentheses may itself hold blanks and brackets, so the fields are counted
// from the last ") ". In "7 (a) b) S 1 ..." the rest begins at S, which is field 3 and index 0
// here; index 19 is thus field 22, the start time. Too few fields or a non-numeric one yield
// nothing.
std::optional<std::uint64_t> parse_start_ticks(std::string_view stat_text) {
  const auto close = stat_text.rfind(") ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 2);
  for (int index = 0;; ++index) {
    const auto begin = rest.find_first_not_of(" \t\n");
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const auto end = std::min(rest.find_first_of(" \t\n"), rest.size());
    if (index == 19) {
      const std::string_view field = rest.substr(0, end);
      std::uint64_t ticks = 0;
      const auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), ticks);
      if (ec != std::errc{} || ptr != field.data() + field.size()) return std::nullopt;
      return ticks;
    }
    rest.remove_prefix(end);
  }
}

std::optional<std::uint64_t> process_start_ticks(pid_t pid) {
  util::UniqueFd fd(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto text = read_all(fd.get());
  if (!text) return std::nullopt;
  return parse_start_ticks(*text);
}

// The kernel reuses pids, so a pid counts only with its start time. A recorded 0 ticks means no
// identity, and a pid that turned negative in the cast from 32 bits unsigned is refused as well.
bool pid_start_ticks_match(pid_t pid, std::uint64_t expected_ticks) {
  if (expected_ticks == 0 || pid <= 0) return false;
  return process_start_ticks(pid) == expected_ticks;
}

HandoverResult<std::uint64_t> current_process_identity() {
  if (auto ticks = process_start_ticks(::getpid())) return *ticks;
  return std::unexpected(HandoverError::state("read current worker process identity from /proc"));
}

// A record is live while a process it names still runs, unless it is Complete or Aborted. The
// expiry counts only in Prepared: with expires_at_ms 600000 it still holds at 600000 and has
// lapsed at 600001. From Claimed on there is no timeout, and either the old process or the
// replacement is enough to keep the record live.
bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms) {
  if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) return false;
  if (record.state == HandoverState::Prepared && record.expires_at_ms < now_ms) return false;
  if (pid_start_ticks_match(static_cast<pid_t>(record.old_pid), record.old_start_ticks)) return true;
  return record.replacement_pid && record.replacement_start_ticks &&
         pid_start_ticks_match(static_cast<pid_t>(*record.replacement_pid), *record.replacement_start_ticks);
}

HandoverResult<std::string> generate_handover_secret(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (!util::random_bytes(buf.data(), buf.size())) {
    return std::unexpected(HandoverError::state("generate handover secret: the random source failed"));
  }
  return util::to_hex(buf);
}

// Takes no lock itself: the caller must hold the state lock from the read to the write. The token
// has to match as well as the generation, so after a step that empties the token the same
// non-blank token no longer opens the record.
HandoverResult<void> claim_handover_as_replacement(const fs::path& dir, const HandoverStart& start,
                                                   HandoverState target) {
  auto record = read_handover_record(dir / kRecordFileName);
  if (!record) return std::unexpected(std::move(record).error());
  if (record->generation != start.generation || record->token != start.token) {
    return std::unexpected(HandoverError::state("handover record no longer belongs to this replacement"));
  }
  if (auto moved = record->transition(target); !moved) return std::unexpected(std::move(moved).error());
  auto ticks = current_process_identity();
  if (!ticks) return std::unexpected(std::move(ticks).error());
  record->replacement_pid = static_cast<std::uint32_t>(::getpid());
  record->replacement_start_ticks = *ticks;
  if (target == HandoverState::Complete || target == HandoverState::AbortFinalized ||
      target == HandoverState::Aborted) {
    record->token.clear();
    record->expires_at_ms = 0;
    std::error_code ignored;
    fs::remove(dir / kClaimFileName, ignored);
  }
  return write_handover_record(dir / kRecordFileName, *record);
}

HandoverResult<void> advance_handover_as_replacement(const fs::path& dir, const std::optional<HandoverStart>& start,
                                                     HandoverState target) {
  if (!start) return std::unexpected(HandoverError::state("this worker is not a handover replacement"));
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  return claim_handover_as_replacement(dir, *start, target);
}

HandoverResult<void> load_handover_replacement(HandoverState target) {
  return advance_handover_as_replacement(runtime_dir(), read_handover_env(), target);
}

// The passed record stays in the context as a snapshot: later steps compare its generation and
// token with the file, and do not write it back.
HandoverOldContext handover_old_context(const fs::path& dir, HandoverRecord record) {
  return HandoverOldContext{std::move(record), dir / kRecordFileName, dir / kClaimFileName};
}

// True needs two proofs together: the file names this pid, and someone holds its lock. The pid
// alone could be left from an earlier process whose number was reused; the lock alone could belong
// to another process. Any failure to open, read or parse the file counts as not owning it.
bool owns_node_lock(const std::string& lock_path) {
  util::UniqueFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return false;
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return false;
  auto text = read_all(fd.get());
  if (!text) return false;
  const std::string_view pid_text = util::trim(*text);
  std::int32_t pid = 0;
  const auto [ptr, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc{} || ptr != pid_text.data() + pid_text.size() || pid != ::getpid()) return false;
  // flock belongs to the open file: this second open is refused exactly when
  // another open file holds the lock, here the daemon's own.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd.get(), LOCK_UN);
    return false;
  }
  // Only a refusal because of a held lock is proof; another flock error gives false.
  return errno == EWOULDBLOCK;
}

bool owns_node_lock() { return owns_node_lock(node_lock_path()); }

namespace {

// Which of the old process's marks a record must still carry to be its own.
enum OldOwnerProof : unsigned { kOwnToken = 1U, kOwnPid = 2U };

struct LockedOldRecord {
  util::UniqueFd lock;  // the state lock, held while the caller changes the record
  HandoverRecord record;
};

// The first half of every change the old process makes: take the state lock,
// read the record, and require the context's generation plus the given marks
// (else the State error `foreign`).
HandoverResult<LockedOldRecord> lock_own_old_record(const HandoverOldContext& ctx, unsigned proof,
                                                    const char* foreign) {
  const fs::path dir = ctx.record_path.parent_path();
  if (dir.empty()) return std::unexpected(HandoverError::state("handover record has no parent"));
  auto lock = lock_handover_state(dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  auto record = read_handover_record(ctx.record_path);
  if (!record) return std::unexpected(std::move(record).error());
  const bool owned = record->generation == ctx.record.generation &&
                     ((proof & kOwnToken) == 0 || record->token == ctx.record.token) &&
                     ((proof & kOwnPid) == 0 || record->old_pid == static_cast<std::uint32_t>(::getpid()));
  if (!owned) return std::unexpected(HandoverError::state(foreign));
  return LockedOldRecord{std::move(*lock), std::move(*record)};
}

HandoverResult<void> remove_own_handover_files(const HandoverOldContext& ctx) {
  auto own = lock_own_old_record(ctx, kOwnToken | kOwnPid, "refusing to remove a handover owned by another generation");
  if (!own) return std::unexpected(std::move(own).error());
  std::error_code ignored;
  fs::remove(ctx.claim_path, ignored);
  if (::unlink(ctx.record_path.c_str()) != 0) {
    return std::unexpected(HandoverError::record_io("remove aborted handover record", util::IoError::last()));
  }
  return {};
}

}  // namespace

HandoverResult<void> advance_handover_as_old(const HandoverOldContext& ctx, HandoverState target,
                                             std::uint64_t active_streams) {
  auto own = lock_own_old_record(ctx, kOwnToken, "handover record no longer belongs to the old generation");
  if (!own) return std::unexpected(std::move(own).error());
  auto& record = own->record;
  // An abort found in the record gets its own error, so the caller can tell it from an illegal
  // step. Without this test a move from AbortRequested to Committing would fail as a plain state
  // error. OldResumed is the step that answers the abort and passes.
  if (record.state == HandoverState::AbortRequested && target != HandoverState::OldResumed) {
    return std::unexpected(HandoverError::operator_aborted());
  }
  if (auto moved = record.transition(target); !moved) return std::unexpected(std::move(moved).error());
  record.active_streams = active_streams;
  return write_handover_record(ctx.record_path, record);
}

// Asks for the pid but not the token, because the replacement empties the token when it completes;
// the old process can then still count a failure on its own record.
HandoverResult<void> record_systemd_barrier_failure(const HandoverOldContext& ctx) {
  auto own = lock_own_old_record(ctx, kOwnPid, "cannot record a barrier failure for another handover");
  if (!own) return std::unexpected(std::move(own).error());
  auto& record = own->record;
  // Stops at the maximum, where one more step would wrap to 0 and read as no failures.
  if (record.systemd_barrier_failures != std::numeric_limits<std::uint64_t>::max()) ++record.systemd_barrier_failures;
  return write_handover_record(ctx.record_path, record);
}

// Takes the state lock on its own, so the caller must not hold it.
void remove_aborted_handover(const HandoverOldContext& ctx) {
  (void)remove_own_handover_files(ctx);
  // Lowered in every case: an old process must never stay parked after a
  // failure, even one whose record it could not remove.
  set_handover_link_parked(false);
  set_handover_active(false);
}

}  // namespace tlvn::handover
