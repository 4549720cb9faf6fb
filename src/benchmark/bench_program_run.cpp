#include "benchmark/bench_program_run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <variant>

#include "benchmark/bench_result.hpp"
#include "core/child_process.hpp"
#include "core/group_spawn.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "engine_launch/engine_process.hpp"
#include "link/commands/task_handle.hpp"
#include "link/json_dom.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::benchmark {
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

const log::Logger kBenchRunLog("bench.run");

// After the leader has exited and its group was killed, output still held
// open by a process that left the group is waited for this long.
constexpr std::chrono::seconds kBenchDrainGrace{2};

constexpr std::size_t kRunQueueDepth = 4;

struct OutputLine {
  std::string text;
};
struct OverlongLine {};
struct OutputEnd {};
struct RunCancelled {};
struct EngineReport {
  std::optional<BenchEngineEnded> ended;
};
struct LeaderExited {};
struct DrainOver {};
using RunEvent = std::variant<OutputLine, OverlongLine, OutputEnd, RunCancelled, EngineReport, LeaderExited, DrainOver>;
using EventQueue = asio::experimental::concurrent_channel<void(boost::system::error_code, RunEvent)>;

asio::awaitable<void> post_event(std::shared_ptr<EventQueue> queue, RunEvent event) {
  auto send = queue->async_send(boost::system::error_code{}, std::move(event), use_tuple);
  (void)co_await std::move(send);
}

asio::awaitable<void> read_stdout(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                  std::shared_ptr<EventQueue> queue) {
  std::vector<char> buffer(kBenchReadBytes);
  BenchLineSplitter splitter(kBenchOutputLineLimit);
  std::vector<RunEvent> lines;
  const auto keep = [&](std::string line, bool cut) {
    if (cut)
      lines.emplace_back(OverlongLine{});
    else
      lines.emplace_back(OutputLine{std::move(line)});
  };
  for (;;) {
    auto read = pipe->async_read_some(asio::buffer(buffer), use_tuple);
    auto [ec, n] = co_await std::move(read);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) break;
    splitter.feed(std::string_view(buffer.data(), n), keep);
    for (auto& line : lines) {
      auto post = post_event(queue, std::move(line));
      co_await std::move(post);
    }
    lines.clear();
  }
  splitter.finish(keep);
  for (auto& line : lines) {
    auto post = post_event(queue, std::move(line));
    co_await std::move(post);
  }
  auto end = post_event(queue, OutputEnd{});
  co_await std::move(end);
}

asio::awaitable<void> collect_stderr(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                     std::shared_ptr<BenchStderrTail> tail, std::shared_ptr<std::mutex> mutex) {
  std::vector<char> buffer(kBenchReadBytes);
  BenchLineSplitter splitter(kBenchStderrLineBytes);
  const auto add = [&](std::string line, bool /*cut*/) {
    const std::lock_guard lock(*mutex);
    tail->add_line(util::lossy_utf8(line));
  };
  for (;;) {
    auto read = pipe->async_read_some(asio::buffer(buffer), use_tuple);
    auto [ec, n] = co_await std::move(read);
    if (ec) break;
    splitter.feed(std::string_view(buffer.data(), n), add);
  }
  splitter.finish(add);
}

// Posts RunCancelled once this run is cancelled; other runs' cancels only wake it.
asio::awaitable<void> watch_cancel(std::shared_ptr<BenchCancelToken> cancel, std::int64_t result_id,
                                   std::shared_ptr<EventQueue> queue) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto registration = cancel->notifier.register_waiter(executor);
    if (cancel->is_run_cancelled(result_id)) break;
    auto wait = registration.wait();
    co_await std::move(wait);
  }
  auto post = post_event(queue, RunCancelled{});
  co_await std::move(post);
}

asio::awaitable<void> forward_engine_report(std::shared_ptr<BenchEngineChannel> channel,
                                            std::shared_ptr<EventQueue> queue) {
  auto receive = channel->async_receive(use_tuple);
  auto [ec, ended] = co_await std::move(receive);
  if (ec) co_return;
  auto post = post_event(queue, EngineReport{std::move(ended)});
  co_await std::move(post);
}

asio::awaitable<void> watch_exit(util::UniqueFd watch, std::shared_ptr<EventQueue> queue) {
  auto wait = engine::EngineProcess::wait_watch(std::move(watch));
  co_await std::move(wait);
  auto post = post_event(queue, LeaderExited{});
  co_await std::move(post);
}

asio::awaitable<void> drain_timer(std::shared_ptr<EventQueue> queue) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kBenchDrainGrace);
  auto [ec] = co_await timer.async_wait(use_tuple);
  if (ec) co_return;
  auto post = post_event(queue, DrainOver{});
  co_await std::move(post);
}

