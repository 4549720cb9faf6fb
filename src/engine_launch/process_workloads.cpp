#include "engine_launch/process_workloads.hpp"
#include "core/race.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "engine_launch/engine_http.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "engine_launch/launch_custody.hpp"
#include "engine_launch/process_runtime.hpp"
#include "link/commands/task_handle.hpp"
#include "link/session/container_event.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn::engine {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using link::ModuleError;

constexpr log::Logger kProcessWorkloadsLog{"tolvane_worker::staging::process"};
constexpr std::chrono::milliseconds kHealthProbeLimit{5000};
constexpr std::chrono::seconds kHealthProbeInterval{5};

// The exit the workload's record keeps: exited normally and its code, or a
// signal's end as "not normally" with code 0.
void record_exit(ProcessWorkload& w, const std::optional<EngineExit>& exit) {
  w.exited_normally = exit && exit->exited_normally;
  w.exit_code = w.exited_normally ? exit->code : 0;
}

// The end of an engine whose exit was observed: what is left of its group
// dies while the zombie leader still holds the group's id, then the leader
// is reaped. Table lock held: nothing here waits.
std::optional<EngineExit> finish_observed_exit(ProcessWorkload& w) {
  if (w.process_group) signal_process_group(*w.process_group, SIGKILL);
  auto exit = w.process ? w.process->reap() : std::nullopt;
  record_exit(w, exit);
  w.process.reset();
  w.process_group.reset();
  return exit;
}

// Exited per a non-blocking look; a failed look counts as still running.
std::optional<EngineExit> observed_exit(const ProcessWorkload& w) {
  if (!w.process) return std::nullopt;
  auto peek = w.process->peek_exit();
  if (!peek) return std::nullopt;
  return *peek;
}

ClockPtr clock_of(const std::shared_ptr<const link::ModuleContext>& ctx) {
  return ctx && ctx->clock ? ctx->clock : real_clock();
}

std::vector<PersistedProcess> snapshot_for_state(ProcessWorkloadTable& table, const fs::path& state_path) {
  const std::lock_guard lock(table.mutex);
  std::vector<PersistedProcess> records;
  // Every engine is spawned into a group of its own in the worker's session,
  // which is unknown (0) where the session's leader is outside the pid
  // namespace; the group token tells the group in any case.
  const pid_t own_session = ::getsid(0);
  const auto session = own_session > 0 ? std::optional<std::int32_t>(own_session) : std::nullopt;
  for (const auto& [id, w] : table.workloads) {
    if (!w.process_group || w.state_path != state_path) continue;
    std::optional<std::string> token;
    if (w.process && !w.process->group_token().empty()) token = w.process->group_token();
    records.push_back({id, *w.process_group, std::string(kProcessEngineHost), w.port, w.engine, w.engine_image,
                       parse_gpu_list(w.command.cuda_visible_devices),
                       w.process ? w.process->start_ticks() : std::nullopt, session, std::move(token)});
  }
  // No group yet (pgid 0): only the token can tell the engine, should the
  // spawn have happened after all.
  for (const auto& [token, p] : table.pending_spawns) {
    if (p.state_path != state_path) continue;
    records.push_back({p.record_id, 0, std::string(kProcessEngineHost), p.port, p.engine, p.engine_image,
                       parse_gpu_list(p.cuda_visible_devices), std::nullopt, session, token});
  }
  return records;
}

// Waits for the process to end, without reaping it; false when `limit`
// passed first (none waits without limit).
asio::awaitable<bool> wait_for_engine_exit(const EngineProcess& process, std::optional<std::chrono::milliseconds> limit,
                                           ClockPtr clock) {
  if (!limit) {
    auto wait = process.wait_exit();
    co_await std::move(wait);
    co_return true;
  }
  auto wait = process.wait_exit();
  auto sleep = clock->sleep(*limit);
  auto first = co_await tlvn::race(std::move(wait), std::move(sleep));
  co_return first.index() == 0;
}

// A process that was started but can be kept nowhere: its group is ended
// and its GPUs released.
asio::awaitable<void> discard_engine(std::string workload_id, std::unique_ptr<EngineProcess> process,
                                     ClockPtr clock, std::shared_ptr<telemetry::GpuReservationRegistry> reservations) {
  reservations->stamp(workload_id);
  const std::int64_t group = process->pid();
  signal_process_group(group, SIGTERM);
  auto graceful = wait_for_engine_exit(*process, std::chrono::milliseconds(kStopGrace), clock);
  if (!co_await std::move(graceful)) {
    signal_process_group(group, SIGKILL);
    auto wait = wait_for_engine_exit(*process, std::nullopt, clock);
    (void)co_await std::move(wait);
  }
  signal_process_group(group, SIGKILL);
  (void)process->reap();
}

