// The selfupdate module against real handover records in a private runtime
// folder: the replacement's drain and abort with their refusals, the status
// reply, the old process's abort finalization with its task, and the metric
// task of a replacement, on a virtual clock.
#include "modules/selfupdate/selfupdate_module.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <thread>

#include "../handover/handover_test_util.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "fake_clock/fake_clock.hpp"
#include "link/commands/module_context.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Json = link::Json;
using handover::HandoverRecord;
using handover::HandoverState;
using handover::test::LiveProcess;
using handover::test::ScopedEnv;
using namespace std::chrono_literals;

// A runtime folder with a record, the module, and a context whose events and
// waits the test reads.
struct SelfUpdateBed {
  testing::TempDir dir;
  // The members build on one another, so their order matters: the paths need dir, and the module
  // and the environment need the paths. dir is also destroyed last, after everything that uses the
  // folder.
  fs::path runtime = dir / "run";
  fs::path cgroup = dir / "cgroup";
  asio::io_context io;
  // Waits go through this clock, so a timeout of minutes passes without real waiting and the test
  // can read back how long each sleep was.
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  link::OutboundReceiver events;
  std::shared_ptr<link::ModuleContext> ctx;
  // The module is built before the constructor body writes the cgroup file, so it gets the path
  // and not the content.
  SelfUpdateModule module{std::nullopt, dir / "marker.json", cgroup};
  ScopedEnv runtime_env{"TLVN_RUNTIME_DIR", runtime.string()};
  // systemd gives these two variables to its services. They are removed here so that a test run
  // started under systemd gives the same status as one started from a shell.
  ScopedEnv notify{"NOTIFY_SOCKET", std::nullopt};
  ScopedEnv invocation{"INVOCATION_ID", std::nullopt};

  SelfUpdateBed() {
    fs::create_directories(runtime);
    testing::write_text(cgroup, "0::/system.slice/tolvane-worker.service\n");
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
    events = receiver;
    // The factory's context is const for the handlers; the bed casts that away once, to put in its
    // own folder and clock before the module sees the context.
    ctx = std::const_pointer_cast<link::ModuleContext>(
        link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, nullptr, sender));
    ctx->runtime_dir = runtime;
    ctx->clock = clock;
  }

  [[nodiscard]] fs::path record_path() const { return runtime / handover::kRecordFileName; }
  // ASSERT returns from this helper alone, so a failed write marks the test as failed but the
  // caller carries on.
  void write(const HandoverRecord& r) const { ASSERT_TRUE(handover::write_handover_record(record_path(), r)); }
  // value() throws when the record can't be read, which ends the test, so this is meant for places
  // where a record must exist.
  [[nodiscard]] HandoverRecord read() const { return handover::read_handover_record(record_path()).value(); }

  // Pumps in short slices until the reply is there, because part of the work may finish on another
  // thread. Tasks already running on the same io_context advance during these slices too, so a
  // background task can be well under way when the reply is returned.
  link::ModuleResult run(std::string kind, Json payload) {
    auto fut = asio::co_spawn(io, module.handle(std::move(kind), std::move(payload), ctx), asio::use_future);
    while (fut.wait_for(0s) != std::future_status::ready) pump();
    return fut.get();
  }
  // A context that ran out of work stops, and a stopped one runs nothing
  // (a blocking job's result may come back after that): restart it first.
  void pump() {
    io.restart();
    io.run_for(10ms);
  }
  // Runs the context until `done` holds (the tasks' blocking reads come back
  // through it) or the limit passes: a bound only against a hang, far beyond
  // what a loaded machine takes, since the waits themselves are virtual.
  bool pump_until(const std::function<bool()>& done, std::chrono::seconds limit = 200s) {
    // The limit is measured in real time, unlike the waits of the code under test. The condition
    // is tested before the limit, so a result that arrives late still counts.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      pump();
    }
    return true;
  }
  // Takes the events out of the channel: a second call returns just what came since, and a caller
  // that polls has to collect the results itself.
  std::vector<link::WsMessage> drain_events() {
    std::vector<link::WsMessage> out;
    while (auto m = events.try_receive()) out.push_back(std::move(*m));
    return out;
  }
};