// The run's tasks; all of them are aborted when the run step leaves, however it leaves.
class RunTasks {
 public:
  explicit RunTasks(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  RunTasks(const RunTasks&) = delete;
  RunTasks& operator=(const RunTasks&) = delete;
  ~RunTasks() { abort_all(); }
  link::TaskHandle spawn(asio::awaitable<void> task, std::string what) {
    auto handle = link::TaskHandle::spawn(executor_, std::move(task), std::move(what));
    tasks_.push_back(handle);
    return handle;
  }
  void abort_all() {
    for (const auto& t : tasks_) t.abort();
  }

 private:
  asio::any_io_executor executor_;
  std::vector<link::TaskHandle> tasks_;
};

// The program's reaper, told to end the run and itself reaped when the run
// step is dropped before it could do so itself.
class ChildGuard {
 public:
  explicit ChildGuard(std::unique_ptr<engine::EngineProcess> process) : process_(std::move(process)) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  // The reaper ends once every process beneath it is reaped, which a process
  // stuck in the kernel can put off indefinitely: its wait goes to a thread
  // of its own rather than hold the event loop's thread.
  ~ChildGuard() {
    if (!process_) return;
    end_run();
    const pid_t pid = process_->pid();
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::thread([pid] { (void)::waitpid(pid, nullptr, 0); }).detach();
  }
  [[nodiscard]] engine::EngineProcess& process() { return *process_; }
  // The reaper kills the program's group and every process beneath it, a
  // grandchild that left the group included, and exits once all are reaped.
  // Safe while the reaper is not reaped: its id cannot be reused before.
  void end_run() {
    if (process_) (void)::kill(process_->pid(), SIGTERM);
  }
  std::optional<engine::EngineExit> reap() {
    if (!process_) return std::nullopt;
    auto exit = process_->reap();
    process_.reset();
    return exit;
  }

 private:
  std::unique_ptr<engine::EngineProcess> process_;
};

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

struct AerRead {
  std::shared_ptr<gpu::GpuBackend> gpu;
  std::vector<std::int64_t> gpu_ids;
  fs::path sysfs_root;
  std::optional<AerTotals> operator()() const {
    if (!gpu) return std::nullopt;
    return read_aer_totals(*gpu, gpu_ids, sysfs_root);
  }
};

}  // namespace

void read_bench_output_line(const std::string& raw, BenchOutputState& state, BenchProgressState* progress) {
  const std::string text = util::lossy_utf8(raw);
  const auto line = util::trim(text);
  if (line.empty()) return;
  auto parsed = link::parse_json_document(line);
  if (!parsed || !parsed->is_object()) return;
  link::Json value = std::move(*parsed);
  const auto event = value.find("event");
  if (event == value.end() || !event->is_string()) return;
  const auto& kind = event->get_ref<const std::string&>();
  const auto phase = value.find("phase");
  if (kind == "phase") {
    if (phase != value.end() && phase->is_string() && progress) progress->set_phase(phase->get<std::string>());
  } else if (kind == "point") {
    if (phase == value.end() || !phase->is_string() || !progress) return;
    std::optional<std::uint64_t> concurrency;
    if (const auto c = value.find("concurrency"); c != value.end() && c->is_number_unsigned())
      concurrency = c->get<std::uint64_t>();
    else if (c != value.end() && c->is_number_integer() && c->get<std::int64_t>() >= 0)
      concurrency = static_cast<std::uint64_t>(c->get<std::int64_t>());
    progress->set_phase(phase->get<std::string>(), concurrency);
  } else if (kind == "result") {
    state.result = std::move(value);
  }
}