asio::awaitable<void> persist_or_warn(ProcessWorkloadsPtr table, fs::path state_path, std::string workload_id,
                                      std::string_view warning) {
  auto persist = persist_workload_table(std::move(table), std::move(state_path));
  const auto persisted = co_await std::move(persist);
  if (!persisted)
    kProcessWorkloadsLog.warn(warning, {{"workload_id", workload_id}, {"error", persisted.error().display()}});
}

asio::awaitable<void> supervise_process_workload(std::string id, std::shared_ptr<const link::ModuleContext> ctx) {
  const ClockPtr clock = clock_of(ctx);
  const auto table_ptr = process_workloads(*ctx);
  auto& table = *table_ptr;
  std::string name;
  std::optional<fs::path> state_path;
  for (;;) {
    co_await clock->sleep(kSupervisorPoll);
    const std::lock_guard lock(table.mutex);
    const auto it = table.workloads.find(id);
    if (it == table.workloads.end()) co_return;
    ProcessWorkload& w = it->second;
    std::optional<EngineExit> exit;
    if (w.process) {
      exit = observed_exit(w);
      if (!exit) continue;
    }
    if (w.stopped) {
      if (!w.process) co_return;
      continue;
    }
    // Without a process the exit was collected, and its group ended, by an exit wait.
    if (w.process) (void)finish_observed_exit(w);
    w.stopped = true;
    name = w.name;
    state_path = w.state_path;
    break;
  }
  table.records.forget(id);
  table.records.reservations->stamp(id);
  if (state_path) {
    auto persist = persist_or_warn(table_ptr, *state_path, id, "could not persist exited process workload");
    co_await std::move(persist);
  }
  // Through the connection up now: the launching one may have ended since.
  auto current = current_connection(table);
  const auto& target = current ? current : ctx;
  link::relay_container_event(target->outbound, link::ContainerEvent{target->node_id, "died", id, std::move(name)});
}

// The endpoint (for a recipe's engine) and the metrics target of a running workload.
void register_process_engine(const WorkloadRecords& records, const std::string& id, std::uint16_t port,
                             bool serves_endpoint, const std::string& engine, const std::string& engine_image,
                             const std::string& cuda_visible_devices) {
  if (serves_endpoint) records.gate->register_engine_endpoint(port, id, std::string(kProcessEngineHost));
  const auto profile = engine::recognize_engine_version(engine, engine_image);
  if (!profile) {
    records.metrics->forget(id);
  } else {
    records.metrics->register_target(
        {id, std::string(kProcessEngineHost), parse_gpu_list(cuda_visible_devices), port, *profile});
  }
}

