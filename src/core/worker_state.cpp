/*
 * Reads, changes and rewrites the node's small JSON state file. A caller takes the lock with
 * lock_worker_state, hands it to load_worker_state and save_worker_state as proof, and keeps it
 * until the write is done; set_local_models_path is the full round. The mutex and the poison flag
 * are process-wide, so they cover every state path alike. Failures travel as IoError values, parse
 * and version errors included.
 */
#include "core/worker_state.hpp"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <system_error>

#include "util/atomic_file.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace tlvn {

using util::IoError;
using util::JsonReader;
using util::JsonResult;

namespace {

constexpr std::string_view kFileName = "worker-state.json";
constexpr std::string_view kDefaultPath = "/etc/tolvane/worker-state.json";

// The order here gives the index that read_json switches on: 0 is version, 1 localModelsPath, 2
// ledEffects. A new key needs its own case there, because the default branch takes every index
// left over.
constexpr util::JsonField kStateFields[] = {{"version", true}, {"localModelsPath"}, {"ledEffects"}};
constexpr util::JsonRecord kStateRecord{"struct WorkerLocalState", kStateFields, util::UnknownKeys::Deny, {}, false};

// A function-local static is built on first use, so the lock also works when called during static
// initialisation elsewhere.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

// Set by a failing holder and not cleared again, so every later lock_worker_state call fails until
// the process restarts.
std::atomic<bool> g_poisoned{false};

IoError invalid_data(std::string text) { return IoError(std::make_error_code(std::errc::bad_message), std::move(text)); }
IoError invalid_input(std::string text) {
  return IoError(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// The folder a path lies in, as a path's parent is usually meant: none for
// the root or an empty path, "" for a bare name, trailing separators ignored.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& path) {
  // "/etc/tolvane/" is cut to "/etc/tolvane" and gives "/etc"; "node.json" gives "". The size test
  // keeps a lone "/" from being cut to an empty string.
  std::string s = path.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty() || s == "/") return std::nullopt;
  return std::filesystem::path(s).parent_path();
}

}  // namespace

bool file_mode_is_0600(const std::filesystem::path& path) {
  // The mask takes in the set-user, set-group and sticky bits, so 04600 does not count as 0600. A
  // failed stat, as for a missing file, gives false.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == 0600;
}

static JsonResult<void> read_json(JsonReader& r, WorkerLocalState& s) {
  return r.record(kStateRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0: return r.read(s.version);
      case 1: return r.read(s.local_models_path);
      default: return r.read(s.led_effects);
    }
  });
}

// The count at entry matters when the lock is taken in cleanup code that already runs during
// unwinding: only an exception beyond that count belongs to this holder.
WorkerStateLock::WorkerStateLock(std::unique_lock<std::mutex> guard)
    : guard_(std::move(guard)), exceptions_at_entry_(std::uncaught_exceptions()) {}

WorkerStateLock::~WorkerStateLock() {
  // A moved-from lock owns nothing and skips the test. The flag is set before guard_ is destroyed
  // and frees the mutex, so the next holder is sure to see it.
  if (guard_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) g_poisoned = true;
}

std::expected<WorkerStateLock, IoError> lock_worker_state() {
  std::unique_lock guard(state_mutex());
  // Tested after the mutex is taken, so a failure of the holder just waited for is noticed. The
  // guard frees the mutex on this return.
  if (g_poisoned) return std::unexpected(IoError("worker state lock poisoned"));
  return WorkerStateLock(std::move(guard));
}

std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path) {
  const auto parent = parent_of(manifest_path);
  if (!parent) return std::string(kDefaultPath);
  // "/srv/node/manifest.json" gives "/srv/node/worker-state.json"; a bare "manifest.json" gives
  // "worker-state.json" in the working directory.
  return *parent / kFileName;
}

std::expected<WorkerLocalState, IoError> load_worker_state(const WorkerStateLock& /*lock*/,
                                                           const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    // Only a missing file counts as the default state. Any other read error is returned, or the
    // next save would replace a file that merely could not be read.
    if (text.error().code() == std::errc::no_such_file_or_directory) return WorkerLocalState{};
    return std::unexpected(std::move(text).error());
  }
  auto state = util::read_json_text<WorkerLocalState>(*text, {.max_depth = 128});
  if (!state) return std::unexpected(invalid_data(state.error().display()));
  if (state->version != 1) {
    return std::unexpected(invalid_data("unsupported worker state version " + std::to_string(state->version)));
  }
  return std::move(*state);
}

std::string worker_state_text(const WorkerLocalState& state) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["version"] = state.version;
  if (state.local_models_path) o["localModelsPath"] = *state.local_models_path;
  if (!state.led_effects.empty()) o["ledEffects"] = state.led_effects;
  return o.dump(2) + "\n";
}

std::expected<void, IoError> save_worker_state(const WorkerStateLock& /*lock*/, const std::filesystem::path& path,
                                               const WorkerLocalState& state) {
  const auto parent = parent_of(path);
  if (!parent) return std::unexpected(invalid_input("worker state path has no parent"));
  std::string text;
  // nlohmann's dump throws on a string that is not valid UTF-8. Caught here, it becomes an
  // ordinary error and does not poison the lock.
  try {
    text = worker_state_text(state);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(invalid_data(e.what()));
  }
  // A bare file name has the parent "", which names no folder to create.
  if (!parent->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*parent, ec);
    if (ec) return std::unexpected(IoError(ec));
  }
  // The temporary file gets a name of its own per write (the helper's random
  // suffix): during a handover two processes may save at the same moment, and
  // a shared temporary name would let one rename the other's half-written file.
  TLVN_JSON_TRY(util::write_file_atomic(path, text, {.mode = 0600, .sync_dir = false}));
  (void)util::sync_dir(*parent);  // the rename is done; a failed folder sync changes nothing for readers
  return {};
}

std::expected<std::optional<std::string>, IoError> read_local_models_path(const std::filesystem::path& manifest_path) {
  const auto path = worker_state_path(manifest_path);
  auto lock = lock_worker_state();
  if (!lock) return std::unexpected(std::move(lock).error());
  auto state = load_worker_state(*lock, path);
  if (!state) return std::unexpected(std::move(state).error());
  return std::move(state->local_models_path);
}

std::expected<void, IoError> set_local_models_path(const std::filesystem::path& manifest_path,
                                                   std::string_view folder) {
  const std::string_view trimmed = util::trim(folder);
  if (trimmed.empty()) return std::unexpected(invalid_input("local models path is empty"));
  const auto path = worker_state_path(manifest_path);
  auto lock = lock_worker_state();
  if (!lock) return std::unexpected(std::move(lock).error());
  auto loaded = load_worker_state(*lock, path);
  if (!loaded) return std::unexpected(std::move(loaded).error());
  // The change is made on a copy, so it can be compared with what was loaded. With "/models"
  // stored and " /models " given, the two are equal and a file of mode 0600 is left alone; at mode
  // 0644 it is saved again, which brings the mode back to 0600.
  WorkerLocalState next = *loaded;
  next.local_models_path = std::string(trimmed);
  if (next == *loaded && file_mode_is_0600(path)) return {};
  return save_worker_state(*lock, path, next);
}

}  // namespace tlvn
