// The process runtime on real processes: the stand-in engine launched as a
// child of the test in its own process group, its health probed over
// loopback, its exit supervised, stopped by signals, started again; the
// state file beside it. Long waits go through the clock seam.
#include "engine_launch/process_runtime.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <set>

#include "core/child_process.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_clock/fake_clock.hpp"
#include "fake_clock/manual_clock.hpp"
#include "handover/handover_store.hpp"
#include "launch_support.hpp"
#include "link/commands/task_handle.hpp"
#include "process_support.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::ScopedEnv;

constexpr std::string_view kStandIn = TLVN_ENGINE_STAND_IN;
// U+FFFD in UTF-8, which is three bytes long. The size arithmetic on the log tail below depends on
// that length.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

LaunchRequest process_request(std::uint16_t port, std::vector<std::string> args) {
  LaunchRequest r;
  r.name = "recipe-a-1700000000000";
  r.engine = "vllm";
  r.engine_image = "img:v0.26.0";
  r.image = "img:v0.26.0";
  r.args = {"--port", std::to_string(port)};
  r.args.insert(r.args.end(), args.begin(), args.end());
  r.health_path = "/health";
  r.port = port;
  return r;
}

// Reads the digits after the last dash, so "process-4711" gives 4711. It holds for a first launch
// only: an id with a suffix such as "process-reused-4711-2" would give 2, and a restarted workload
// keeps its id while its pid changes. Use table_pid in those cases.
pid_t pid_of(const std::string& workload_id) {
  return static_cast<pid_t>(std::stol(workload_id.substr(workload_id.rfind('-') + 1)));
}