namespace {

// The last `bytes` of `text`, moved forward to a character boundary.
std::string utf8_tail(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t at = text.size() - bytes;
  while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
  return text.substr(at);
}

// The spawned program's ends of its output pipes; the write ends go once the
// program holds them.
struct SpawnedProgram {
  util::UniqueFd out_read;
  util::UniqueFd out_write;
  util::UniqueFd err_read;
  util::UniqueFd err_write;
  pid_t pid = -1;
  util::UniqueFd pidfd;
};

// Spawns the program on its job file in a reaped group of its own, its
// output into pipes; the text of what failed otherwise.
std::optional<std::string> spawn_bench_program(const BenchProgramRun& run, SpawnedProgram& spawned) {
  std::array<int, 2> out_fds{};
  std::array<int, 2> err_fds{};
  if (::pipe2(out_fds.data(), O_CLOEXEC) != 0) return util::IoError::last().display();
  spawned.out_read = util::UniqueFd(out_fds[0]);
  spawned.out_write = util::UniqueFd(out_fds[1]);
  if (::pipe2(err_fds.data(), O_CLOEXEC) != 0) return util::IoError::last().display();
  spawned.err_read = util::UniqueFd(err_fds[0]);
  spawned.err_write = util::UniqueFd(err_fds[1]);

  GroupSpawnRequest request;
  request.program = run.program.string();
  request.args = {"--job", run.job_file.string()};
  request.env = environment_without_prefix("TLVN_HANDOVER_");
  request.stdout_fd = spawned.out_write.get();
  request.stderr_fd = spawned.err_write.get();
  const auto started = spawn_reaped_group(request);
  if (!started) return started.error().display();
  spawned.out_write.reset();
  spawned.err_write.reset();
  spawned.pid = *started;
  spawned.pidfd = util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, spawned.pid, 0)));
  if (!spawned.pidfd) {
    const auto err = util::IoError::last();
    (void)::kill(spawned.pid, SIGTERM);
    (void)::waitpid(spawned.pid, nullptr, 0);
    return err.display();
  }
  return std::nullopt;
}

// What a run's events showed by the time its output and its program ended.
struct RunEvents {
  BenchOutputState state;
  bool cancelled = false;
  bool overlong = false;
  std::optional<BenchEngineEnded> engine_ended;
};

// Follows the run's events until its output and its program have ended (or
// the output's drain is over); the program is ended early by a cancel, an
// overlong line or the engine's end.
asio::awaitable<RunEvents> follow_bench_run(const std::shared_ptr<EventQueue>& queue, RunTasks& tasks,
                                            ChildGuard& child, BenchProgressState* progress) {
  RunEvents seen;
  bool output_done = false;
  bool exited = false;
  while (!(output_done && exited)) {
    auto receive = queue->async_receive(use_tuple);
    auto [ec, event] = co_await std::move(receive);
    if (ec) break;
    if (auto* line = std::get_if<OutputLine>(&event)) {
      read_bench_output_line(line->text, seen.state, progress);
    } else if (std::holds_alternative<OverlongLine>(event)) {
      // The run's result can no longer be read, so measuring on would only
      // keep the GPUs busy.
      if (!seen.overlong)
        kBenchRunLog.warn("bench output line over the limit", {{"limit", std::to_string(kBenchOutputLineLimit)}});
      seen.overlong = true;
      child.end_run();
    } else if (std::holds_alternative<OutputEnd>(event)) {
      output_done = true;
    } else if (std::holds_alternative<RunCancelled>(event)) {
      seen.cancelled = true;
      child.end_run();
    } else if (auto* report = std::get_if<EngineReport>(&event)) {
      if (report->ended) {
        seen.engine_ended = report->ended;
        child.end_run();
      }
    } else if (std::holds_alternative<LeaderExited>(event)) {
      // The reaper ends only after the program and all it left behind.
      exited = true;
      if (!output_done) (void)tasks.spawn(drain_timer(queue), "bench output drain");
    } else if (std::holds_alternative<DrainOver>(event)) {
      break;
    }
  }
  co_return seen;
}

// The run's outcome from what it showed: the engine's end first, then a
// cancel, an overlong line, and last the program's own exit and result.
BenchOutcome bench_run_outcome(const RunEvents& seen, const std::optional<engine::EngineExit>& exit,
                               const std::string& stderr_text, const std::optional<AerTotals>& before,
                               const std::optional<AerTotals>& after) {
  if (const auto& engine_ended = seen.engine_ended) {
    if (engine_ended->oom_killed) return BenchOom{std::nullopt, "Inference container killed by OOM during benchmark"};
    if (engine_ended->exit_code)
      return BenchFailed{
          BenchFailureKind::Recipe, std::nullopt,
          "Inference container exited during benchmark (exit code " + std::to_string(*engine_ended->exit_code) + ")"};
    return BenchFailed{BenchFailureKind::Recipe, std::nullopt, "Inference container exited during benchmark"};
  }
  if (seen.cancelled) return bench_cancelled_outcome();
  if (seen.overlong)
    return bench_failure_text(telemetry::ErrorReportKind::BenchArtifact, kBenchHarnessError,
                              fmt::format("bench output line longer than the limit of {} MiB ({} bytes) per line",
                                          kBenchOutputLineLimit >> 20, kBenchOutputLineLimit));
  if (exit && exit->exited_normally && exit->code == 0) {
    if (!seen.state.result)
      return bench_failure_text(telemetry::ErrorReportKind::BenchArtifact, kBenchHarnessError,
                                "bench exited 0 but emitted no result event");
    return outcome_from_bench_result(*seen.state.result, before, after);
  }
  return bench_failure_text(
      telemetry::ErrorReportKind::BenchArtifact, kBenchHarnessError,
      "bench harness failed\n--- bench stderr ---\n" + utf8_tail(stderr_text, kBenchStderrReported));
}

}  // namespace