// A replacement's record, named by this process's handover environment.
struct ReplacementSide {
  // Declared first because the variables below copy their values from it. The arguments are the
  // old process's pid and its start ticks, so the pid variable has to say 1 as well.
  HandoverRecord record = handover::test::prepared_record(1, 1);
  ScopedEnv generation{"TLVN_HANDOVER_GENERATION", record.generation};
  ScopedEnv token{"TLVN_HANDOVER_TOKEN", record.token};
  ScopedEnv port{"TLVN_HANDOVER_GATEWAY_PORT", std::to_string(record.gateway_port)};
  ScopedEnv old_pid{"TLVN_HANDOVER_OLD_PID", "1"};
};

// Each case starts from a record in a given state, sends one command, and checks the reply and the
// state on disk. A refusal has to leave the state as it was, whether it comes from the payload,
// the generation, the role of the process or the state itself.
TEST(SelfUpdateModule, ReplacementCommandsMoveTheRecordOrRefuseWithTheirTexts) {
  struct Case {
    const char* name;
    bool replacement;  // the process has the handover environment
    HandoverState state;
    std::string kind;
    Json payload;  // "generation": "own" stands for the record's generation
    std::string error;  // empty: success
    HandoverState after;
  };
  const std::string own(32, 'a');
  // The generation of the prepared record is 32 times the letter a, so the text of e's stands for
  // a different handover. Refused transitions name both states, from claimed to drain_authorized
  // for example.
  const std::vector<Case> cases = {
      {"drain on the old process", false, HandoverState::ReplacementReady, "cmd:handover_drain",
       {{"generation", own}}, "this worker is not a handover replacement", HandoverState::ReplacementReady},
      {"drain of an earlier handover", true, HandoverState::ReplacementReady, "cmd:handover_drain",
       {{"generation", std::string(32, 'e')}}, "handover generation mismatch", HandoverState::ReplacementReady},
      {"drain before the gateway is ready", true, HandoverState::Claimed, "cmd:handover_drain",
       {{"generation", own}}, "handover state claimed cannot transition to drain_authorized", HandoverState::Claimed},
      {"drain without generation", true, HandoverState::ReplacementReady, "cmd:handover_drain", Json::object(),
       "bad payload: handover command requires generation", HandoverState::ReplacementReady},
      {"abort with a numeric generation", true, HandoverState::ReplacementReady, "cmd:handover_abort",
       {{"generation", 7}}, "bad payload: handover command requires generation", HandoverState::ReplacementReady},
      {"abort while committing", true, HandoverState::Committing, "cmd:handover_abort", {{"generation", own}},
       "handover state committing cannot transition to abort_requested", HandoverState::Committing},
      {"drain when ready", true, HandoverState::ReplacementReady, "cmd:handover_drain", {{"generation", own}}, "",
       HandoverState::DrainAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SelfUpdateBed bed;
    // Optional, so that the handover variables exist in the replacement cases alone; without them
    // the process counts as the old worker. They are set before the command runs and removed at
    // the end of the case.
    std::optional<ReplacementSide> side;
    if (c.replacement) side.emplace();
    auto record = handover::test::prepared_record(1, 1);
    record.state = c.state;
    bed.write(record);
    const auto reply = bed.run(c.kind, c.payload);
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(reply->dump(), Json({{"ok", true}, {"generation", own}}).dump());
      // Authorizing the drain also enters this process in the record as the replacement; the
      // prepared record had no such pid.
      EXPECT_EQ(bed.read().replacement_pid, static_cast<std::uint32_t>(::getpid()));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().display(), c.error);
    }
    EXPECT_EQ(bed.read().state, c.after);
    // The flag is shared by the whole process and belongs to abort; a drain, accepted or refused,
    // must not raise it.
    EXPECT_FALSE(replacement_aborting());
  }
}