// A missing file and a text that does not parse both give nullopt, so callers can poll while the
// runtime is still writing.
std::optional<PersistedProcessState> state_of(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  auto parsed = parse_process_state(testing::read_text(file));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// An empty set can mean no file, an unreadable one or a file without workloads. Tests that care
// which it is check for the file themselves.
std::set<std::string> state_ids(const fs::path& file) {
  std::set<std::string> ids;
  if (const auto state = state_of(file))
    for (const auto& w : state->workloads) ids.insert(w.workload_id);
  return ids;
}

// A workload counts as running while it has a process group; an exited one keeps its table entry
// without it. This is the set the state file is expected to list. The table's mutex is held for
// the whole walk because the runtime changes the table from its own loop.
std::set<std::string> running_table_ids(ProcessWorkloadTable& table) {
  const std::lock_guard lock(table.mutex);
  std::set<std::string> ids;
  for (const auto& [id, w] : table.workloads)
    if (w.process_group) ids.insert(id);
  return ids;
}

// The pid of the process behind the entry now, which differs from the one in the id after a
// restart. Nullopt covers an unknown id as well as an exited workload.
std::optional<pid_t> table_pid(ProcessWorkloadTable& table, const std::string& id) {
  const std::lock_guard lock(table.mutex);
  const auto it = table.workloads.find(id);
  if (it == table.workloads.end() || !it->second.process) return std::nullopt;
  return it->second.process->pid();
}

// Follows one engine from its launch to its end: what it was started with, what the worker
// recorded about it, and what remains after it is killed from outside.
TEST(ProcessRuntime, EngineGetsItsWordsAndFilteredEnvironmentAndDiesSupervisedWithItsGroup) {
  testing::ProcessBench bench;
  // These are set in the test process, which plays the worker. HF_TOKEN, NCCL_DEBUG and
  // LD_LIBRARY_PATH are expected to reach the engine; LANG, USER and the TLVN_ variables are not.
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  const ScopedEnv hf("HF_TOKEN", "hf-secret");
  const ScopedEnv nccl("NCCL_DEBUG", "INFO");
  const ScopedEnv ld("LD_LIBRARY_PATH", "/opt/engine/lib");
  const ScopedEnv urls("TLVN_CONTROLLER_URLS", "https://controller");
  const ScopedEnv lang("LANG", "C.UTF-8");
  const ScopedEnv user("USER", "someone");
  const auto dump = bench.dir / "dump.txt";
  const auto child_file = bench.dir / "child.pid";
  const std::uint16_t port = free_tcp_port();

  // The command is split at runs of white space and quotes have no meaning, so "a b" in quotes
  // becomes two words, each keeping its quote mark. The request's arguments come after these
  // words.
  ProcessRuntime runtime(fmt::format("  {}   --model   x  \"a b\"  ", kStandIn));
  auto request = process_request(port, {"--dump", dump.string(), "--group-child", child_file.string()});
  // Each entry tests one rule. "B" has no equals sign and is dropped, "C=x=y" is cut at the first
  // one and keeps "x=y", and a TLVN_ name is refused even when the request gives it.
  // CUDA_VISIBLE_DEVICES=9 gives way to the GPU ids, as "2,3".
  request.env = {"A=1", "B", "C=x=y", "TLVN_MODE=1", "CUDA_VISIBLE_DEVICES=9"};
  request.gpu_ids = {2, 3};
  const auto launched = bench.loop.run(runtime.launch(request, bench.ctx));
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_EQ(launched->host, "127.0.0.1");
  ASSERT_TRUE(launched->workload_id.starts_with("process-"));
  const pid_t pid = pid_of(launched->workload_id);
  EXPECT_EQ(launched->workload_id, fmt::format("process-{}", pid));

  EXPECT_EQ(
      testing::dump_lines(dump, "arg="),
      (std::vector<std::string>{std::string(kStandIn), "--model", "x", "\"a", "b\"", "--port", std::to_string(port),
                                "--dump", dump.string(), "--group-child", child_file.string()}));
  const auto env = testing::dump_lines(dump, "env=");
  const auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  for (const auto* want : {"A=1", "C=x=y", "CUDA_VISIBLE_DEVICES=2,3", "HF_TOKEN=hf-secret", "NCCL_DEBUG=INFO",
                           "LD_LIBRARY_PATH=/opt/engine/lib"})
    EXPECT_TRUE(has(want)) << want;
  // Compared by prefix, so no variable whose name begins with B may appear at all, not just the
  // entry "B" itself.
  for (const auto& entry : env)
    for (const auto* refused : {"B", "TLVN_", "LANG=", "USER="}) EXPECT_FALSE(entry.starts_with(refused)) << entry;
  // Counted as well as looked up: with two entries of one name, which of them a program sees would
  // depend on how it searches its environment.
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("CUDA_VISIBLE_DEVICES="); }),
            1);
  // The group's token comes first; the state file records it for a later reclaim.
  ASSERT_FALSE(env.empty());
  // The token is random, so it is taken from the engine's environment here and put into the
  // expected state file below.
  const std::string token_prefix = std::string(kEngineGroupTokenVar) + "=";
  ASSERT_TRUE(env.front().starts_with(token_prefix)) << env.front();
  const std::string token = env.front().substr(token_prefix.size());
  EXPECT_EQ(token.size(), 32u);

  // One compact line naming the engine's group, and no temporary file.
  EXPECT_EQ(
      testing::read_text(bench.state_file()),
      fmt::format(
          R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[{{"workload_id":"process-{}","pgid":{},"host":"127.0.0.1","port":{},"engine":"vllm","engine_image":"img:v0.26.0","gpu_ids":[2,3],"start_ticks":{}{},"group_token":"{}"}}]}})",
          ::getpid(), worker_instance_token(), pid, pid, port, *handover::process_start_ticks(pid),
          testing::recorded_session() ? fmt::format(R"(,"sid":{})", *testing::recorded_session()) : "", token));
  // The state file is the single entry in the runtime directory; a leftover from writing it would
  // make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(bench.ctx->runtime_dir), fs::directory_iterator()), 1);
  // The reservation is keyed by workload id and marked as outside Docker. While the engine lives
  // it has no release time, and after the engine's end the entry stays and gains one.
  const auto held = bench.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests();
  ASSERT_TRUE(held.contains(launched->workload_id));
  EXPECT_EQ(held.at(launched->workload_id).gpu_indices, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(held.at(launched->workload_id).outside_docker);
  EXPECT_FALSE(held.at(launched->workload_id).released_at);

  // Killed from outside: one "died" event, the group's other process ends too,
  // the file forgets the engine, the table keeps it as exited.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(child_file); }, 10s));
  const pid_t child = std::stoi(testing::read_text(child_file));
  // The signal goes to the leader's pid, not to its group, so the child's end below has to come
  // from the worker's supervision.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testing::eventually([&] { return !bench.events("worker:container_event").empty(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(child); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return state_ids(bench.state_file()).empty(); }, 10s));
  // Leaves time for a second "died" event, which the count below would catch.
  std::this_thread::sleep_for(600ms);
  const auto events = bench.events("worker:container_event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(
      events[0].dump(),
      fmt::format(
          R"({{"nodeId":"node-1","event":"died","containerId":"process-{}","containerName":"recipe-a-1700000000000"}})",
          pid));
  EXPECT_TRUE(bench.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests().at(launched->workload_id).released_at);
  // The lock is held to the end of the test, since the entry is read through a reference into the
  // table.
  auto& table = *bench.table();
  const std::lock_guard lock(table.mutex);
  ASSERT_TRUE(table.workloads.contains(launched->workload_id));
  // The entry stays, with its process and group cleared, so that a later start can run it again. A
  // death by signal does not count as a normal exit.
  const auto& w = table.workloads.at(launched->workload_id);
  EXPECT_TRUE(w.stopped);
  EXPECT_FALSE(w.process);
  EXPECT_FALSE(w.process_group);
  EXPECT_FALSE(w.exited_normally);
}