std::string join_gpu_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (const auto id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

// Spawns and records a new workload; the id is made from the child's pid.
struct InsertedWorkload {
  std::string id;
  fs::path state_path;
  std::shared_ptr<EngineOutputRing> output;
};

// A spawn recorded as pending for as long as it lives: dropped unhandled
// (the caller's wait aborted, the spawn failed), its record goes from the
// table; the next persist leaves it out of the file.
class PendingSpawnRecord {
 public:
  PendingSpawnRecord(ProcessWorkloadTable& table, PendingSpawn pending) : table_(table), token_(pending.group_token) {
    const std::lock_guard lock(table_.mutex);
    table_.pending_spawns.insert_or_assign(token_, std::move(pending));
  }
  PendingSpawnRecord(const PendingSpawnRecord&) = delete;
  PendingSpawnRecord& operator=(const PendingSpawnRecord&) = delete;
  ~PendingSpawnRecord() {
    const std::lock_guard lock(table_.mutex);
    table_.pending_spawns.erase(token_);
  }
  [[nodiscard]] const std::string& token() const { return token_; }

 private:
  ProcessWorkloadTable& table_;
  std::string token_;
};

// The engine's spawn, recorded first: the state file holds its group token
// before the engine exists, so a worker killed between the spawn and the
// record of the engine's group leaves the next worker the token to find
// that group by. Without the record on disk there is no spawn. Under the
// table's lock the caller moves the engine into its place and drops the
// pending record (`place`), so no persist sees neither.
template <class Place>
asio::awaitable<std::expected<SpawnedEngine, ProcessRuntimeError>> recorded_spawn(
    ProcessWorkloadsPtr table_ptr, PendingSpawn pending, EngineCommand command, asio::any_io_executor executor,
    Place place) {
  pending.group_token = new_engine_group_token();
  if (pending.record_id.empty()) pending.record_id = "pending-" + pending.group_token;
  const fs::path state_path = pending.state_path;
  PendingSpawnRecord record(*table_ptr, std::move(pending));
  auto persist = persist_workload_table(table_ptr, state_path);
  if (auto persisted = co_await std::move(persist); !persisted) co_return std::unexpected(std::move(persisted).error());
  auto spawned = spawn_engine_process(command, executor, record.token());
  if (!spawned) {
    {
      const std::lock_guard lock(table_ptr->mutex);
      table_ptr->pending_spawns.erase(record.token());
    }
    auto forget = persist_or_warn(table_ptr, state_path, record.token(), "could not persist a failed engine spawn");
    co_await std::move(forget);
    co_return std::unexpected(std::move(spawned).error());
  }
  {
    const std::lock_guard lock(table_ptr->mutex);
    table_ptr->pending_spawns.erase(record.token());
    place(*spawned);
  }
  co_return std::move(*spawned);
}

template <class MakeId>
asio::awaitable<std::expected<InsertedWorkload, ProcessRuntimeError>> spawn_and_insert(
    EngineCommand command, std::string name, std::string engine, std::string engine_image, std::uint16_t port,
    std::shared_ptr<const link::ModuleContext> ctx, MakeId make_id) {
  const fs::path state_path = process_state_file_name(ctx->runtime_dir);
  const auto table_ptr = process_workloads(*ctx);
  auto& table = *table_ptr;
  PendingSpawn pending{"", "", state_path, port, engine, engine_image, command.cuda_visible_devices};
  std::string id;
  // Entered under the table's lock, in the same section that drops the pending record.
  const auto place = [&](SpawnedEngine& spawned) {
    const pid_t pid = spawned.process->pid();
    const std::string base_id = make_id(pid);
    ProcessWorkload w;
    w.process = std::move(spawned.process);
    w.command = command;
    w.name = std::move(name);
    w.engine = std::move(engine);
    w.engine_image = std::move(engine_image);
    w.state_path = state_path;
    w.process_group = pid;
    w.output = spawned.output;
    w.context = ctx;
    w.port = port;
    id = base_id;
    // Never over an entry of the same id (an earlier engine whose pid came
    // round again, kept under its id by a start): that engine would lose its
    // supervisor and its place in the file, and a later stop of its id would
    // end the new one.
    for (unsigned n = 2; table.workloads.contains(id); ++n) id = fmt::format("{}-{}", base_id, n);
    table.workloads.emplace(id, std::move(w));
  };
  auto spawn = recorded_spawn(table_ptr, std::move(pending), command, ctx->executor, place);
  auto spawned = co_await std::move(spawn);
  if (!spawned) co_return std::unexpected(std::move(spawned).error());
  reserve_workload_gpus(*table.records.reservations, id, command.cuda_visible_devices);
  co_return InsertedWorkload{std::move(id), state_path, std::move(spawned->output)};
}

// The stop after the workload left the table. The GPUs are released only
// once the engine is gone: a released holder's GPUs count as free 60 s later.
asio::awaitable<void> finish_stop(ProcessWorkloadsPtr table_ptr, std::string workload_id, ProcessWorkload w,
                                  bool keep) {
  auto& table = *table_ptr;
  const ClockPtr clock = clock_of(w.context);
  if (w.process_group) signal_process_group(*w.process_group, SIGTERM);
  if (w.process) {
    auto graceful = wait_for_engine_exit(*w.process, std::chrono::milliseconds(kStopGrace), clock);
    if (!co_await std::move(graceful)) {
      if (w.process_group) signal_process_group(*w.process_group, SIGKILL);
      auto killed = wait_for_engine_exit(*w.process, std::chrono::milliseconds(kKillWait), clock);
      if (!co_await std::move(killed)) {
        // Not reapable yet (uninterruptible sleep): the record, its group and
        // its GPUs stay, in the table and the file, so that a later worker's
        // reclaim still ends it; this task waits on for its end.
        kProcessWorkloadsLog.warn("stopped engine outlives SIGKILL — keeping its record until it ends",
                                  {{"workload_id", workload_id}});
        auto watch = w.process->exit_watch();
        const EngineProcess* parked = w.process.get();
        w.stopped = true;
        std::optional<fs::path> state_path = w.state_path;
        {
          const std::lock_guard lock(table.mutex);
          table.workloads.try_emplace(workload_id, std::move(w));
        }
        if (state_path) {
          auto persist = persist_or_warn(table_ptr, *state_path, workload_id, "could not persist stopped process workload");
          co_await std::move(persist);
        }
        auto ended = EngineProcess::wait_watch(std::move(watch));
        co_await std::move(ended);
        const std::lock_guard lock(table.mutex);
        const auto it = table.workloads.find(workload_id);
        // Taken over meanwhile (another stop, an exit wait that collected it): that caller finishes it.
        if (it == table.workloads.end() || it->second.process.get() != parked) co_return;
        w = std::move(it->second);
        table.workloads.erase(it);
      }
    }
  }
  // Also ends what outlived the engine in its group; the leader is reaped after it.
  (void)finish_observed_exit(w);
  table.records.reservations->stamp(workload_id);
  table.records.forget(workload_id);
  const auto state_path = w.state_path;
  if (keep) {
    w.stopped = true;
    const std::lock_guard lock(table.mutex);
    table.workloads.insert_or_assign(workload_id, std::move(w));
  }
  if (state_path) {
    auto persist = persist_or_warn(table_ptr, *state_path, workload_id, "could not persist stopped process workload");
    co_await std::move(persist);
  }
}

}  // namespace