TEST(SelfUpdateModule, AbortMarksTheReplacementAbortingAndIsRefusedOnceCommitted) {
  SelfUpdateBed bed;
  ReplacementSide side;
  auto record = side.record;
  // An abort is still possible after the drain was authorized, but the table above shows it
  // refused once the state is committing.
  record.state = HandoverState::DrainAuthorized;
  bed.write(record);
  const auto reply = bed.run("cmd:handover_abort", {{"generation", record.generation}});
  ASSERT_TRUE(reply) << reply.error().display();
  // Beyond the drain reply, the abort tells the controller that the old process is taking over
  // again.
  EXPECT_EQ(reply->dump(), Json({{"ok", true}, {"generation", record.generation}, {"oldResuming", true}}).dump());
  EXPECT_EQ(bed.read().state, HandoverState::AbortRequested);
  EXPECT_TRUE(replacement_aborting());

  // Once the replacement completed, nothing moves any more.
  set_replacement_aborting(false);
  record.state = HandoverState::Complete;
  bed.write(record);
  // Both signs of completion are set, the state in the record and the flag in the process, and the
  // refusal has its own text in place of the one about transitions.
  set_handover_completed();
  const auto late = bed.run("cmd:handover_abort", {{"generation", record.generation}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "handover already committed and cannot be aborted");
  EXPECT_FALSE(replacement_aborting());
}

TEST(SelfUpdateModule, StatusShowsTheRecordAndTheSystemdCheck) {
  SelfUpdateBed bed;
  // The command takes no arguments, so a null payload is accepted.
  const auto none = bed.run("cmd:handover_status", Json());
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_EQ(none->dump(),
            R"({"handover":null,"systemdHandover":{"required":false,"ready":true,"detail":"worker is not supervised )"
            R"(by systemd; MainPID transfer is not required"},"localActiveStreams":0,"ownsKernelLock":false})");

  // The pid, 41, appears in the reply, but the start ticks, 42, do not.
  auto record = handover::test::prepared_record(41, 42);
  record.state = HandoverState::Draining;
  // The record's stream count and this process's own are separate figures: the reply must show 3
  // inside the handover and 1 as the local count.
  record.active_streams = 3;
  record.systemd_barrier_failures = 2;
  bed.write(record);
  set_gateway_active_stream_count(1);
  const auto during = bed.run("cmd:handover_status", Json());
  // Put back before the first check, since an ASSERT that fails would leave the test with the
  // process-wide count still at 1.
  set_gateway_active_stream_count(0);
  ASSERT_TRUE(during) << during.error().display();
  // The comparison covers the whole object, so it also shows that the handover token stays out of
  // the reply. The replacement pid is null because no process has claimed the record.
  EXPECT_EQ((*during)["handover"].dump(),
            R"({"generation":")" + record.generation +
                R"(","state":"draining","oldPid":41,"replacementPid":null,"oldGatewayPort":9101,"gatewayPort":9102,)"
                R"("activeStreams":3,"systemdBarrierFailures":2,"createdAtMs":1700000000000})");
  EXPECT_EQ((*during)["localActiveStreams"], 1);

  // A record that cannot be read is no handover, never an error.
  testing::write_text(bed.record_path(), "{not json");
  const auto broken = bed.run("cmd:handover_status", Json());
  ASSERT_TRUE(broken);
  EXPECT_TRUE((*broken)["handover"].is_null());
}

// The old process after an abort: the record names it as old process and a
// replacement that the test runs (or has ended).
struct OldSideAbort {
  SelfUpdateBed bed;
  LiveProcess replacement;
  HandoverRecord record;

  OldSideAbort() {
    // A pid can be used again after its process ends, so the record pairs it with the start ticks.
    // Real values are needed for this process and for the replacement, because the module compares
    // them with what is running.
    record = handover::test::prepared_record(::getpid(), handover::process_start_ticks(::getpid()).value());
    record.state = HandoverState::OldResumed;
    record.replacement_pid = static_cast<std::uint32_t>(replacement.pid());
    record.replacement_start_ticks = handover::process_start_ticks(replacement.pid());
    // Any count other than 0 would do: it lets the completion event show that its figure came from
    // the record.
    record.systemd_barrier_failures = 3;
    bed.write(record);
    // The claim file is what a replacement leaves behind; the finalize command has to remove it.
    testing::write_text(bed.runtime / handover::kClaimFileName, "1\n");
  }
  // Draining drops the events of other types for good, so a test that also wants those must not
  // use this.
  std::vector<Json> completions() {
    std::vector<Json> out;
    for (auto& m : bed.drain_events())
      if (m.type == "worker:handover_complete") out.push_back(m.payload);
    return out;
  }
};