// Each case fails at a different stage: the image comparison, splitting the command, the spawn, or
// an exit during the health wait. Whatever the stage, neither the table nor the state file may
// keep a trace.
TEST(ProcessRuntime, EarlyFailuresGiveTheirTextsAndLeaveNoWorkload) {
  auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  testing::ProcessBench bench(clock);
  const std::string engine(kStandIn);
  struct Case {
    std::string digest;
    std::string command;
    std::vector<std::string> args;
    std::string text_begins;
  };
  // The image texts are compared exactly, so one trailing space is a mismatch. A command of blanks
  // has no first word and is refused before any spawn. A normal exit and a death by signal are
  // worded differently, and even exit status 0 is a failure while the engine is not yet healthy.
  const Case cases[] = {
      {"img:v0.26.0", engine, {"--exit-code", "3"}, "engine process exited (exit status: 3); logs (tail): "},
      {"img:v0.26.0", engine, {"--kill-signal", "9"}, "engine process exited (signal: 9 (SIGKILL)); logs (tail): "},
      {"img:v0.26.0",
       engine,
       {"--out-bytes", "300000", "--exit-code", "0"},
       "engine process exited (exit status: 0); logs (tail): "},
      {"img:v0.26.0 ", engine, {}, "engine mismatch: baked=img:v0.26.0 , requested=img:v0.26.0"},
      {"img:v0.26.0", "  \t ", {}, "process engine command is empty"},
      {"img:v0.26.0", "/nonexistent/engine", {}, "spawn engine process: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", c.digest);
    // The command is handed to the constructor here, so TLVN_PROCESS_ENGINE_COMMAND is not needed.
    ProcessRuntime runtime(c.command);
    auto request = process_request(free_tcp_port(), c.args);
    // The fake clock runs the health probes' waits at once, so the usual
    // 600 s pass in as many real milliseconds as 120 refused probes take: an
    // engine that needs longer to exit (a loaded machine, 300 kB of output
    // to pump) would meet the deadline first. No exit outlasts this one.
    request.health_timeout = std::chrono::hours(24 * 365 * 10);
    const auto out = bench.loop.run(runtime.launch(request, bench.ctx));
    ASSERT_FALSE(out) << c.text_begins;
    const std::string& text = out.error().message();
    EXPECT_EQ(out.error().kind(), EngineLaunchError::Kind::Failed);
    EXPECT_TRUE(text.starts_with(c.text_begins)) << text.substr(0, 300);
    EXPECT_TRUE(testing::process_workload_ids(*bench.table()).empty()) << c.text_begins;
    EXPECT_TRUE(state_ids(bench.state_file()).empty()) << c.text_begins;
    // Four arguments pick out the one case with --out-bytes; the others have none or two.
    if (c.args.size() == 4) {
      // At most the ring's bytes (each U+FFFD stands for one byte), the invalid bytes replaced.
      const std::string logs = text.substr(c.text_begins.size());
      std::size_t replaced = 0;
      // Moves on by 3, the length of the replacement, so each one is counted once.
      for (auto at = logs.find(kReplacement); at != std::string::npos; at = logs.find(kReplacement, at + 3)) ++replaced;
      EXPECT_GT(replaced, 0u);
      // Each replaced byte grew from one byte to three, so taking off 2 per replacement gives the
      // size before. For example, 10 bytes with 4 invalid ones become 18, and 18 - 2 * 4 = 10 is
      // what the ring held.
      EXPECT_LE(logs.size() - 2 * replaced, kEngineOutputRingBytes);
      EXPECT_GT(logs.size() - 2 * replaced, 100'000u) << "the pumps had appended most of the output";
    }
  }
}

// The fake clock makes the waits return at once, so the full 600 s deadline is reached in little
// real time.
TEST(ProcessRuntime, HealthAt503UntilTheDeadlineStopsAndRemovesTheEngine) {
  auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  testing::ProcessBench bench(clock);
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  const auto dump = bench.dir / "dump.txt";
  ProcessRuntime runtime{std::string(kStandIn)};
  auto request = process_request(free_tcp_port(),
                                 {"--health", "never", "--say", "warming up", "--dump", dump.string()});
  // At one pause of 5 s between probes this is 600 / 5 = 120 pauses, the count checked below.
  request.health_timeout = 600s;
  const auto out = bench.loop.run(runtime.launch(request, bench.ctx));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "engine health check timed out; logs (tail): warming up\nwarming up\n");
  // The clock keeps each wait it was asked for. Pauses of another length are in the list too, so
  // the 5 s ones are counted rather than the whole list.
  const auto sleeps = clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 5000ms), 120);
  // Shows that the probes reached the engine. Without it, a deadline met by refused connections
  // alone would pass as well.
  EXPECT_FALSE(testing::dump_lines(dump, "req=GET /health").empty());
  EXPECT_TRUE(testing::process_workload_ids(*bench.table()).empty());
  EXPECT_TRUE(state_ids(bench.state_file()).empty());
}

TEST(ProcessRuntime, AHealthPathNeverTakesTheProbeToAnotherHost) {
  auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  testing::ProcessBench bench(clock);
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  // Something answering on another loopback address, which a URL glued from
  // "http://127.0.0.1:PORT" and "@127.0.0.2:P/" would reach.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor elsewhere(io);
  boost::system::error_code ec;
  (void)elsewhere.open(boost::asio::ip::tcp::v4(), ec);
  (void)elsewhere.bind({boost::asio::ip::make_address("127.0.0.2"), 0}, ec);
  (void)elsewhere.listen(8, ec);
  ASSERT_FALSE(ec) << ec.message();
  // Without this, the accept at the end would block for good when no connection came, which is the
  // outcome the test wants.
  elsewhere.non_blocking(true);
  ProcessRuntime runtime{std::string(kStandIn)};
  auto request = process_request(free_tcp_port(), {});
  request.health_path = fmt::format("@127.0.0.2:{}/", elsewhere.local_endpoint().port());
  request.health_timeout = 20s;
  const auto out = bench.loop.run(runtime.launch(request, bench.ctx));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("engine health check timed out")) << out.error().message();
  boost::asio::ip::tcp::socket peer(io);
  (void)elsewhere.accept(peer, ec);
  // A connection made during the launch would still be waiting in the listen queue, so accepting
  // afterwards misses nothing.
  EXPECT_EQ(ec, boost::asio::error::would_block) << "no probe reached the other host";
}

