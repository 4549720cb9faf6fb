#pragma once
// The process runtime's state file, "process-workloads.json" in the runtime
// directory: the process groups of the engines that the writing worker
// supervises, so that a later worker can stop the engines an earlier one left
// behind ("reclaim") before it starts its own. One compact JSON line:
//
//   {"supervisor_pid":4242,"supervisor_instance_token":"4242:123456",
//    "workloads":[{"workload_id":"process-5151","pgid":5151,"host":"127.0.0.1",
//                  "port":8001,"engine":"vllm","engine_image":"img:v1","gpu_ids":[0,1],
//                  "start_ticks":123457,"sid":4000,
//                  "group_token":"9b1f3c0d2e4a5b6c7d8e9f0a1b2c3d4e"}]}
//
// Reading is strict (a key given twice, a wrong type or trailing content make
// the file unreadable); unknown keys are ignored; the token, `gpu_ids`,
// `start_ticks`, `sid` and `group_token` may be missing. The token, not the pid, says whether
// the current worker wrote it. `start_ticks` is the group leader's start time
// in clock ticks since boot (field 22 of /proc/PID/stat): the file outlives
// its engines (a worker down while they ended, a reboot with the runtime
// folder on disk), and only the start time tells the recorded engine from
// whoever holds its pid now. `sid` is the session the group was made in (the
// writing worker's): once the leader is gone, a process of the group that
// started no earlier than the leader and lives in that session is the
// engine's, since a process joins only a group of its own session. No
// session is seen where the session's leader lies outside the worker's pid
// namespace (getsid gives 0, as in most containers): `group_token` is what
// tells the group then, the random value of kEngineGroupTokenVar that the
// engine and every process it starts carry in their environment.
//
// An engine is recorded before it is spawned, with `pgid` 0, no
// `start_ticks` and its `group_token` (and, for a new launch, the
// `workload_id` "pending-" and the token, its real id being made from its
// pid): a worker killed between the spawn and the record of the group left
// the engine findable by its token. Once the spawn has returned, the record
// names the group as above. Older workers took a `pgid` of 0 for nobody's.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::engine {

inline constexpr std::string_view kProcessStateFileName = "process-workloads.json";

class ProcessRuntimeError {
 public:
  enum class Kind : std::uint8_t { State, Spawn };
  [[nodiscard]] static ProcessRuntimeError state(std::string message) { return {Kind::State, std::move(message)}; }
  [[nodiscard]] static ProcessRuntimeError spawn(std::string os_error) { return {Kind::Spawn, std::move(os_error)}; }
  [[nodiscard]] Kind kind() const { return kind_; }
  // The state failure's message, or "spawn engine process: " and the system's error.
  [[nodiscard]] std::string display() const;
  bool operator==(const ProcessRuntimeError&) const = default;

 private:
  ProcessRuntimeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

struct PersistedProcess {
  std::string workload_id;
  std::int32_t pgid = 0;
  std::string host;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::vector<std::uint32_t> gpu_ids;
  std::optional<std::uint64_t> start_ticks;  // left out when it could not be read
  std::optional<std::int32_t> sid;           // left out when unknown
  std::optional<std::string> group_token;    // left out when unknown (older files)
  bool operator==(const PersistedProcess&) const = default;
};

struct PersistedProcessState {
  std::uint32_t supervisor_pid = 0;
  std::optional<std::string> supervisor_instance_token;
  std::vector<PersistedProcess> workloads;
  bool operator==(const PersistedProcessState&) const = default;
};

// This worker process's instance token (its pid, ":" and its start time).
[[nodiscard]] std::string worker_instance_token();
[[nodiscard]] std::filesystem::path process_state_file_name(const std::filesystem::path& runtime_dir);

[[nodiscard]] std::string encode_process_state(const PersistedProcessState& state);
// The parser's message (with its position) on failure.
[[nodiscard]] std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text);

// Every write of the state file in this process holds this lock for its
// whole snapshot-and-write, so a later snapshot is never overwritten by an
// earlier one. Blocking: take it on the blocking pool only.
[[nodiscard]] std::mutex& process_state_write_mutex();

// Replaces the state file with this worker's pid, token and `records`: the
// temporary "process-workloads.tmp-<pid>" beside it, flushed, then one
// rename. Blocking; the caller holds process_state_write_mutex().
[[nodiscard]] std::expected<void, ProcessRuntimeError> write_process_state(
    const std::filesystem::path& state_path, const std::vector<PersistedProcess>& records);

// Stops the engines that another worker process recorded (SIGTERM to each
// group, 0.5 s on `clock`, SIGKILL, their GPUs held for 60 s) and rewrites
// the file as this worker's empty state. A missing file, or one this worker
// wrote, is left alone; an unreadable one fails before any signal. A group is
// signalled only while it still carries the recorded identity: its leader's
// pid with the recorded start time, or, the leader gone, a process of the
// group that started no earlier and lives in the recorded session or carries
// the recorded group token (a record without them is never signalled, and a
// leaderless group it names is logged for an operator to end, as is one whose
// members carry no group token at all when no session was recorded): the
// pid, and with it the group id, may belong to sshd or a user's shell by now.
// A record written before its spawn (`pgid` 0) signals the groups of the
// processes that carry its token, and is dropped when none does: the spawn
// never happened. The held GPUs go into `reservations`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> reclaim_previous_workloads(
    std::filesystem::path runtime_dir, ClockPtr clock, std::shared_ptr<telemetry::GpuReservationRegistry> reservations);

}  // namespace tlvn::engine