ProcessWorkloadsPtr process_workloads(const link::ModuleContext& ctx) {
  auto table = ctx.state->shared_part<ProcessWorkloadTable>();
  std::call_once(table->records_once, [&] { table->records = WorkloadRecords::of(*ctx.state); });
  return table;
}

std::vector<std::uint32_t> parse_gpu_list(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (true) {
    const auto comma = text.find(',');
    const auto piece = util::trim(text.substr(0, comma));
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) out.push_back(value);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

void reserve_workload_gpus(telemetry::GpuReservationRegistry& reservations, const std::string& workload_id,
                           std::string_view cuda_visible_devices) {
  auto gpus = parse_gpu_list(cuda_visible_devices);
  if (gpus.empty()) return;
  reservations.put(workload_id, std::move(gpus), true);
}

asio::awaitable<std::expected<void, ProcessRuntimeError>> persist_workload_table(ProcessWorkloadsPtr table,
                                                                                 fs::path state_path) {
  // Snapshot and write under one lock, in order: the file never goes back to
  // an older snapshot when persists overlap.
  auto job = [table = std::move(table), state_path = std::move(state_path)] {
    const std::lock_guard lock(process_state_write_mutex());
    return write_process_state(state_path, snapshot_for_state(*table, state_path));
  };
  auto persist = spawn_blocking(std::move(job));
  co_return co_await std::move(persist);
}

asio::awaitable<void> stop_process_workload(ProcessWorkloadsPtr table_ptr, std::string workload_id, bool keep) {
  auto& table = *table_ptr;
  ProcessWorkload w;
  {
    const std::lock_guard lock(table.mutex);
    const auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) co_return;
    w = std::move(it->second);
    table.workloads.erase(it);
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (w.context && w.context->executor) executor = w.context->executor;
  // Once begun, a stop finishes in a task of its own: a command's time limit
  // drops only the caller. Dropped halfway, the stop would leave the engine
  // running, recorded nowhere, its GPUs counted free, and never killed.
  const auto stop = link::TaskHandle::spawn(executor, finish_stop(std::move(table_ptr), std::move(workload_id), std::move(w), keep),
                                            "process workload stop");
  auto joined = stop.join();
  co_await std::move(joined);
}

void spawn_workload_supervisor(const std::string& workload_id, std::shared_ptr<const link::ModuleContext> ctx) {
  const auto executor = ctx->executor;
  (void)link::TaskHandle::spawn(executor, supervise_process_workload(workload_id, std::move(ctx)),
                                "process workload supervisor");
}

void adopt_connection(ProcessWorkloadTable& table, std::shared_ptr<const link::ModuleContext> ctx) {
  {
    const std::lock_guard lock(table.connection_mutex);
    table.connection = ctx;
  }
  struct Running {
    std::string id;
    std::uint16_t port;
    bool serves_endpoint;
    std::string engine;
    std::string engine_image;
    std::string cuda_visible_devices;
  };
  std::vector<Running> running;
  {
    const std::lock_guard lock(table.mutex);
    for (const auto& [id, w] : table.workloads)
      if (w.process && !w.stopped)
        running.push_back({id, w.port, w.serves_endpoint, w.engine, w.engine_image, w.command.cuda_visible_devices});
  }
  // Outside the table's lock: the gate and the registry have locks of their own.
  for (const auto& r : running)
    register_process_engine(table.records, r.id, r.port, r.serves_endpoint, r.engine, r.engine_image, r.cuda_visible_devices);
}

std::shared_ptr<const link::ModuleContext> current_connection(ProcessWorkloadTable& table) {
  const std::lock_guard lock(table.connection_mutex);
  return table.connection.lock();
}

asio::awaitable<std::expected<void, std::string>> start_process_workload(ProcessWorkloadsPtr table_ptr,
                                                                         std::string workload_id) {
  auto& table = *table_ptr;
  EngineCommand command;
  std::shared_ptr<const link::ModuleContext> ctx;
  std::optional<fs::path> state_path;
  std::string engine;
  std::string engine_image;
  std::uint16_t port = 0;
  bool serves_endpoint = false;
  {
    const std::lock_guard lock(table.mutex);
    const auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) co_return std::unexpected(std::string("process workload not found"));
    const ProcessWorkload& w = it->second;
    if (w.process) {
      const auto peek = w.process->peek_exit();
      if (!peek || !*peek) co_return std::expected<void, std::string>{};
    }
    command = w.command;
    ctx = w.context;
    state_path = w.state_path;
    engine = w.engine;
    engine_image = w.engine_image;
    port = w.port;
    serves_endpoint = w.serves_endpoint;
  }
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  if (ctx) executor = ctx->executor;
  std::unique_ptr<EngineProcess> orphan;
  // Entered under the table's lock, in the same section that drops the pending record.
  const auto place = [&](SpawnedEngine& spawned) {
    const auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end()) {
      orphan = std::move(spawned.process);
      return;
    }
    ProcessWorkload& w = it->second;
    // An exit seen above but not handled yet: its group ends before the record moves on.
    if (w.process) (void)finish_observed_exit(w);
    w.process_group = spawned.process->pid();
    w.process = std::move(spawned.process);
    w.output = spawned.output;
    w.exited_normally = false;
    w.exit_code = 0;
    w.stopped = false;
  };
  std::expected<SpawnedEngine, ProcessRuntimeError> spawned;
  if (state_path) {
    PendingSpawn pending{workload_id, "", *state_path, port, engine, engine_image, command.cuda_visible_devices};
    auto spawn = recorded_spawn(table_ptr, std::move(pending), command, executor, place);
    spawned = co_await std::move(spawn);
  } else {
    spawned = spawn_engine_process(command, executor);
    if (spawned) {
      const std::lock_guard lock(table.mutex);
      place(*spawned);
    }
  }
  if (!spawned) co_return std::unexpected(map_engine_launch_outcome(spawned.error()));
  reserve_workload_gpus(*table.records.reservations, workload_id, command.cuda_visible_devices);
  if (orphan) {
    // Recorded nowhere, so supervised by nobody: ended before the answer.
    auto discard = discard_engine(workload_id, std::move(orphan), clock_of(ctx), table.records.reservations);
    co_await std::move(discard);
    co_return std::unexpected(std::string("process workload was removed"));
  }
  if (state_path) {
    auto persist = persist_workload_table(table_ptr, *state_path);
    const auto persisted = co_await std::move(persist);
    if (!persisted) {
      // Unrecorded in the file it would be left behind by a crash: stopped, kept as stopped.
      auto stop = stop_process_workload(table_ptr, workload_id, true);
      co_await std::move(stop);
      co_return std::unexpected(persisted.error().display());
    }
  }
  // The stop or exit before forgot both; a recipe's engine serves at its port again.
  register_process_engine(table.records, workload_id, port, serves_endpoint, engine, engine_image, command.cuda_visible_devices);
  if (ctx) spawn_workload_supervisor(workload_id, ctx);
  co_return std::expected<void, std::string>{};
}