// With the manual clock a wait lasts until the test advances it. The number of sleepers therefore
// tells how far the runtime has come: one for the supervisor, two once the stop is in its grace.
TEST(ProcessRuntime, StopGivesAnEngineThatIgnoresTermItsGraceThenKillsIt) {
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessBench bench(clock);
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:x");
  // launch_process_container takes no command line for the engine itself; the program comes from
  // this variable and launch.command adds words to it.
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", std::string(kStandIn));

  // An unknown id: no signal, no file.
  bench.loop.run(stop_process_workload(bench.table(), "process-unknown", false));
  EXPECT_FALSE(fs::exists(bench.state_file()));

  ProcessContainerLaunch launch;
  launch.image = "img:x";
  // Port 0: the stand-in never finds its port taken by a neighbour and
  // leaves at once, which would end the stop before its grace.
  launch.command = "--ignore-term 1 --port 0";
  const auto id = bench.loop.run(launch_process_container(launch, bench.ctx));
  ASSERT_TRUE(id) << id.error().display();
  const pid_t pid = *table_pid(*bench.table(), *id);
  // Waiting for the supervisor first makes the count of 2 below mean the stop and nothing else.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << "the supervisor polls";

  // Started without waiting for it, because it cannot finish before the test advances the clock.
  auto stop = bench.loop.start(stop_process_workload(bench.table(), *id, false));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 2; }, 10s)) << "the grace begins";
  // The 300 ms are real time: the stop must still be pending and the engine alive although it has
  // been asked to end.
  EXPECT_EQ(stop.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(testing::process_gone(pid));
  // Advanced after the second sleeper was seen. Moving the clock earlier would pass before the
  // grace had begun, and the stop would then wait for an advance that never comes.
  clock->advance(30s);
  ASSERT_EQ(stop.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_TRUE(testing::process_workload_ids(*bench.table()).empty());
  EXPECT_TRUE(state_ids(bench.state_file()).empty());
}

// The engine is in the state file, by the group token it carries, before
// it runs: a worker killed right after the spawn leaves the next one the
// token to find the engine's group by. The engine here copies the state file
// as it finds it at its start (before the worker could record its group,
// unless the worker is quicker than the engine's shell). So does a start of
// an exited workload.
TEST(ProcessRuntime, AnEngineIsRecordedByItsGroupTokenBeforeItIsSpawned) {
  testing::ProcessBench bench;
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  // The copy is written under another name and then moved, so the seen file appears complete or
  // not at all. The final exec keeps the shell's pid, so the sleeping program is still the process
  // the worker spawned.
  const auto script = bench.dir / "engine.sh";
  testing::write_text(script,
                      "#!/bin/sh\n"
                      "cp \"$1\" \"$2.tmp\" && mv \"$2.tmp\" \"$2\"\n"
                      "exec sleep 100000\n");
  fs::permissions(script, fs::perms::owner_all);
  const auto seen = bench.dir / "seen.json";
  // The script gets the state file as $1 and the place for its copy as $2.
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND",
                          fmt::format("{} {} {}", script.string(), bench.state_file().string(), seen.string()));
  ProcessContainerLaunch launch;
  launch.image = "img:v0.26.0";
  launch.gpu_ids = {3};
  launch.port = 8123;
  // This launch does not wait for health: the script never listens on port 8123 and the launch
  // still succeeds.
  const auto id = bench.loop.run(launch_process_container(launch, bench.ctx));
  ASSERT_TRUE(id) << id.error().display();
  // Read from the table at each call, since a start gives the workload a new process. An exited
  // workload gives "", which fails the length check below.
  const auto token_of = [&] {
    auto& table = *bench.table();
    const std::lock_guard lock(table.mutex);
    const auto& w = table.workloads.at(*id);
    return w.process ? w.process->group_token() : std::string();
  };
  // The record the engine found: its token, no group yet, its GPUs.
  const auto record_seen = [&](const std::string& token) -> std::optional<PersistedProcess> {
    if (!fs::exists(seen)) return std::nullopt;
    const auto state = parse_process_state(testing::read_text(seen));
    if (!state) return std::nullopt;
    // The token identifies the record, so a copy left by an earlier run of the script does not
    // match.
    for (const auto& w : state->workloads)
      if (w.group_token == token) return w;
    return std::nullopt;
  };
  // The same checks run twice, first on the launched process and then on the one started again
  // under the same id.
  for (const std::string_view how : {"launch", "start"}) {
    const std::string token = token_of();
    ASSERT_EQ(token.size(), 32u) << how;
    ASSERT_TRUE(testing::eventually([&] { return record_seen(token).has_value(); }, 10s))
        << how << ": the engine found no record of its token in " << (fs::exists(seen) ? testing::read_text(seen) : "(no file)");
    // Pending (no group yet) unless the worker's record of the group came
    // before the engine's copy.
    const auto record = *record_seen(token);
    // A pgid of 0 marks a record written before the spawn. There is no process then whose start
    // time could be recorded, so start_ticks must be absent.
    if (record.pgid == 0) {
      EXPECT_FALSE(record.start_ticks) << how;
    }
    EXPECT_EQ(record.gpu_ids, std::vector<std::uint32_t>{3}) << how;
    EXPECT_EQ(record.port, 8123) << how;
    // Once spawned, the file names the engine's group and nothing pending.
    const auto state = state_of(bench.state_file());
    // This is the file itself, not the engine's copy. It must have replaced the pending record,
    // not added a second one beside it.
    ASSERT_TRUE(state) << how;
    ASSERT_EQ(state->workloads.size(), 1u) << how;
    EXPECT_EQ(state->workloads[0].workload_id, *id) << how;
    EXPECT_EQ(state->workloads[0].pgid, *table_pid(*bench.table(), *id)) << how;
    EXPECT_EQ(state->workloads[0].group_token, token) << how;
    if (how == "launch") {
      // Prepares the second round. The old copy is removed so that the next one is recognised, and
      // the "died" event is awaited because a start on a workload still running changes nothing.
      fs::remove(seen);
      ASSERT_EQ(::kill(*table_pid(*bench.table(), *id), SIGKILL), 0);
      ASSERT_TRUE(testing::eventually([&] { return !bench.events("worker:container_event").empty(); }, 10s));
      ASSERT_TRUE(bench.loop.run(start_process_workload(bench.table(), *id)));
    }
  }
}