// The command has two halves: the reply comes while the replacement is still alive, with the
// record already finalized, and a background task then waits for the process to end, removes the
// record and sends the completion event.
TEST(SelfUpdateModule, AbortFinalizeAnswersAtOnceThenCleansUpOnceTheReplacementHasGone) {
  OldSideAbort old;
  const Json payload = {{"generation", old.record.generation}};
  const auto reply = old.bed.run("cmd:handover_abort_finalize", payload);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->dump(), Json({{"ok", true}, {"generation", old.record.generation}}).dump());
  const auto finalized = old.bed.read();
  // The record stays on disk at this point as a marker of the finished abort, but its token is
  // emptied and its expiry set to 0, so neither can serve a handover any more.
  EXPECT_EQ(finalized.state, HandoverState::AbortFinalized);
  EXPECT_EQ(finalized.token, "");
  EXPECT_EQ(finalized.expires_at_ms, 0);
  EXPECT_FALSE(fs::exists(old.bed.runtime / handover::kClaimFileName));

  // The task polls while the replacement lives, then removes the record.
  ASSERT_TRUE(old.bed.pump_until([&] { return old.bed.clock->sleeps().size() >= 3; }));
  // Three waits have passed and the replacement still runs, so the record must not have been
  // removed yet.
  EXPECT_TRUE(fs::exists(old.bed.record_path()));
  old.replacement.end();
  ASSERT_TRUE(old.bed.pump_until([&] { return !fs::exists(old.bed.record_path()); }));
  std::vector<Json> sent;
  // The event comes after the removal of the record, so its arrival needs a wait of its own. What
  // was drained is collected, because an event read once is gone from the channel.
  ASSERT_TRUE(old.bed.pump_until([&] {
    for (auto& e : old.completions()) sent.push_back(e);
    return !sent.empty();
  }));
  const Json expected = {
      {"nodeId", "node-1"}, {"generation", old.record.generation}, {"aborted", true}, {"systemdBarrierFailures", 3}};
  EXPECT_EQ(sent.front().dump(), expected.dump());
  // The poll interval is fixed; it does not grow while the replacement lives.
  for (auto d : old.bed.clock->sleeps()) EXPECT_EQ(d, 250ms);

  // Sent again for the same generation: the slot knows it, no record is left
  // (so no count either), the event goes out once more.
  const auto again = old.bed.run("cmd:handover_abort_finalize", payload);
  ASSERT_TRUE(again) << again.error().display();
  sent.clear();
  ASSERT_TRUE(old.bed.pump_until([&] {
    for (auto& e : old.completions()) sent.push_back(e);
    return !sent.empty();
  }));
  // The failure count lived in the removed record, so the repeated event reports 0 where the first
  // one said 3. The other fields are the same.
  auto without_record = expected;
  without_record["systemdBarrierFailures"] = 0;
  EXPECT_EQ(sent.front().dump(), without_record.dump());
}

TEST(SelfUpdateModule, AbortFinalizeRefusesAnotherGenerationAndTimesOutOnALiveReplacement) {
  OldSideAbort old;
  const auto foreign = old.bed.run("cmd:handover_abort_finalize", {{"generation", std::string(32, 'f')}});
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "handover abort does not belong to this old generation");
  // The refusal came before any change: the record is still in the state the setup gave it.
  EXPECT_EQ(old.bed.read().state, HandoverState::OldResumed);

  // Held in an optional so that capturing can end before the checks, while the matching lines have
  // already been copied out.
  std::optional<testing::LogCapture> log(std::in_place);
  ASSERT_TRUE(old.bed.run("cmd:handover_abort_finalize", {{"generation", old.record.generation}}));
  ASSERT_TRUE(old.bed.pump_until([&] { return log->count("could not clean the finalized worker handover abort") > 0; }));
  const auto lines = log->matching("could not clean");
  log.reset();
  // Adds up the virtual sleeps. At 250 ms a poll, 300 s are 1200 polls, which pass here without
  // real waiting because the replacement is never ended.
  std::chrono::milliseconds waited{0};
  for (auto d : old.bed.clock->sleeps()) waited += d;
  EXPECT_EQ(waited, 300s);
  ASSERT_FALSE(lines.empty());
  // The message carries the generation and the last state, so that the log alone tells which
  // handover got stuck and where.
  EXPECT_NE(lines.front().find("timed out after 300s waiting for the aborted replacement process to exit in handover "
                               "generation " +
                               old.record.generation + " (last state: abort_finalized)"),
            std::string::npos)
      << lines.front();
  EXPECT_TRUE(old.completions().empty()) << "no event after a failure";
  // The record is kept after a timeout, since the replacement may still be running.
  EXPECT_EQ(old.bed.read().state, HandoverState::AbortFinalized);
}

