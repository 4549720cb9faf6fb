/*
 * Keeps one small JSON record of an update on disk: encodes and decodes it, replaces it
 * atomically, and serialises its users with an flock on the folder that holds it. The lock sits on
 * the folder rather than on the file, because a write renames a new file into place and a lock on
 * the old inode would then guard nothing. Reading and writing take no lock themselves, so a caller
 * that reads, changes and writes back must hold the descriptor from one of the two lock functions
 * across all of it.
 */
#include "handover/update_marker.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <atomic>
#include <fmt/format.h>
#include <sstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.hpp"
#include "util/atomic_file.hpp"
#include "util/strict_json.hpp"

namespace tlvn::handover {
namespace {

constexpr log::Logger kUpdateMarkerLog{"tolvane_worker::self_update"};

// The position in this array is the field number that read_json switches on, so the two must
// change together. The second value marks a key as required; a key without it may be absent.
constexpr util::JsonField kUpdateMarkerFields[] = {{"state", true}, {"version", true}, {"updated_at_ms", true},
                                                   {"boots"},       {"rolled_back"},   {"rollback_reason"}};
constexpr util::JsonRecord kUpdateMarkerRecord{"struct UpdateMarker", kUpdateMarkerFields, util::UnknownKeys::Skip};

// One counter for the whole process keeps the temporary names of concurrent
// writers apart.
std::atomic<std::uint64_t> g_marker_writes{0};

// The process that holds an flock on the open file `fd`, as /proc/locks
// names it ("?" when it names none, e.g. a holder outside this PID namespace).
std::string flock_holder(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "?";
  const auto locks = util::read_file("/proc/locks");
  if (!locks) return "?";
  // The match is textual, so the format must agree with /proc/locks exactly: major 8, minor 1 and
  // inode 5678 give "08:01:5678", the device in two-digit hex and the inode in decimal.
  const std::string file = fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
  std::istringstream lines(*locks);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    // A waiter's "->" shifts the later fields by one, so `kind` holds "->" and the line fails the
    // FLOCK test; only a holder's pid is returned.
    std::string id, kind, mode, access, pid, where;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's has "->" after the id.
    if (fields >> id >> kind >> mode >> access >> pid >> where && kind == "FLOCK" && where == file) return pid;
  }
  return "?";
}

}  // namespace

util::JsonResult<void> read_json(util::JsonReader& r, UpdateMarker& m) {
  return r.record(kUpdateMarkerRecord, [&](std::size_t field, util::JsonReader& r) -> util::JsonResult<void> {
    switch (field) {
      case 0:
        return r.read(m.state);
      case 1:
        return r.read(m.version);
      case 2:
        return r.read(m.updated_at_ms);
      case 3:
        return r.read(m.boots);
      case 4:
        return r.read(m.rolled_back);
      default:
        return r.read(m.rollback_reason);
    }
  });
}

std::filesystem::path update_marker_path(const std::filesystem::path& dir) { return dir / kUpdateMarkerFileName; }

// ordered_json keeps the order of insertion, which fixes the key order on disk; plain
// nlohmann::json would sort the keys.
std::string encode_update_marker(const UpdateMarker& m) {
  nlohmann::ordered_json j;
  j["state"] = m.state;
  j["version"] = m.version;
  j["updated_at_ms"] = m.updated_at_ms;
  j["boots"] = m.boots;
  j["rolled_back"] = m.rolled_back;
  j["rollback_reason"] = m.rollback_reason ? nlohmann::ordered_json(*m.rollback_reason) : nullptr;
  return j.dump(2);
}

std::optional<UpdateMarker> decode_update_marker(std::string_view text) {
  auto marker = util::read_json_text<UpdateMarker>(text);
  if (!marker) return std::nullopt;
  return std::move(*marker);
}

std::optional<UpdateMarker> read_update_marker(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  return decode_update_marker(*text);
}

std::expected<void, util::IoError> write_update_marker(const std::filesystem::path& path, const UpdateMarker& marker) {
  const auto dir = path.parent_path();
  // A bare file name has an empty parent_path and so names no folder to create; it is refused
  // before anything is touched.
  if (dir.empty()) return std::unexpected(util::IoError(std::string("update marker has no parent")));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  util::AtomicWriteOptions options;
  options.mode = 0600;
  // With pid 1234 and the counter at 0 the name is ".workerd-update.json.1234.0.tmp".
  // sweep_update_marker_temps parses this shape and asks after the pid in it, so a change here
  // needs the same change there.
  options.temp_name = "." + std::string(kUpdateMarkerFileName) + "." + std::to_string(::getpid()) + "." +
                      std::to_string(g_marker_writes.fetch_add(1)) + ".tmp";
  return util::write_file_atomic(path, encode_update_marker(marker), options);
}