TEST(ProcessRuntime, StartRunsAnExitedWorkloadAgainUnderItsIdAndTheCensusListsRunningOnes) {
  testing::ProcessBench bench;
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  ProcessRuntime runtime{std::string(kStandIn)};
  const std::uint16_t port = free_tcp_port();
  auto request = process_request(port, {});
  request.env = {"X=1", "Y=2"};
  request.gpu_ids = {1};
  const auto launched = bench.loop.run(runtime.launch(request, bench.ctx));
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string id = launched->workload_id;
  const pid_t first = pid_of(id);
  // The census line is the program, its arguments and the request's pairs. The GPU given in the
  // request does not appear in it.
  EXPECT_EQ(running_process_command_lines(*bench.table()),
            std::vector<std::string>{fmt::format("{} --port {} X=1 Y=2", kStandIn, port)});

  // Running: the start changes nothing.
  EXPECT_TRUE(bench.loop.run(start_process_workload(bench.table(), id)));
  // An unchanged pid is the proof that no second engine was started.
  EXPECT_EQ(table_pid(*bench.table(), id), first);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The event shows that the supervisor has handled the exit; before that the start below could
  // still find the workload running.
  ASSERT_TRUE(testing::eventually([&] { return !bench.events("worker:container_event").empty(); }, 10s));
  EXPECT_TRUE(running_process_command_lines(*bench.table()).empty());
  ASSERT_TRUE(bench.loop.run(start_process_workload(bench.table(), id)));
  const auto second = table_pid(*bench.table(), id);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, first);
  // The workload keeps its id, which still carries the first pid, while the recorded pgid is the
  // new one. The GPU ids come from the stored workload, since the start was given nothing but the
  // id.
  const auto state = state_of(bench.state_file());
  ASSERT_TRUE(state);
  ASSERT_EQ(state->workloads.size(), 1u);
  EXPECT_EQ(state->workloads[0].workload_id, id);
  EXPECT_EQ(state->workloads[0].pgid, *second);
  EXPECT_EQ(state->workloads[0].gpu_ids, std::vector<std::uint32_t>{1});
  // The end of the first process took the workload out of service, so the start has to leave it
  // registered for metrics with the same port and GPUs.
  const auto targets = bench.ctx->state->part<engine::EngineMetricsRegistry>().snapshot();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(), [&](const auto& t) {
    return t.workload_id == id && t.port == port && t.engine_host == "127.0.0.1" &&
           t.gpu_indices == std::vector<std::uint32_t>{1};
  }));
  EXPECT_EQ(running_process_command_lines(*bench.table()).size(), 1u);
  EXPECT_EQ(bench.loop.run(start_process_workload(bench.table(), "process-none")),
            std::unexpected(std::string("process workload not found")));

  // An exit the supervisor has not handled yet already leaves the census.
  const EngineCommand quick{std::string(kStandIn), {"--exit-code", "0"}, {}, ""};
  // Spawned outside the runtime, so there is no supervisor to notice its exit and clear the entry
  // made below.
  auto spawned = spawn_engine_process(quick, bench.loop.executor());
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(
      testing::eventually([&] { return spawned->process->peek_exit().value_or(std::nullopt).has_value(); }, 10s));
  {
    auto& table = *bench.table();
    const std::lock_guard lock(table.mutex);
    // Filled in as for a running workload, with a process and a group, although the process has
    // already ended. The census can leave it out only by asking the process itself.
    ProcessWorkload w;
    w.command = {"/opt/e", {"--a", "b"}, {{"X", "1"}, {"Y", "2"}}, "0"};
    w.process = std::move(spawned->process);
    // The pid is read through the entry because the pointer was moved into it one line earlier.
    w.process_group = w.process->pid();
    table.workloads.emplace("process-exited", std::move(w));
  }
  EXPECT_EQ(running_process_command_lines(*bench.table()).size(), 1u);
  // The command line of a workload: program, arguments, pairs; no CUDA_VISIBLE_DEVICES.
  {
    auto& table = *bench.table();
    const std::lock_guard lock(table.mutex);
    // Replaces the stored words and leaves the process running, so the exact text of the line can
    // be checked. The last field, "1", is the GPU list and is missing from the expected line.
    table.workloads.at(id).command = {"/opt/e", {"--a", "b"}, {{"X", "1"}, {"Y", "2"}}, "1"};
  }
  EXPECT_EQ(running_process_command_lines(*bench.table()), std::vector<std::string>{"/opt/e --a b X=1 Y=2"});
}

