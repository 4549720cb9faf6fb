// The process runtime's state file and the reclaim of what an earlier worker
// left: the file's exact line, the strict reading, and the reclaim on real
// process groups made by the test.
#include "engine_launch/process_state.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>

#include "core/command_state.hpp"
#include "core/group_spawn.hpp"
#include "core/settings.hpp"
#include "engine_launch/engine_process.hpp"
#include "fake_clock/fake_clock.hpp"
#include "handover/handover_store.hpp"
#include "process_support.hpp"
#include "support/log_capture.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/random.hpp"

extern char** environ;

namespace tlvn::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A shell running `script` as the leader of a process group of its own, in
// this process's environment; -1 when it could not start.
pid_t spawn_shell_group(const std::string& script) {
  GroupSpawnRequest request{"/bin/sh", {"-c", script}, {}};
  for (char** e = environ; *e != nullptr; ++e) request.env.emplace_back(*e);
  const auto pid = spawn_group_leader(request);
  return pid ? *pid : -1;
}

// A process group of the test: a shell that notes a SIGTERM in `note` and
// lives on until it is killed.
class TestGroup {
 public:
  explicit TestGroup(const fs::path& note) {
    pid_ = spawn_shell_group("trap 'echo term >> " + note.string() + "' TERM; while :; do sleep 0.05; done");
    // The trap is set once the shell runs its loop.
    std::this_thread::sleep_for(100ms);
  }
  ~TestGroup() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The signal that ended the shell, once it has ended within `limit`; 0 otherwise.
  int ended_by(std::chrono::milliseconds limit) {
    int status = 0;
    const bool ended = testing::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  [[nodiscard]] bool alive() const { return ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

std::string state_text(std::optional<std::string> token, const std::vector<PersistedProcess>& records) {
  PersistedProcessState state;
  state.supervisor_pid = 77;
  state.supervisor_instance_token = std::move(token);
  state.workloads = records;
  return encode_process_state(state);
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The held GPUs go into `reservations`: a registry of the test's own unless it reads them.
std::expected<void, ProcessRuntimeError> reclaim(
    testing::ProcessLoop& loop, const fs::path& dir, ClockPtr clock = real_clock(),
    std::shared_ptr<telemetry::GpuReservationRegistry> reservations = std::make_shared<telemetry::GpuReservationRegistry>()) {
  return loop.run(reclaim_previous_workloads(dir, std::move(clock), std::move(reservations)));
}

TEST(ProcessState, OneCompactLineInKeyOrderThroughATemporaryFile) {
  testing::TempDir dir;
  const fs::path path = process_state_file_name(dir / "run");
  EXPECT_EQ(path, dir / "run" / "process-workloads.json");
  ASSERT_TRUE(write_process_state(path, {{"process-5151", 5151, "127.0.0.1", 8001, "vllm", "img:v1", {0, 1}, 123457},
                                         {"process-5152", 5152, "127.0.0.1", 8002, "vllm", "img:v1", {}}}));
  EXPECT_EQ(
      testing::read_text(path),
      fmt::format(
          R"({{"supervisor_pid":{},"supervisor_instance_token":"{}","workloads":[{{"workload_id":"process-5151","pgid":5151,"host":"127.0.0.1","port":8001,"engine":"vllm","engine_image":"img:v1","gpu_ids":[0,1],"start_ticks":123457}},{{"workload_id":"process-5152","pgid":5152,"host":"127.0.0.1","port":8002,"engine":"vllm","engine_image":"img:v1","gpu_ids":[]}}]}})",
          ::getpid(), process_start_time()));
  const auto back = parse_process_state(testing::read_text(path));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->workloads[0].start_ticks, 123457u);
  EXPECT_FALSE(back->workloads[1].start_ticks);
  EXPECT_TRUE(worker_instance_token().starts_with(std::to_string(::getpid()) + ":"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "run")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"process-workloads.json"});

  // A directory where the state file belongs: the temporary file is removed again.
  fs::create_directories(dir / "blocked" / "process-workloads.json");
  const auto failed = write_process_state(dir / "blocked" / "process-workloads.json", {});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("write process state: ")) << failed.error().display();
  EXPECT_FALSE(fs::exists(dir / "blocked" / fmt::format("process-workloads.tmp-{}", ::getpid())));
}

TEST(ProcessState, ReadingIsStrictButIgnoresUnknownKeys) {
  const std::string record =
      R"({"workload_id":"w","pgid":5,"host":"127.0.0.1","port":1,"engine":"","engine_image":"i")";
  struct Case {
    std::string text;
    bool ok;
    std::string detail;
  };
  const Case cases[] = {
      {R"({"supervisor_pid":1,"workloads":[)" + record + "}]}", true, "no token, no gpu_ids"},
      {R"({"supervisor_pid":1,"extra":{"a":1},"workloads":[)" + record + R"(,"more":[1]}]})", true, "unknown keys"},
      {R"({"supervisor_pid":1,"workloads":[]} x)", false, "trailing content"},
      {R"({"supervisor_pid":1,"supervisor_pid":2,"workloads":[]})", false, "repeated key"},
      {R"({"supervisor_pid":1,"workloads":[{"workload_id":"w","pgid":5,"port":1,"engine":"","engine_image":"i"}]})",
       false, "missing host"},
      {R"({"supervisor_pid":1,"workloads":[)" + record + R"(,"gpu_ids":[-1]}]})", false, "negative GPU"},
      {R"({"supervisor_pid":"1","workloads":[]})", false, "wrong type"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_process_state(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.detail << ": " << (parsed ? "" : parsed.error());
    if (parsed && c.ok) {
      EXPECT_FALSE(parsed->supervisor_instance_token);
      ASSERT_EQ(parsed->workloads.size(), 1u);
      EXPECT_TRUE(parsed->workloads[0].gpu_ids.empty());
    }
  }
}

TEST(ProcessReclaim, AnotherWorkersGroupsAreTermedThenKilledAndTheFileBecomesOurs) {
  testing::TempDir dir;
  testing::ProcessLoop loop;
  const fs::path path = process_state_file_name(dir.path());
  // Without a file nothing happens and no file is made.
  ASSERT_TRUE(reclaim(loop, dir.path()));
  EXPECT_FALSE(fs::exists(path));

  CommandState state;
  for (const auto& token : {std::optional<std::string>("1:99"), std::optional<std::string>()}) {
    TestGroup group(dir / "note");
    fs::remove(dir / "note");
    testing::write_text(
        path,
        state_text(
            token,
            {{"reclaim-a", group.pid(), "127.0.0.1", 8001, "", "i", {6, 7}, handover::process_start_ticks(group.pid())},
             {"reclaim-b", 0, "127.0.0.1", 8002, "", "i", {}}}));
    const ino_t before = inode_of(path);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reclaim(loop, dir.path(), real_clock(), state.shared_part<telemetry::GpuReservationRegistry>()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
    // The shell noted the SIGTERM, then SIGKILL ended it.
    EXPECT_EQ(group.ended_by(10s), SIGKILL);
    EXPECT_EQ(testing::read_text(dir / "note"), "term\n");
    const auto entries = state.part<telemetry::GpuReservationRegistry>().entries_for_tests();
    ASSERT_TRUE(entries.contains("reclaim-a"));
    EXPECT_EQ(entries.at("reclaim-a").gpu_indices, (std::vector<std::uint32_t>{6, 7}));
    EXPECT_TRUE(entries.at("reclaim-a").released_at.has_value());
    EXPECT_TRUE(entries.at("reclaim-a").outside_docker);
    EXPECT_FALSE(entries.contains("reclaim-b"));
    // Rewritten as this worker's empty state, by a rename.
    const auto after = parse_process_state(testing::read_text(path));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->supervisor_instance_token, worker_instance_token());
    EXPECT_EQ(after->supervisor_pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_TRUE(after->workloads.empty());
    EXPECT_NE(inode_of(path), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "state file and note";
  }
}

TEST(ProcessReclaim, AGroupIsSignalledOnlyWhileItsLeaderKeepsTheRecordedStartTime) {
  // The file outlived its engines: the recorded pid now names another
  // process (a user's shell, sshd), told apart only by its start time.
  testing::TempDir dir;
  testing::ProcessLoop loop;
  struct Case {
    std::string what;
    std::function<std::optional<std::uint64_t>(pid_t)> recorded;
    int ended_by;  // 0: left alone
  };
  const Case cases[] = {
      {"same start time", [](pid_t pid) { return handover::process_start_ticks(pid); }, SIGKILL},
      {"another start time", [](pid_t pid) { return *handover::process_start_ticks(pid) + 1; }, 0},
      {"no start time recorded", [](pid_t) { return std::nullopt; }, 0},
  };
  CommandState state;
  for (const auto& c : cases) {
    TestGroup group(dir / "note");
    fs::remove(dir / "note");
    ASSERT_TRUE(handover::process_start_ticks(group.pid())) << c.what;
    testing::write_text(
        process_state_file_name(dir.path()),
        state_text("1:99", {{"stale", group.pid(), "127.0.0.1", 8001, "", "i", {5}, c.recorded(group.pid())}}));
    ASSERT_TRUE(reclaim(loop, dir.path(), real_clock(), state.shared_part<telemetry::GpuReservationRegistry>())) << c.what;
    EXPECT_EQ(group.ended_by(c.ended_by == 0 ? 300ms : 10s), c.ended_by) << c.what;
    EXPECT_EQ(fs::exists(dir / "note"), c.ended_by != 0) << c.what << ": SIGTERM sent";
    // The GPUs are held either way: the reclaim cannot tell whether they are free.
    EXPECT_TRUE(state.part<telemetry::GpuReservationRegistry>().entries_for_tests().contains("stale")) << c.what;
    EXPECT_TRUE(parse_process_state(testing::read_text(process_state_file_name(dir.path())))->workloads.empty());
  }
}

// An engine's group whose leader has ended and been reaped (by init, the old
// worker being gone) while a process it started lives on in the group.
class LeaderlessGroup {
 public:
  explicit LeaderlessGroup(const fs::path& dir) {
    const auto member_file = dir / "member.pid";
    fs::remove(member_file);
    const std::string member = "trap 'echo term >> " + (dir / "note").string() +
                               "' TERM; while :; do sleep 0.05; done";
    pgid_ = spawn_shell_group("sh -c \"" + member + "\" & echo $! > " + member_file.string() + "; sleep 0.3");
    leader_ticks_ = handover::process_start_ticks(pgid_);
    ::waitpid(pgid_, nullptr, 0);
    if (testing::eventually([&] { return fs::exists(member_file); }, 10s))
      member_ = std::stoi(testing::read_text(member_file));
    // The member's trap is set once its shell runs its loop.
    std::this_thread::sleep_for(100ms);
  }
  ~LeaderlessGroup() {
    if (pgid_ > 0) ::kill(-pgid_, SIGKILL);
  }
  [[nodiscard]] pid_t pgid() const { return pgid_; }
  [[nodiscard]] pid_t member() const { return member_; }
  [[nodiscard]] std::optional<std::uint64_t> leader_ticks() const { return leader_ticks_; }

 private:
  pid_t pgid_ = -1;
  pid_t member_ = -1;
  std::optional<std::uint64_t> leader_ticks_;
};

TEST(ProcessReclaim, AGroupWhoseLeaderDiedIsReclaimedWhileAMemberCarriesTheRecordedIdentity) {
  testing::TempDir dir;
  testing::ProcessLoop loop;
  struct Case {
    std::string what;
    std::function<std::optional<std::uint64_t>(std::uint64_t)> recorded_ticks;
    std::function<std::optional<std::int32_t>()> recorded_session;
    bool reclaimed;
  };
  const auto own_session = [] { return std::optional<std::int32_t>(::getsid(0)); };
  const Case cases[] = {
      {"the recorded identity", [](std::uint64_t t) { return t; }, own_session, true},
      {"members older than the recorded engine", [](std::uint64_t t) { return t + 100000; }, own_session, false},
      {"members of another session", [](std::uint64_t t) { return t; },
       [] { return std::optional<std::int32_t>(::getsid(0) + 1); }, false},
      {"no session recorded", [](std::uint64_t t) { return t; }, [] { return std::optional<std::int32_t>(); }, false},
  };
  for (const auto& c : cases) {
    fs::remove(dir / "note");
    LeaderlessGroup group(dir.path());
    ASSERT_GT(group.member(), 0) << c.what;
    ASSERT_TRUE(group.leader_ticks()) << c.what;
    ASSERT_FALSE(handover::process_start_ticks(group.pgid())) << c.what << ": the leader is reaped";
    PersistedProcess record{"engine", group.pgid(), "127.0.0.1", 8001, "", "i", {4}, c.recorded_ticks(*group.leader_ticks())};
    record.sid = c.recorded_session();
    testing::write_text(process_state_file_name(dir.path()), state_text("1:99", {record}));
    ASSERT_TRUE(reclaim(loop, dir.path())) << c.what;
    if (c.reclaimed) {
      EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(group.member()); }, 10s)) << c.what;
      EXPECT_EQ(testing::read_text(dir / "note"), "term\n") << c.what;
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_FALSE(testing::process_gone(group.member())) << c.what << ": a stranger's group is left alone";
      EXPECT_FALSE(fs::exists(dir / "note")) << c.what;
    }
    EXPECT_TRUE(parse_process_state(testing::read_text(process_state_file_name(dir.path())))->workloads.empty());
  }
}

// An engine's group as the worker spawns it, whose leader started a `sleep`
// and exited, reaped: the `sleep` lives on in the group, an orphan the test
// adopts (it is the subreaper meanwhile), so the signal that ends it is read
// from its wait status with no wait on the clock.
class OrphanedEngineGroup {
 public:
  OrphanedEngineGroup(testing::ProcessLoop& loop, const fs::path& dir, bool as_engine,
                      const std::string& member = "sleep 100000") {
    const auto member_file = dir / "member.pid";
    fs::remove(member_file);
    const std::string script = member + " & echo $! > " + member_file.string();
    if (as_engine) {
      auto spawned = spawn_engine_process({"/bin/sh", {"-c", script}, {}, ""}, loop.executor());
      if (!spawned) return;
      pgid_ = spawned->process->pid();
      leader_ticks_ = spawned->process->start_ticks();
      token_ = spawned->process->group_token();
      loop.run(spawned->process->wait_exit());
      (void)spawned->process->reap();
    } else {
      pgid_ = spawn_shell_group(script);
      leader_ticks_ = handover::process_start_ticks(pgid_);
      ::waitpid(pgid_, nullptr, 0);
    }
    // The file is written before the leader exits.
    if (fs::exists(member_file)) member_ = std::stoi(testing::read_text(member_file));
    // Until its exec is done the member is still a copy of the shell, with the
    // shell's environment: `env -i` has not dropped it yet.
    if (member_ > 0) {
      const auto comm = fmt::format("/proc/{}/comm", member_);
      (void)testing::eventually([&] { return testing::read_text(comm) == "sleep\n"; }, 10s);
    }
  }
  ~OrphanedEngineGroup() {
    if (member_ > 0 && !reaped_) {
      ::kill(member_, SIGKILL);
      ::waitpid(member_, nullptr, 0);
    }
  }
  [[nodiscard]] pid_t pgid() const { return pgid_; }
  [[nodiscard]] pid_t member() const { return member_; }
  [[nodiscard]] std::optional<std::uint64_t> leader_ticks() const { return leader_ticks_; }
  [[nodiscard]] const std::string& token() const { return token_; }
  // The signal that ended the member, after a SIGKILL of the test's own:
  // SIGTERM when the reclaim had signalled it first (the first fatal signal
  // decides), SIGKILL when nothing had.
  int first_fatal_signal() {
    ::kill(member_, SIGKILL);
    int status = 0;
    if (::waitpid(member_, &status, 0) != member_) return 0;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }

 private:
  pid_t pgid_ = -1;
  pid_t member_ = -1;
  std::optional<std::uint64_t> leader_ticks_;
  std::string token_;
  bool reaped_ = false;
};

TEST(ProcessReclaim, WithoutASessionALeaderlessGroupIsToldByTheGroupTokenItsMembersInherited) {
  // No session recorded: the worker's own is invisible (0) where the
  // session's leader lies outside its pid namespace, as in containers, and
  // older files hold no token either.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  testing::ProcessLoop loop;
  testing::LogCapture logs;
  constexpr std::string_view kWarning = "leaderless process group left running";
  struct Case {
    std::string what;
    bool spawned_as_engine;
    std::function<std::optional<std::string>(const std::string&)> recorded_token;
    int first_signal;  // SIGKILL: the reclaim left it alone
    bool warned;
    std::string member = "sleep 100000";
  };
  const Case cases[] = {
      {"members carry the recorded token", true, [](const std::string& t) { return t; }, SIGTERM, false},
      {"members carry another engine's token", true, [](const std::string&) { return util::random_hex(16); }, SIGKILL,
       false},
      // Without a session nothing tells these from the engine's own members
      // that dropped their environment (below): left alone, but warned about.
      {"a stranger's members, without a token", false, [](const std::string&) { return util::random_hex(16); },
       SIGKILL, true},
      {"the engine's members dropped their environment", true, [](const std::string& t) { return t; }, SIGKILL, true,
       "env -i /bin/sleep 100000"},
      {"an older record: neither session nor token", true, [](const std::string&) { return std::nullopt; }, SIGKILL,
       true},
  };
  for (const auto& c : cases) {
    OrphanedEngineGroup group(loop, dir.path(), c.spawned_as_engine, c.member);
    ASSERT_GT(group.member(), 0) << c.what;
    ASSERT_TRUE(group.leader_ticks()) << c.what;
    ASSERT_FALSE(handover::process_start_ticks(group.pgid())) << c.what << ": the leader is reaped";
    if (c.spawned_as_engine) {
      ASSERT_EQ(group.token().size(), 32u) << c.what;
    }
    PersistedProcess record{"engine", group.pgid(), "127.0.0.1", 8001, "", "i", {4}, group.leader_ticks()};
    record.group_token = c.recorded_token(group.token());
    testing::write_text(process_state_file_name(dir.path()), state_text("1:99", {record}));
    const std::size_t warned_before = logs.count(kWarning);
    ASSERT_TRUE(reclaim(loop, dir.path(), std::make_shared<testing::FakeClock>(0))) << c.what;
    EXPECT_EQ(group.first_fatal_signal(), c.first_signal) << c.what;
    const auto warnings = logs.matching(kWarning);
    ASSERT_EQ(warnings.size() - warned_before, c.warned ? 1u : 0u) << c.what << "\n" << logs.all();
    if (c.warned) {
      EXPECT_NE(warnings.back().find(fmt::format("pgid={}", group.pgid())), std::string::npos) << warnings.back();
    }
    EXPECT_TRUE(parse_process_state(testing::read_text(process_state_file_name(dir.path())))->workloads.empty());
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// A record written before its engine's spawn names no group (pgid 0), only
// the token the engine was to carry: a worker killed after the spawn left an
// engine that the next one finds by that token, its group termed then
// killed, its GPUs held for the grace; a spawn that never happened leaves
// no process with the token, and its record just goes.
TEST(ProcessReclaim, ARecordWrittenBeforeItsSpawnFindsTheEngineByItsTokenOrIsDropped) {
  testing::TempDir dir;
  testing::ProcessLoop loop;
  const std::string spawned_token = util::random_hex(16);
  const std::string unspawned_token = util::random_hex(16);
  // The engine as the killed worker spawned it: a group of its own, the token in its environment.
  GroupSpawnRequest request{"/bin/sh",
                            {"-c", "trap 'echo term >> " + (dir / "note").string() +
                                       "; exit 0' TERM; while :; do sleep 0.05; done"},
                            {fmt::format("{}={}", kEngineGroupTokenVar, spawned_token), "PATH=/usr/bin:/bin"}};
  const auto engine = spawn_group_leader(request);
  ASSERT_TRUE(engine);
  std::this_thread::sleep_for(100ms);  // the trap is set
  PersistedProcess spawned{"pending-" + spawned_token, 0, "127.0.0.1", 8001, "vllm", "i", {4}};
  spawned.group_token = spawned_token;
  PersistedProcess unspawned{"pending-" + unspawned_token, 0, "127.0.0.1", 8002, "vllm", "i", {5}};
  unspawned.group_token = unspawned_token;
  testing::write_text(process_state_file_name(dir.path()), state_text("1:99", {spawned, unspawned}));
  auto reservations = std::make_shared<telemetry::GpuReservationRegistry>();
  // The grace on the real clock: the shell notes its SIGTERM before the SIGKILL comes.
  ASSERT_TRUE(reclaim(loop, dir.path(), real_clock(), reservations));
  int status = 0;
  ASSERT_TRUE(testing::eventually([&] { return ::waitpid(*engine, &status, WNOHANG) == *engine; }, 10s))
      << "the engine found by its token is ended";
  EXPECT_EQ(testing::read_text(dir / "note"), "term\n");
  const auto held = reservations->entries_for_tests();
  ASSERT_TRUE(held.contains("pending-" + spawned_token));
  EXPECT_EQ(held.at("pending-" + spawned_token).gpu_indices, std::vector<std::uint32_t>{4});
  EXPECT_TRUE(held.at("pending-" + spawned_token).released_at);
  EXPECT_FALSE(held.contains("pending-" + unspawned_token)) << "a spawn that never happened held no GPUs";
  EXPECT_TRUE(parse_process_state(testing::read_text(process_state_file_name(dir.path())))->workloads.empty());
}

TEST(ProcessState, TheGroupTokenIsRecordedAndAnOlderRecordWithoutItStaysReadable) {
  PersistedProcess record{"w", 5, "127.0.0.1", 1, "", "i", {}, 9, std::nullopt, "00ff"};
  const std::string text = state_text(std::nullopt, {record});
  EXPECT_NE(text.find(R"("start_ticks":9,"group_token":"00ff"})"), std::string::npos) << text;
  const auto back = parse_process_state(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->workloads.at(0), record);
  const auto older = parse_process_state(
      R"({"supervisor_pid":1,"workloads":[{"workload_id":"w","pgid":5,"host":"h","port":1,"engine":"","engine_image":"i","start_ticks":9}]})");
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->workloads.at(0).group_token);

  // The engine's environment starts with its token; a request cannot set the name.
  const EngineCommand command{"/bin/true", {}, {{"TOLVANE_ENGINE_GROUP_TOKEN", "forged"}, {"A", "1"}}, "0"};
  EXPECT_EQ(engine_environment({"PATH=/bin"}, command, "abc"),
            (std::vector<std::string>{"TOLVANE_ENGINE_GROUP_TOKEN=abc", "PATH=/bin", "A=1", "CUDA_VISIBLE_DEVICES=0"}));
}

TEST(ProcessReclaim, OwnFileAndUnreadableFileSignalNothing) {
  testing::TempDir dir;
  testing::ProcessLoop loop;
  const fs::path path = process_state_file_name(dir.path());
  TestGroup group(dir / "note");
  auto clock = std::make_shared<testing::FakeClock>(0);

  // This worker's own file: no signal, no wait, no rewrite.
  const std::string own = state_text(worker_instance_token(), {{"w", group.pid(), "127.0.0.1", 1, "", "i", {}}});
  testing::write_text(path, own);
  const ino_t before = inode_of(path);
  ASSERT_TRUE(reclaim(loop, dir.path(), clock));
  EXPECT_TRUE(clock->sleeps().empty());
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(testing::read_text(path), own);

  // A record without its host makes the whole file unreadable, before any signal.
  const std::string torn = R"({"supervisor_pid":1,"workloads":[{"workload_id":"w","pgid":)" +
                           std::to_string(group.pid()) + R"(,"port":1,"engine":"","engine_image":"i"}]})";
  testing::write_text(path, torn);
  const auto failed = reclaim(loop, dir.path(), clock);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("parse process state: missing field `host`"))
      << failed.error().display();
  EXPECT_EQ(testing::read_text(path), torn);
  EXPECT_TRUE(clock->sleeps().empty());
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(group.alive());
  EXPECT_FALSE(fs::exists(dir / "note"));
}

TEST(ProcessReclaim, GroupsAtOrBelowOneAndTheWorkersOwnAreNeverSignalled) {
  testing::TempDir dir;
  testing::ProcessLoop loop;
  auto clock = std::make_shared<testing::FakeClock>(0);
  CommandState state;
  // The test's own group holds the test: a signal to it would end the test here.
  testing::write_text(process_state_file_name(dir.path()),
                      state_text("1:1", {{"zero", 0, "h", 1, "", "i", {3}},
                                         {"negative", -5, "h", 1, "", "i", {}},
                                         {"own", static_cast<std::int32_t>(::getpgrp()), "h", 1, "", "i", {}}}));
  ASSERT_TRUE(reclaim(loop, dir.path(), clock, state.shared_part<telemetry::GpuReservationRegistry>()));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{500ms}));
  // Group 1 would be kill(-1): every process the worker may signal.
  for (const std::int64_t pgid : {-1LL, 0LL, 1LL, static_cast<long long>(::getpgrp())})
    EXPECT_FALSE(may_signal_process_group(pgid)) << pgid;
  EXPECT_TRUE(may_signal_process_group(::getpid() + 100000LL));
  // A GPU of a record that is never signalled is still held.
  EXPECT_TRUE(state.part<telemetry::GpuReservationRegistry>().entries_for_tests().contains("zero"));
}

}  // namespace
}  // namespace tlvn::engine