void BenchLineSplitter::keep(std::string_view part) {
  const std::size_t room = limit_ - line_.size();
  if (part.size() > room) cut_ = true;
  line_.append(part.substr(0, room));
}

std::string BenchLineSplitter::take() {
  std::string line = std::move(line_);
  line_.clear();
  cut_ = false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void BenchStderrTail::add_line(std::string_view line) {
  text_.append(line);
  text_.push_back('\n');
  if (text_.size() > kBenchStderrHigh) text_ = utf8_tail(text_, kBenchStderrKeep);
}

asio::awaitable<BenchOutcome> run_bench_program(BenchProgramRun run) {
  const auto executor = co_await asio::this_coro::executor;
  const AerRead read_aer{run.gpu, run.gpu_ids, run.sysfs_root};
  const auto before = co_await spawn_blocking(read_aer);

  SpawnedProgram spawned;
  if (const auto err = spawn_bench_program(run, spawned)) {
    remove_quietly(run.program);
    run.program_hold.reset();
    remove_quietly(run.job_file);
    run.job_hold.reset();
    co_return bench_failure_text(telemetry::ErrorReportKind::BenchArtifact, kBenchArtifactError,
                                 "cannot spawn bench: " + *err);
  }
  const pid_t pid = spawned.pid;
  ChildGuard child(std::make_unique<engine::EngineProcess>(pid, std::move(spawned.pidfd)));
  kBenchRunLog.info("bench program started", {{"pid", std::to_string(pid)}, {"path", run.program.string()}});

  // Few places: a queued line may be as long as the line limit, and the
  // reader waits for room rather than hold more of them in memory.
  auto queue = std::make_shared<EventQueue>(executor, kRunQueueDepth);
  RunTasks tasks(executor);
  auto stdout_pipe = std::make_shared<asio::posix::stream_descriptor>(executor, spawned.out_read.release());
  auto stderr_pipe = std::make_shared<asio::posix::stream_descriptor>(executor, spawned.err_read.release());
  auto tail = std::make_shared<BenchStderrTail>();
  auto tail_mutex = std::make_shared<std::mutex>();
  // Apart from the others: it reads standard error to its end after the race is over.
  RunTasks collector(executor);
  const auto stderr_task = collector.spawn(collect_stderr(stderr_pipe, tail, tail_mutex), "bench stderr collector");
  (void)tasks.spawn(read_stdout(stdout_pipe, queue), "bench output reader");
  (void)tasks.spawn(watch_exit(child.process().exit_watch(), queue), "bench exit watch");
  (void)tasks.spawn(watch_cancel(run.cancel, run.result_id, queue), "bench cancel watch");
  auto engine_channel = std::make_shared<BenchEngineChannel>(executor, 1);
  (void)tasks.spawn(forward_engine_report(engine_channel, queue), "bench engine report");
  (void)tasks.spawn(bench_engine_task(run.engine, run.container_id, run.clock, engine_channel), "bench engine watcher");

  auto following = follow_bench_run(queue, tasks, child, run.progress.get());
  RunEvents seen = co_await std::move(following);
  tasks.abort_all();
  // Reading has ended but the engine may have died first: a program that
  // exits as its engine is killed must not hide the engine's end.
  if (!seen.engine_ended && run.engine) {
    auto look = run.engine->inspect(run.container_id);
    auto engine_state = co_await std::move(look);
    if (engine_state && !engine_state->running)
      seen.engine_ended = BenchEngineEnded{engine_state->exit_code, engine_state->oom_killed};
  }
  const auto exit = child.reap();
  {
    asio::steady_timer limit(executor, kBenchDrainGrace);
    using namespace asio::experimental::awaitable_operators;
    auto join = stderr_task.join();
    auto timed = limit.async_wait(use_tuple);
    (void)co_await tlvn::race(std::move(join), std::move(timed));
  }
  std::string stderr_text;
  {
    const std::lock_guard lock(*tail_mutex);
    stderr_text = tail->text();
  }
  const auto after = co_await spawn_blocking(read_aer);
  remove_quietly(run.program);
  run.program_hold.reset();
  remove_quietly(run.job_file);
  run.job_hold.reset();
  kBenchRunLog.info("bench program ended",
                    {{"pid", std::to_string(pid)}, {"exit", exit ? exit->text() : std::string("unknown")}});
  co_return bench_run_outcome(seen, exit, stderr_text, before, after);
}

}  // namespace tlvn::benchmark