// Launches and stops overlap on one loop, and each of them rewrites the whole state file. A write
// made from an older view of the table would leave the two sets different.
TEST(ProcessRuntime, ConcurrentLaunchesAndStopsKeepTheFileInStepWithTheTable) {
  testing::ProcessBench bench;
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:x");
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", std::string(kStandIn));
  const auto launch_one = [&] {
    ProcessContainerLaunch launch;
    launch.image = "img:x";
    launch.command = fmt::format("--port {}", free_tcp_port());
    return bench.loop.start(launch_process_container(launch, bench.ctx));
  };
  std::vector<std::string> ids;
  // Round 0 has nothing to stop. Round 1 stops entries 0, 2 and 4 of the first 6; round 2 goes
  // over 0 to 10 in steps of two, so the first three are unknown by then and stopping them again
  // must do no harm.
  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::expected<std::string, link::ModuleError>>> launches;
    for (int i = 0; i < 6; ++i) launches.push_back(launch_one());
    std::vector<std::future<void>> stops;
    for (std::size_t i = 0; i < ids.size(); i += 2)
      stops.push_back(bench.loop.start(stop_process_workload(bench.table(), ids[i], false)));
    for (auto& l : launches) {
      // New ids join the list after this round's stops were issued, so a stop never meets a launch
      // of its own round.
      auto id = l.get();
      ASSERT_TRUE(id) << id.error().display();
      ids.push_back(*id);
    }
    for (auto& s : stops) s.get();
    // A supervisor may be handling an exit right now: it persists once it has.
    EXPECT_TRUE(testing::eventually([&] { return state_ids(bench.state_file()) == running_table_ids(*bench.table()); }, 10s))
        << "round " << round;
  }
  // 18 launches less the 6 stopped would leave 12. The lower bound of 6 allows for engines that
  // ended by themselves, for instance because their port was taken.
  EXPECT_GE(running_table_ids(*bench.table()).size(), 6u);
}

// The targets of the descriptors of `pid` other than 0-2.
std::vector<std::string> descriptor_targets(pid_t pid) {
  // Reads the links in /proc/PID/fd. With the error code, a descriptor closed between the listing
  // and the read gives an empty text and no exception.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd")) {
    const int fd = std::stoi(e.path().filename().string());
    std::error_code ec;
    if (fd > 2) out.push_back(fs::read_symlink(e.path(), ec).string());
  }
  return out;
}

TEST(ProcessRuntime, ChildrenHoldNoDescriptorOfTheWorkersButTheirOwnThree) {
  testing::ProcessBench bench;
  // Descriptors as Asio's sockets and many libraries leave them: inherited across exec.
  const auto leaked_path = bench.dir / "worker-private";
  testing::write_text(leaked_path, "x");
  // Opened without O_CLOEXEC, so an exec alone would hand it on; the spawn has to close it or mark
  // it.
  const int leaked = ::open(leaked_path.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  const int leaked_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked_socket, 0);
  // The link of a socket has the form "socket:[inode]", which identifies this one socket in
  // another process's list too.
  const auto socket_target = fs::read_symlink(fmt::format("/proc/self/fd/{}", leaked_socket)).string();

  const EngineCommand command{std::string(kStandIn), {"--port", std::to_string(free_tcp_port())}, {}, ""};
  // Spawned directly, without table or supervisor, so the test has to kill, await and reap the
  // process itself further down.
  auto spawned = spawn_engine_process(command, bench.loop.executor());
  ASSERT_TRUE(spawned);
  const pid_t pid = spawned->process->pid();
  for (const auto& target : descriptor_targets(pid)) {
    EXPECT_NE(target, leaked_path.string());
    EXPECT_NE(target, socket_target);
  }
  // Sent to the group and not to the pid alone, so nothing the engine started stays behind. The
  // wait comes before the reap, which collects the exit status.
  signal_process_group(pid, SIGKILL);
  bench.loop.run(spawned->process->wait_exit());
  (void)spawned->process->reap();

  // The node's other children (programs it runs to their end) alike.
  ChildRequest listing;
  listing.program = "/bin/sh";
  // $$ is the shell's own pid, so it lists the descriptors it was started with. readlink is a
  // separate program, which is why the request gives a PATH.
  listing.args = {"-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done"};
  listing.env = {"PATH=/usr/bin:/bin"};
  const auto listed = run_child_captured(listing);
  ASSERT_TRUE(listed) << listed.error();
  // Searched as part of the whole output, because the shell's list also holds its standard streams
  // and descriptors of its own.
  EXPECT_EQ(listed->out.find(leaked_path.string()), std::string::npos) << listed->out;
  EXPECT_EQ(listed->out.find(socket_target), std::string::npos) << listed->out;
  ::close(leaked);
  ::close(leaked_socket);
}

