#pragma once
// The process runtime's workloads: one table per process (a part of its
// CommandState) from workload id to engine process, outliving controller
// connections, and what acts on it:
// the supervisor that notices an engine's exit, the stop by signals to the
// engine's process group, the persist of the table into the state file, the
// start of a stopped or exited workload again, the census of running command
// lines, and the operations behind the "cmd:docker_" commands in the process
// runtime.
//
// The table's lock is a plain mutex held only for short in-memory sections:
// never across a wait for a process, an HTTP request or a file operation.
// Every exit is observed without reaping; the group is signalled, then the
// leader reaped (see engine_process.hpp).
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_launch/engine_process.hpp"
#include "engine_launch/process_state.hpp"
#include "engine_launch/workload_records.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::engine {

inline constexpr std::chrono::milliseconds kSupervisorPoll{250};
inline constexpr std::chrono::seconds kStopGrace{30};
// How long a stop waits for an engine after SIGKILL before it keeps the
// record and waits on in the background.
inline constexpr std::chrono::seconds kKillWait{30};
inline constexpr std::chrono::milliseconds kProcessWaitPoll{250};
inline constexpr std::string_view kProcessEngineHost = "127.0.0.1";

struct ProcessWorkload {
  std::unique_ptr<EngineProcess> process;  // until the engine is reaped
  EngineCommand command;
  std::string name;
  std::string engine;
  std::string engine_image;
  std::optional<std::filesystem::path> state_path;
  std::optional<std::int32_t> process_group;  // while the engine's group may hold processes
  bool exited_normally = false;
  int exit_code = 0;
  std::shared_ptr<EngineOutputRing> output;
  std::shared_ptr<const link::ModuleContext> context;  // of the launching connection
  std::uint16_t port = 0;
  bool stopped = false;  // stopped on request and kept, or its exit handled
  // Launched by a recipe, so its port belongs in the engine endpoint table
  // whenever it runs (a container command's launch never registers one).
  bool serves_endpoint = false;
};

// An engine about to be spawned: recorded in the state file before the
// spawn, so that a worker killed between the spawn and the record of the
// engine's group still leaves its group token behind for the next worker.
struct PendingSpawn {
  std::string record_id;  // the workload's id, or "pending-" and the token before there is one
  std::string group_token;
  std::filesystem::path state_path;
  std::uint16_t port = 0;
  std::string engine;
  std::string engine_image;
  std::string cuda_visible_devices;
};

struct ProcessWorkloadTable {
  std::mutex mutex;
  std::map<std::string, ProcessWorkload> workloads;
  // Spawns under way, by group token.
  std::map<std::string, PendingSpawn> pending_spawns;
  // The connection adopted last (adopt_connection). Not owned here: a
  // connection's context lives as long as the connection and the tasks it
  // started, never past the event loop it names.
  std::mutex connection_mutex;
  std::weak_ptr<const link::ModuleContext> connection;
  // The command state's records its workloads are entered in; set once, by
  // process_workloads.
  std::once_flag records_once;
  WorkloadRecords records;
};
using ProcessWorkloadsPtr = std::shared_ptr<ProcessWorkloadTable>;
// The table of the process whose command state `ctx` carries.
[[nodiscard]] ProcessWorkloadsPtr process_workloads(const link::ModuleContext& ctx);

// Decimal GPU indices separated by ","; pieces that are no such number are skipped.
[[nodiscard]] std::vector<std::uint32_t> parse_gpu_list(std::string_view text);
void reserve_workload_gpus(telemetry::GpuReservationRegistry& reservations, const std::string& workload_id,
                           std::string_view cuda_visible_devices);

// Writes the table's running workloads recorded under `state_path`.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> persist_workload_table(
    ProcessWorkloadsPtr table, std::filesystem::path state_path);

// SIGTERM to the group, up to 30 s on the workload's clock, SIGKILL; an
// unknown id does nothing. `keep` leaves the workload in the table as stopped.
// Runs in a task of its own once the workload is taken: cancelling the
// caller does not cut the stop short.
[[nodiscard]] boost::asio::awaitable<void> stop_process_workload(ProcessWorkloadsPtr table, std::string workload_id,
                                                                bool keep);

void spawn_workload_supervisor(const std::string& workload_id, std::shared_ptr<const link::ModuleContext> ctx);

// A controller connection is up. Engines outlive connections: their ends are
// reported through the newest connection rather than the one that launched
// them, whose sender is closed by then; and the connection start rebuilds
// the endpoint table and the metrics registry from Docker's containers, so
// the running process engines are registered again.
// None forgets the one adopted before.
void adopt_connection(ProcessWorkloadTable& table, std::shared_ptr<const link::ModuleContext> ctx);
// The connection adopted last while it lasts; none before the first.
[[nodiscard]] std::shared_ptr<const link::ModuleContext> current_connection(ProcessWorkloadTable& table);

// Starts a stopped or exited workload again with its recorded command; a
// running one is left as it is.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> start_process_workload(
    ProcessWorkloadsPtr table, std::string workload_id);

// Program, arguments and "KEY=value" pairs of every running workload, joined by spaces.
[[nodiscard]] std::vector<std::string> running_process_command_lines(ProcessWorkloadTable& table);

[[nodiscard]] std::string map_engine_launch_outcome(const ProcessRuntimeError& error);

// The launch of a recipe in the process runtime (ProcessRuntime::launch).
struct ProcessLaunch {
  std::string engine_command;  // TLVN_PROCESS_ENGINE_COMMAND as read
  std::string name;
  std::string engine;
  std::string engine_image;
  std::string image;
  std::vector<std::int64_t> gpu_ids;
  std::vector<std::string> env;
  std::vector<std::string> args;
  std::string health_path;
  std::chrono::nanoseconds health_timeout{};
  std::uint16_t port = 0;
};
struct ProcessLaunchResult {
  std::string workload_id;
  std::string host;
};
[[nodiscard]] boost::asio::awaitable<std::expected<ProcessLaunchResult, std::string>> launch_process_engine(
    ProcessLaunch launch, std::shared_ptr<const link::ModuleContext> ctx);

// cmd:docker_launch in the process runtime.
struct ProcessContainerLaunch {
  std::string image;
  std::optional<std::string> command;
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::int64_t> gpu_ids;
  std::string name = "engine";
  std::uint16_t port = 0;
};
// The workload id, or the command's error.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, link::ModuleError>> launch_process_container(
    ProcessContainerLaunch launch, std::shared_ptr<const link::ModuleContext> ctx);

// cmd:docker_inspect: in the table, with its process, and not seen to have exited.
[[nodiscard]] bool process_workload_running(ProcessWorkloadTable& table, const std::string& workload_id);
// cmd:docker_logs: the retained output, empty for an unknown id.
[[nodiscard]] std::string process_workload_logs(ProcessWorkloadTable& table, const std::string& workload_id);
// cmd:docker_wait_exit: the exit code, none after a signal or for an unknown
// id; "process wait timed out" past `timeout` on `clock`.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<int>, std::string>> wait_process_workload_exit(
    ProcessWorkloadsPtr table, std::string workload_id, std::chrono::milliseconds timeout, ClockPtr clock);

}  // namespace tlvn::engine