// "/var/lib/tolvane/workerd-update.json" gives "/var/lib/tolvane/.workerd-update.json.previous".
// Staying in the same folder keeps it under the same lock; the ending is not ".tmp", so the sweep
// passes it by.
std::filesystem::path previous_update_marker_path(const std::filesystem::path& path) {
  return path.parent_path() / ("." + path.filename().string() + ".previous");
}

void sweep_update_marker_temps(const std::filesystem::path& dir) {
  const std::string prefix = "." + std::string(kUpdateMarkerFileName) + ".";
  std::error_code ec;
  // A folder that is missing or cannot be read further sets `ec` and ends the sweep quietly
  // instead of throwing.
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
    // ".workerd-update.json.<pid>.<n>.tmp"
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dot = rest.find('.');
    if (dot == std::string_view::npos) continue;
    pid_t pid = 0;
    const auto [end_of_pid, parsed] = std::from_chars(rest.data(), rest.data() + dot, pid);
    // The digits must reach right up to the dot, so "12x.0.tmp" is skipped. The pid must be
    // positive because kill() takes 0 and negative numbers as process groups, whose answer says
    // nothing about one writer.
    if (parsed != std::errc() || end_of_pid != rest.data() + dot || pid <= 0) continue;
    // Signal 0 only asks whether the process exists; EPERM means it does but may not be signalled
    // from here. A file with this process's own pid counts as left over, so a sweep must not run
    // beside a write of this process.
    const bool writer_alive = pid != ::getpid() && (::kill(pid, 0) == 0 || errno == EPERM);
    if (writer_alive) continue;
    if (::unlink(it->path().c_str()) == 0) {
      kUpdateMarkerLog.info("removed an update marker write a killed process left", {{"path", it->path().string()}});
    }
  }
}

namespace {

// The marker's folder, opened to be locked; made first with `create`.
std::expected<util::UniqueFd, util::IoError> open_marker_folder(const std::filesystem::path& path, bool create) {
  const auto dir = path.parent_path();
  if (dir.empty()) return std::unexpected(util::IoError(std::string("update marker has no parent")));
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(util::IoError(ec));
  }
  // An exclusive flock needs no write access, so O_RDONLY is enough. O_CLOEXEC matters because the
  // lock belongs to the open file description: a program started with an inherited copy would keep
  // it held after this descriptor closes.
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(util::IoError::last());
  return fd;
}

}  // namespace

// A lock held elsewhere is not an error: the result then has a value with an empty fd and a
// holder. Callers must test the fd, not just the expected.
std::expected<UpdateMarkerLockTry, util::IoError> try_lock_update_marker(const std::filesystem::path& path,
                                                                         bool create) {
  auto fd = open_marker_folder(path, create);
  if (!fd) return std::unexpected(std::move(fd).error());
  // A holder that let go between the try and the look at /proc/locks is
  // no holder to name: the lock is tried again, so that a lock taken and
  // dropped often is neither reported as held by "?" nor given up on just
  // as it came free.
  std::string holder = "?";
  // At most three tries. A named holder ends the loop at once, while "?" leads to another try; an
  // interrupted flock uses up a try as well.
  for (int look = 0; look < 3 && holder == "?"; ++look) {
    if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return UpdateMarkerLockTry{std::move(*fd), {}};
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(util::IoError::last());
    holder = flock_holder(fd->get());
  }
  // The holder is not empty here: it is "?" or a field read from /proc/locks.
  // UpdateMarkerLockFailure::timed_out relies on that to tell a timeout from an error.
  return UpdateMarkerLockTry{{}, std::move(holder)};
}

std::expected<util::UniqueFd, util::IoError> lock_update_marker(const std::filesystem::path& path, bool create) {
  auto fd = open_marker_folder(path, create);
  if (!fd) return std::unexpected(std::move(fd).error());
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) == 0) return std::move(*fd);
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(util::IoError::last());
  // Held elsewhere: whoever waits says so, and for whom,
  // rather than hanging in silence behind a holder that never lets go.
  kUpdateMarkerLog.warn("waiting for the update marker's lock",
                        {{"path", path.parent_path().string()}, {"holder", flock_holder(fd->get())}});
  // A signal can interrupt the blocking flock, which says nothing about the lock, so EINTR asks
  // again. There is no deadline: a caller that must stay responsive needs try_lock_update_marker.
  while (::flock(fd->get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(util::IoError::last());
  }
  return std::move(*fd);
}

void remove_update_marker(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace tlvn::handover