// The caller of a stop may give up, but the stop must not: it has to reach its kill, and until
// then the workload, its GPUs and its record have to stay as they are.
TEST(ProcessRuntime, AStopCutShortByItsCallersLimitStillKillsTheEngineAndHoldsItsGpusUntilItIsGone) {
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessBench bench(clock);
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:x");
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", std::string(kStandIn));
  ProcessContainerLaunch launch;
  launch.image = "img:x";
  // Port 0: the stand-in never finds its port taken by a neighbour and
  // leaves at once, which would end the stop before its grace.
  launch.command = "--ignore-term 1 --port 0";
  launch.gpu_ids = {0};
  const auto id = bench.loop.run(launch_process_container(launch, bench.ctx));
  ASSERT_TRUE(id) << id.error().display();
  const pid_t pid = *table_pid(*bench.table(), *id);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << "the supervisor polls";

  // The command's time limit (cmd:docker_remove's 30 s, here shorter) drops the caller during the grace.
  const auto limited = [](ProcessWorkloadsPtr table, std::string workload_id) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    // A real timer beside the manual clock, so it expires after 200 ms while the grace stands
    // still.
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, 200ms);
    auto stop = stop_process_workload(std::move(table), std::move(workload_id), false);
    auto expiry = limit.async_wait(boost::asio::use_awaitable);
    // The operator awaits both and cancels the one that has not finished. Index 1 is the timer, so
    // true means that the caller gave up first and its wait on the stop was cancelled.
    const auto first = co_await (std::move(stop) || std::move(expiry));
    co_return first.index() == 1;
  };
  ASSERT_TRUE(bench.loop.run(limited(bench.table(), *id))) << "the caller answers at its limit";
  // A second sleeper after the caller has gone shows that the grace belongs to work of its own,
  // which the cancellation did not reach.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 2; }, 10s)) << "the grace runs on";
  EXPECT_FALSE(testing::process_gone(pid));
  // Looks the entry up anew at each call, so the polling below sees the release when it happens.
  const auto held = [&] { return bench.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests().at(*id); };
  EXPECT_FALSE(held().released_at) << "the engine still holds its GPUs";
  EXPECT_EQ(state_ids(bench.state_file()), std::set<std::string>{*id}) << "a crash now leaves it to the next reclaim";

  // Enough to pass the grace; nobody is waiting for the stop any more, so its effects are polled
  // for one by one.
  clock->advance(45s);
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); }, 10s)) << "SIGKILL after the grace";
  EXPECT_TRUE(testing::eventually([&] { return held().released_at.has_value(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return state_ids(bench.state_file()).empty(); }, 10s));
  EXPECT_TRUE(testing::process_workload_ids(*bench.table()).empty());
}

TEST(ProcessRuntime, ANewEngineOnAReusedPidGetsAFreshIdAndLeavesTheOldEntryAlone) {
  testing::ProcessBench bench;
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:x");
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", std::string(kStandIn));
  // Entries under every id the next engine may get: pids come in order, so
  // one of them names it, as an id kept by a restart does once pids wrap.
  const pid_t last = std::stoi(testing::read_text("/proc/sys/kernel/ns_last_pid"));
  // With a last pid of 5000 this fills ids 5001 to 25000. The window is wide because other
  // processes on the machine use up pids as well.
  constexpr pid_t kWindow = 20000;
  {
    auto& table = *bench.table();
    const std::lock_guard lock(table.mutex);
    for (pid_t p = last + 1; p <= last + kWindow; ++p) {
      ProcessWorkload old;
      old.name = "old";
      // Marked stopped and without a process: an entry as an ended engine leaves it, which still
      // owns its id.
      old.stopped = true;
      table.workloads.emplace(fmt::format("process-reused-{}", p), std::move(old));
    }
  }
  ProcessContainerLaunch launch;
  launch.image = "img:x";
  launch.name = "reused";
  launch.command = fmt::format("--port {}", free_tcp_port());
  const auto id = bench.loop.run(launch_process_container(launch, bench.ctx));
  ASSERT_TRUE(id) << id.error().display();
  // Both values are copied out under the lock, so the checks below do not touch the table.
  std::optional<pid_t> pid;
  std::string old_name;
  {
    auto& table = *bench.table();
    const std::lock_guard lock(table.mutex);
    pid = table.workloads.at(*id).process->pid();
    if (const auto it = table.workloads.find(fmt::format("process-reused-{}", *pid)); it != table.workloads.end())
      old_name = it->second.name;
    // Takes the planted entries out again and keeps the new workload.
    for (pid_t p = last + 1; p <= last + kWindow; ++p) {
      const auto old = fmt::format("process-reused-{}", p);
      if (old != *id) table.workloads.erase(old);
    }
  }
  // Outside the window the pid met no planted entry, so the test would say nothing. A pid at or
  // below the last one means the numbering has wrapped.
  if (*pid <= last || *pid > last + kWindow) GTEST_SKIP() << "the machine started more processes than the window";
  // The taken id gets the suffix "-2": pid 5003 gives "process-reused-5003-2".
  EXPECT_EQ(*id, fmt::format("process-reused-{}-2", *pid));
  EXPECT_EQ(old_name, "old") << "the entry of the earlier engine stays as it was";
  // The stopped entries were in the table while the file was written, yet the file lists running
  // workloads alone.
  EXPECT_EQ(state_ids(bench.state_file()), std::set<std::string>{*id});
}

// The launch as a command task runs it: aborted when its connection ends.
boost::asio::awaitable<void> launch_as_command(ProcessRuntime* runtime, LaunchRequest request,
                                               std::shared_ptr<const link::ModuleContext> ctx) {
  // The result is dropped, so what an aborted launch leaves behind is visible just in the table,
  // the file and the events. The runtime is a plain pointer and has to outlive the task.
  auto run = runtime->launch(std::move(request), std::move(ctx));
  (void)co_await std::move(run);
}

