#pragma once
// One engine of the process runtime as a child of the worker: spawned with
// posix_spawn as the leader of a process group of its own, its two outputs
// drained into one bounded ring, its exit observed through a process file
// descriptor. The handle never signals the process when it is dropped.
//
// The exit is observed without reaping (waitid with WNOWAIT), so the group can
// still be signalled safely: while the leader is an unreaped zombie its id,
// and with it the group id, cannot be given to another process. Reap only
// after the last signal to the group.
#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine_launch/process_state.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::engine {

inline constexpr std::size_t kEngineOutputRingBytes = 262'144;
inline constexpr std::size_t kEngineOutputReadBytes = 4096;

// How an engine is started, kept so that it can be started again.
struct EngineCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cuda_visible_devices;  // GPU indices joined by ","; may be empty
  bool operator==(const EngineCommand&) const = default;
};

// The words of a command line: split at runs of white space, both ends
// ignored; quotes and backslashes are plain characters.
[[nodiscard]] std::vector<std::string> split_command_words(std::string_view text);

// The variable that marks every process of one engine's group: the engine
// and whatever it starts inherit it, so the group can be told for this
// worker's after its leader is gone, in any session. Not a TLVN_ name: none
// of those reaches an engine.
inline constexpr std::string_view kEngineGroupTokenVar = "TOLVANE_ENGINE_GROUP_TOKEN";

// The engine's environment: the group token (when given) first, where a
// bounded read of a process's environment finds it; PATH, HOME,
// LD_LIBRARY_PATH and the CUDA_, NVIDIA_, NCCL_, HF_ and TRANSFORMERS_
// variables of `worker_env` (NAME=value entries), then the command's pairs
// except TLVN_ ones and the token's name, then CUDA_VISIBLE_DEVICES; a later
// value replaces an earlier one of the same name in place. Entries of the
// worker that are not UTF-8 are left out.
[[nodiscard]] std::vector<std::string> engine_environment(const std::vector<std::string>& worker_env,
                                                          const EngineCommand& command,
                                                          std::string_view group_token = {});

// The most recent output of both streams, at most 256 KiB, oldest byte first.
class EngineOutputRing {
 public:
  EngineOutputRing();
  void append(std::string_view chunk);
  [[nodiscard]] std::string bytes() const;

 private:
  mutable std::mutex mutex_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t size_ = 0;
};

// The ring's content as text, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string tail_engine_log_ring(const EngineOutputRing& ring);

struct EngineExit {
  bool exited_normally = false;
  int code = 0;    // the exit code when it exited normally
  int signal = 0;  // the signal that ended it otherwise
  bool core_dumped = false;
  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  [[nodiscard]] std::string text() const;
};

class EngineProcess {
 public:
  EngineProcess(pid_t pid, util::UniqueFd pidfd, std::optional<std::uint64_t> start_ticks = std::nullopt,
                std::string group_token = {})
      : pid_(pid), pidfd_(std::move(pidfd)), start_ticks_(start_ticks), group_token_(std::move(group_token)) {}
  [[nodiscard]] pid_t pid() const { return pid_; }
  // When the process started, in clock ticks since boot (field 22 of
  // /proc/PID/stat): with the pid it names this process and no later one.
  [[nodiscard]] std::optional<std::uint64_t> start_ticks() const { return start_ticks_; }
  // The random value of kEngineGroupTokenVar its group was started with; empty when none.
  [[nodiscard]] const std::string& group_token() const { return group_token_; }
  // The exit when the process has ended, without reaping it; none while it
  // runs; the error number when the check itself fails.
  [[nodiscard]] std::expected<std::optional<EngineExit>, int> peek_exit() const;
  // Collects the ended process; call after peek_exit saw its exit or after
  // wait_exit, and after the last signal to its group.
  [[nodiscard]] std::optional<EngineExit> reap();
  // Completes when the process has ended (without reaping it). Runs on the
  // caller's executor through the descriptor's readiness, never blocking a thread.
  [[nodiscard]] boost::asio::awaitable<void> wait_exit() const;
  // A descriptor of its own that turns readable when the process has ended:
  // for a wait that must not touch this object, which another task may drop.
  [[nodiscard]] util::UniqueFd exit_watch() const;
  // Completes when `watch` (from exit_watch) turns readable; at once for an invalid one.
  [[nodiscard]] static boost::asio::awaitable<void> wait_watch(util::UniqueFd watch);

 private:
  pid_t pid_;
  util::UniqueFd pidfd_;
  std::optional<std::uint64_t> start_ticks_;
  std::string group_token_;
  bool reaped_ = false;
};

struct SpawnedEngine {
  std::unique_ptr<EngineProcess> process;
  std::shared_ptr<EngineOutputRing> output;
};

// A fresh value for kEngineGroupTokenVar.
[[nodiscard]] std::string new_engine_group_token();

// Starts the engine with the worker's standard input and piped outputs; the
// two output pumps run on `executor` until the pipes close. A program without
// "/" is looked up in the worker's PATH. The group carries `group_token`
// (a fresh one when empty): the caller records it before the spawn, so that
// a worker killed before it could record the engine's group still left the
// means to find it.
[[nodiscard]] std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(
    const EngineCommand& command, const boost::asio::any_io_executor& executor, std::string group_token = {});

// Only a group above 1 that is not the worker's own is ever signalled:
// kill(-1) would reach every process, and the worker's own group holds the
// worker.
[[nodiscard]] bool may_signal_process_group(std::int64_t pgid);
// The signal to the whole group when it may be signalled; the result is not checked.
void signal_process_group(std::int64_t pgid, int signal);

}  // namespace tlvn::engine