// Runs a replacement's metric task while the record's barrier count takes
// the given value at each tick; the handover completes at the tick after.
// Returns each event as its kind and count.
std::vector<std::string> metric_events(const std::vector<std::uint64_t>& failures_at_tick) {
  SelfUpdateBed bed;
  ReplacementSide side;
  auto record = side.record;
  // The task has something to watch while a handover is pending; in this state the drain is
  // authorized and the commit is still to come.
  record.state = HandoverState::DrainAuthorized;
  bed.write(record);
  // The hook runs at the task's sleeps, counted from 0, so a value written there is what the task
  // finds after that wait. For the counts 1, 1, 2 the sleeps 0 to 2 write the record and sleep 3
  // raises the completed flag. It must be in place before start(), or the first ticks would be
  // missed.
  bed.clock->on_sleep([&](std::size_t index, std::chrono::milliseconds) {
    if (index < failures_at_tick.size()) {
      record.systemd_barrier_failures = failures_at_tick[index];
      bed.write(record);
    } else if (index == failures_at_tick.size()) {
      set_handover_completed();
    }
  });
  auto tasks = bed.module.start(bed.ctx);
  EXPECT_EQ(tasks.size(), 1u);
  // The function returns a value, so ASSERT is not possible; this return keeps the lines below
  // from reading a task that isn't there.
  if (tasks.size() != 1) return {};
  EXPECT_TRUE(bed.pump_until([&] { return tasks[0].finished(); }));
  // The metric task polls faster than the abort cleanup, at 100 ms against 250 ms.
  for (auto d : bed.clock->sleeps()) EXPECT_EQ(d, 100ms);
  std::vector<std::string> seen;
  for (auto& m : bed.drain_events()) {
    EXPECT_EQ(m.payload["nodeId"], "node-1");
    EXPECT_EQ(m.payload["generation"], record.generation);
    // The key marks an aborted handover; a completed one leaves it out instead of sending false.
    EXPECT_FALSE(m.payload.contains("aborted"));
    seen.push_back(m.type + " " + m.payload["systemdBarrierFailures"].dump());
  }
  return seen;
}

// handover_completed is raised for good: one case per test process.
TEST(SelfUpdateModule, MetricTaskReportsEachNewBarrierFailureThenTheCompletion) {
  // A count is reported when it differs from the last one: the first 1 is sent, the repeated 1 is
  // not, then 2 is sent. The completion repeats the final count.
  EXPECT_EQ(metric_events({1, 1, 2}), (std::vector<std::string>{"worker:handover_metric 1", "worker:handover_metric 2",
                                                                 "worker:handover_complete 2"}));
}

TEST(SelfUpdateModule, HandoverWithoutBarrierFailuresSendsOnlyTheCompletion) {
  // A count of 0 is no failure, so no metric is sent even though the record is written again at
  // three ticks.
  EXPECT_EQ(metric_events({0, 0, 0}), (std::vector<std::string>{"worker:handover_complete 0"}));
}

TEST(SelfUpdateModule, NoMetricTaskOutsideAPendingHandover) {
  SelfUpdateBed bed;
  // There is neither a handover environment nor a record here, so an ordinary worker start must
  // not leave a polling task behind.
  EXPECT_TRUE(bed.module.start(bed.ctx).empty());
}

}  // namespace
}  // namespace tlvn::modules
