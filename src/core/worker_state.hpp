#pragma once
// The worker state file: the little state the node decides itself and keeps
// across restarts (the local models folder, the durable LED effects).
//
// Format of "worker-state.json" (beside the node manifest), pretty-printed
// with two spaces, keys in this order, one final newline, mode 0600:
//   {
//     "version": 1,                    required; only 1 is accepted
//     "localModelsPath": "/models",    left out when unset (null reads as unset)
//     "ledEffects": [ ... ]            left out when empty; entries kept as read
//   }
// Any other key, or a key given twice, makes the file unreadable.
//
// Every read-modify-write in the process holds the one worker state lock;
// between processes (a handover) only the atomic rename protects readers.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/io_error.hpp"

namespace tlvn {

// One durable LED effect of one GPU board. Its fields belong to the LED code;
// here an entry is carried unchanged, in order.
using PersistedLedEffect = nlohmann::ordered_json;

struct WorkerLocalState {
  std::uint32_t version = 1;
  std::optional<std::string> local_models_path;
  std::vector<PersistedLedEffect> led_effects;
  bool operator==(const WorkerLocalState&) const = default;
};

// Proof that the caller holds the process-wide worker state lock.
class WorkerStateLock {
 public:
  WorkerStateLock(WorkerStateLock&&) noexcept = default;
  WorkerStateLock& operator=(WorkerStateLock&&) = delete;
  // A holder that leaves through an exception marks the lock poisoned: the
  // state it was changing may be half done.
  ~WorkerStateLock();

 private:
  friend std::expected<WorkerStateLock, util::IoError> lock_worker_state();
  explicit WorkerStateLock(std::unique_lock<std::mutex> guard);
  std::unique_lock<std::mutex> guard_;
  int exceptions_at_entry_ = 0;
};

// Blocks until the lock is free; "worker state lock poisoned" once a holder failed.
[[nodiscard]] std::expected<WorkerStateLock, util::IoError> lock_worker_state();

// "worker-state.json" in the manifest's directory; "/etc/tolvane/worker-state.json"
// when the manifest path has no parent (the root or an empty path).
[[nodiscard]] std::filesystem::path worker_state_path(const std::filesystem::path& manifest_path);

// A missing file is the default state (version 1, nothing set).
[[nodiscard]] std::expected<WorkerLocalState, util::IoError> load_worker_state(const WorkerStateLock& lock,
                                                                               const std::filesystem::path& path);
// Atomic replacement; the parent folder is created when missing.
[[nodiscard]] std::expected<void, util::IoError> save_worker_state(const WorkerStateLock& lock,
                                                                   const std::filesystem::path& path,
                                                                   const WorkerLocalState& state);
// Whether the file exists with permission bits exactly 0600 (an update that
// changes nothing then leaves it alone).
[[nodiscard]] bool file_mode_is_0600(const std::filesystem::path& path);
// The file's text form (exact bytes written by save_worker_state).
[[nodiscard]] std::string worker_state_text(const WorkerLocalState& state);

// Under the lock: the recorded local models folder, if any.
[[nodiscard]] std::expected<std::optional<std::string>, util::IoError> read_local_models_path(
    const std::filesystem::path& manifest_path);
// Under the lock: records the trimmed folder; the file is not rewritten when
// nothing changed and its mode is already 0600.
[[nodiscard]] std::expected<void, util::IoError> set_local_models_path(const std::filesystem::path& manifest_path,
                                                                       std::string_view folder);

}  // namespace tlvn