// The clock is never advanced in this test, so after the abort the cleanup has to finish without
// any further wait on it.
TEST(ProcessRuntime, ALaunchAbortedInItsHealthWaitLeavesNoEngineWorkloadOrGpuBehind) {
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessBench bench(clock);
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  const auto child_file = bench.dir / "child.pid";
  ProcessRuntime runtime{std::string(kStandIn)};
  auto request = process_request(free_tcp_port(), {"--health", "never", "--group-child", child_file.string()});
  request.gpu_ids = {5};
  const auto task = link::TaskHandle::spawn(bench.loop.executor(),
                                            launch_as_command(&runtime, std::move(request), bench.ctx), "launch");
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << "the health wait pauses";
  // The workload is in the table during the health wait already, which is what allows the abort to
  // find and remove it.
  const auto ids = testing::process_workload_ids(*bench.table());
  ASSERT_EQ(ids.size(), 1u);
  const std::string id = ids[0];
  const pid_t pid = pid_of(id);
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(child_file); }, 10s));
  const pid_t child = std::stoi(testing::read_text(child_file));

  task.abort();
  // The task may end before the engine does, so each effect is awaited separately.
  EXPECT_TRUE(testing::eventually([&] { return task.finished(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid) && testing::process_gone(child); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return testing::process_workload_ids(*bench.table()).empty(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return state_ids(bench.state_file()).empty(); }, 10s));
  // The entry is kept with a release time and not erased, so at() still finds it.
  EXPECT_TRUE(bench.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests().at(id).released_at);
  EXPECT_TRUE(bench.events("worker:container_event").empty()) << "no engine the controller knew of died";
}

TEST(ProcessRuntime, AfterAReconnectionEndsGoToTheNewConnectionAndRunningEnginesAreRegisteredAgain) {
  testing::ProcessBench bench;
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:v0.26.0");
  ProcessRuntime runtime{std::string(kStandIn)};
  const std::uint16_t port = free_tcp_port();
  const auto launched = bench.loop.run(runtime.launch(process_request(port, {}), bench.ctx));
  ASSERT_TRUE(launched) << launched.error().message();
  const std::string id = launched->workload_id;
  bench.ctx->state->part<engine::InferenceTrafficGate>().register_engine_endpoint(port, id, "127.0.0.1");  // as the recipe launch does
  // The gate's table is keyed by port. An empty text means that no engine is registered on this
  // one.
  const auto endpoint_of = [&] {
    const auto table = bench.ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot();
    const auto it = table.find(port);
    return it == table.end() ? std::string() : it->second.container_id;
  };
  // Matches by workload id alone; port and GPUs are checked in the restart test.
  const auto has_target = [&] {
    const auto targets = bench.ctx->state->part<engine::EngineMetricsRegistry>().snapshot();
    return std::any_of(targets.begin(), targets.end(), [&](const auto& t) { return t.workload_id == id; });
  };

  // A restart (stop with keep, start) brings both back.
  bench.loop.run(stop_process_workload(bench.table(), id, true));
  // The stop takes the endpoint out although the workload itself is kept; without the keep flag
  // the start below would find no entry for the id.
  EXPECT_EQ(endpoint_of(), "");
  ASSERT_TRUE(bench.loop.run(start_process_workload(bench.table(), id)));
  EXPECT_EQ(endpoint_of(), id);
  EXPECT_TRUE(has_target());

  // A new connection starts from Docker's containers alone, then adopts the running engines.
  bench.ctx->state->part<engine::InferenceTrafficGate>().replace_engine_endpoints({});
  // Both registries are emptied while the engine keeps running, so what is found after the
  // adoption was put there by it.
  bench.ctx->state->part<engine::EngineMetricsRegistry>().replace({});
  auto [sender, receiver] = link::make_outbound_channel(bench.loop.executor());
  // A copy of the context with its own node and channel. Both still refer to the same state, which
  // is why the lookups through bench.ctx see what the adoption registers.
  auto next = std::make_shared<link::ModuleContext>(*bench.ctx);
  next->node_id = "node-2";
  next->outbound = sender;
  // Besides registering the running engines again, this makes the new context the one their
  // supervisors report to.
  adopt_connection(*bench.table(), next);
  EXPECT_EQ(endpoint_of(), id);
  EXPECT_TRUE(has_target());

  // The engine's end reaches the connection up now, not the one that launched it.
  ASSERT_EQ(::kill(*table_pid(*bench.table(), id), SIGKILL), 0);
  // Collects messages from the new connection's channel; whatever is queued is drained on each try
  // until at least one has arrived.
  std::vector<link::WsMessage> events;
  ASSERT_TRUE(testing::eventually(
      [&] {
        while (auto m = receiver.try_receive()) events.push_back(std::move(*m));
        return !events.empty();
      },
      10s));
  EXPECT_EQ(events[0].type, "worker:container_event");
  // The node id comes from the adopted context, although the engine was launched under node-1.
  EXPECT_EQ(events[0].payload.value("nodeId", ""), "node-2");
  EXPECT_EQ(events[0].payload.value("containerId", ""), id);
  // The old channel stays silent, so the event moved to the new connection and was not sent to
  // both.
  EXPECT_TRUE(bench.events("worker:container_event").empty());
  // The end of the engine also clears the endpoint that the adoption had brought back.
  EXPECT_EQ(endpoint_of(), "");
}

}  // namespace
}  // namespace tlvn::engine