std::vector<std::string> running_process_command_lines(ProcessWorkloadTable& table) {
  const std::lock_guard lock(table.mutex);
  std::vector<std::string> lines;
  for (const auto& [id, w] : table.workloads) {
    if (!w.process) continue;
    if (const auto peek = w.process->peek_exit(); peek && *peek) continue;
    std::string line = w.command.program;
    for (const auto& arg : w.command.args) line += ' ' + arg;
    for (const auto& [key, value] : w.command.env) line += fmt::format(" {}={}", key, value);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string map_engine_launch_outcome(const ProcessRuntimeError& error) { return error.display(); }

asio::awaitable<std::expected<ProcessLaunchResult, std::string>> launch_process_engine(
    ProcessLaunch launch, std::shared_ptr<const link::ModuleContext> ctx) {
  const ClockPtr clock = clock_of(ctx);
  const auto table_ptr = process_workloads(*ctx);
  auto reclaim = reclaim_previous_workloads(ctx->runtime_dir, clock, table_ptr->records.reservations);
  if (auto reclaimed = co_await std::move(reclaim); !reclaimed) co_return std::unexpected(reclaimed.error().display());
  if (auto checked = require_engine_image_digest(launch.image); !checked)
    co_return std::unexpected(std::move(checked).error());
  auto words = split_command_words(launch.engine_command);
  if (words.empty()) co_return std::unexpected(std::string("process engine command is empty"));
  EngineCommand command;
  command.program = std::move(words.front());
  command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  command.args.insert(command.args.end(), launch.args.begin(), launch.args.end());
  for (const auto& entry : launch.env) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) command.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  command.cuda_visible_devices = join_gpu_ids(launch.gpu_ids);

  auto insert = spawn_and_insert(std::move(command), launch.name, launch.engine, launch.engine_image, launch.port,
                                 ctx, [](pid_t pid) { return fmt::format("process-{}", pid); });
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return std::unexpected(map_engine_launch_outcome(inserted.error()));
  const std::string id = inserted->id;
  // From here to the supervisor's start the engine is in custody: a launch
  // cut short (its connection ended, say) leaves no engine behind, running
  // unwatched on its GPUs.
  LaunchCustody custody(
      ctx->executor, [table_ptr, id]() { return stop_process_workload(table_ptr, id, false); }, "abandoned process engine launch");
  auto persist = persist_workload_table(table_ptr, inserted->state_path);
  if (auto persisted = co_await std::move(persist); !persisted) {
    custody.settle();
    auto stop = stop_process_workload(table_ptr, id, false);
    co_await std::move(stop);
    co_return std::unexpected(persisted.error().display());
  }

  const auto deadline = clock->steady_now() + launch.health_timeout;
  auto& table = *table_ptr;
  for (;;) {
    std::optional<EngineExit> exit;
    {
      const std::lock_guard lock(table.mutex);
      const auto it = table.workloads.find(id);
      if (it != table.workloads.end() && it->second.process) {
        exit = observed_exit(it->second);
        if (exit) {
          (void)finish_observed_exit(it->second);
          table.workloads.erase(it);
        }
      }
    }
    if (exit) {
      custody.settle();
      const std::string logs = tail_engine_log_ring(*inserted->output);
      table_ptr->records.reservations->stamp(id);
      auto persist_after = persist_workload_table(table_ptr, inserted->state_path);
      (void)co_await std::move(persist_after);
      co_return std::unexpected(fmt::format("engine process exited ({}); logs (tail): {}", exit->text(), logs));
    }
    // A path without its leading "/" would be glued to the port: such a URL never answers.
    if (launch.health_path.starts_with('/')) {
      auto probe = engine_http_get(std::string(kProcessEngineHost), launch.port, launch.health_path, kHealthProbeLimit);
      const auto answer = co_await std::move(probe);
      if (answer && answer->status >= 200 && answer->status <= 299) {
        {
          const std::lock_guard lock(table.mutex);
          if (const auto it = table.workloads.find(id); it != table.workloads.end()) it->second.serves_endpoint = true;
        }
        custody.settle();
        spawn_workload_supervisor(id, ctx);
        co_return ProcessLaunchResult{id, std::string(kProcessEngineHost)};
      }
    }
    if (clock->steady_now() >= deadline) {
      const std::string logs = tail_engine_log_ring(*inserted->output);
      custody.settle();
      auto stop = stop_process_workload(table_ptr, id, false);
      co_await std::move(stop);
      co_return std::unexpected(fmt::format("engine health check timed out; logs (tail): {}", logs));
    }
    co_await clock->sleep(kHealthProbeInterval);
  }
}

asio::awaitable<std::expected<std::string, ModuleError>> launch_process_container(
    ProcessContainerLaunch launch, std::shared_ptr<const link::ModuleContext> ctx) {
  const auto table_ptr = process_workloads(*ctx);
  if (auto checked = require_engine_image_digest(launch.image); !checked)
    co_return std::unexpected(ModuleError::capability_unavailable(std::move(checked).error()));
  const auto engine_command = util::env_var_nonempty("TLVN_PROCESS_ENGINE_COMMAND");
  auto words = engine_command ? split_command_words(*engine_command) : std::vector<std::string>{};
  if (words.empty())
    co_return std::unexpected(
        ModuleError::capability_unavailable("TLVN_PROCESS_ENGINE_COMMAND is required for process runtime"));
  EngineCommand command;
  command.program = std::move(words.front());
  command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
  if (launch.command)
    for (auto& word : split_command_words(*launch.command)) command.args.push_back(std::move(word));
  command.env = std::move(launch.env);
  command.cuda_visible_devices = join_gpu_ids(launch.gpu_ids);

  const std::string name = launch.name;
  auto insert = spawn_and_insert(std::move(command), launch.name, std::string(), launch.image, launch.port, ctx,
                                 [name](pid_t pid) { return fmt::format("process-{}-{}", name, pid); });
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return std::unexpected(ModuleError::other(map_engine_launch_outcome(inserted.error())));
  const std::string id = inserted->id;
  LaunchCustody custody(
      ctx->executor, [table_ptr, id]() { return stop_process_workload(table_ptr, id, false); }, "abandoned process container launch");
  auto persist = persist_workload_table(table_ptr, inserted->state_path);
  if (auto persisted = co_await std::move(persist); !persisted) {
    custody.settle();
    auto stop = stop_process_workload(table_ptr, id, false);
    co_await std::move(stop);
    co_return std::unexpected(ModuleError::other(persisted.error().display()));
  }
  custody.settle();
  spawn_workload_supervisor(id, ctx);
  co_return id;
}

bool process_workload_running(ProcessWorkloadTable& table, const std::string& workload_id) {
  const std::lock_guard lock(table.mutex);
  const auto it = table.workloads.find(workload_id);
  if (it == table.workloads.end() || !it->second.process) return false;
  const auto peek = it->second.process->peek_exit();
  return !peek || !*peek;
}

std::string process_workload_logs(ProcessWorkloadTable& table, const std::string& workload_id) {
  std::shared_ptr<EngineOutputRing> output;
  {
    const std::lock_guard lock(table.mutex);
    const auto it = table.workloads.find(workload_id);
    if (it == table.workloads.end() || !it->second.output) return {};
    output = it->second.output;
  }
  return tail_engine_log_ring(*output);
}

asio::awaitable<std::expected<std::optional<int>, std::string>> wait_process_workload_exit(
    ProcessWorkloadsPtr table_ptr, std::string workload_id, std::chrono::milliseconds timeout, ClockPtr clock) {
  const auto deadline = clock->steady_now() + timeout;
  auto& table = *table_ptr;
  for (;;) {
    std::optional<std::optional<int>> result;
    {
      const std::lock_guard lock(table.mutex);
      const auto it = table.workloads.find(workload_id);
      if (it == table.workloads.end()) {
        result.emplace(std::nullopt);
      } else {
        ProcessWorkload& w = it->second;
        bool ended = !w.process;
        if (w.stopped && w.process) {
          // A stop still waiting for this engine owns its record and reaps it.
          if (const auto exit = observed_exit(w))
            result.emplace(exit->exited_normally ? std::optional<int>(exit->code) : std::nullopt);
        } else if (w.process && observed_exit(w)) {
          // The group ends before the leader is reaped; the supervisor still reports the exit.
          if (w.process_group) signal_process_group(*w.process_group, SIGKILL);
          record_exit(w, w.process->reap());
          w.process.reset();
          w.process_group.reset();
          ended = true;
        }
        if (ended) result.emplace(w.exited_normally ? std::optional<int>(w.exit_code) : std::nullopt);
      }
    }
    if (result) co_return *result;
    if (clock->steady_now() >= deadline) co_return std::unexpected(std::string("process wait timed out"));
    co_await clock->sleep(kProcessWaitPoll);
  }
}

}  // namespace tlvn::engine
