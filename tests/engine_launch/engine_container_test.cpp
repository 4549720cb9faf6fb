// The engine container runtime on a real dockerd of the test's own (through
// the version proxy, which records what the node sent) and on the fake
// engine: failures clean up and carry the engine's log tail; a published
// port is a conflict; the engine's address; the workload census.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/io_context.hpp>
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/handover_flags.hpp"
#include "core/settings.hpp"
#include "docker/engine_host.hpp"
#include "engine_launch/docker_runtime.hpp"
#include "engine_launch/earlier_engines.hpp"
#include "engine_launch/launch_custody.hpp"
#include "engine_launch/workload_census.hpp"
#include "fake_clock/fake_clock.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "handover/handover_store.hpp"
#include "launch_support.hpp"
#include "process_support.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/task_handle.hpp"
#include "support/log_capture.hpp"
#include "support/run_to_end.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/text.hpp"

namespace tlvn::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineWithImage;
using testing::run_to_end;
using testing::ScopedEnv;

// A clock whose 5-second pauses pass at once after a short real pause, so
// the engine's own state can move on between two passes.
std::shared_ptr<testing::FakeClock> quick_clock() {
  auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  clock->on_sleep([](std::size_t, std::chrono::milliseconds) { std::this_thread::sleep_for(100ms); });
  return clock;
}

LaunchRequest stand_in_request(const std::string& name, std::uint16_t port, std::vector<std::string> args,
                               const std::filesystem::path& cache) {
  LaunchRequest r;
  r.name = name;
  r.engine = "vllm";
  r.engine_image = "tlvn-busybox:test";
  r.image = "tlvn-busybox:test";
  r.command = {std::string(testing::RealDockerEngine::kEngineStandIn)};
  r.args = std::move(args);
  r.cache_bind = cache.string() + ":/models";
  r.health_path = "/health";
  r.port = port;
  return r;
}

// The records of a command state of the launch's own, unless the test reads them.
LaunchOutcome launch(const EngineWithImage& real, LaunchRequest request, ClockPtr clock = quick_clock(),
                     WorkloadRecords records = WorkloadRecords::of(*std::make_shared<CommandState>())) {
  return run_to_end(launch_engine_container(real.client(), std::move(request), std::move(clock), std::move(records)));
}

// A container `id` that the fake engine creates, starts and then reports as
// running on the host network: a launch of it waits for its health.
void script_running_container(testing::FakeDockerServer& fake, const std::string& id) {
  fake.on("POST", "/containers/create", testing::FakeReply::json(201, {{"Id", id}, {"Warnings", {}}}));
  fake.on("POST", "/containers/" + id + "/start", testing::FakeReply::text(204, ""));
  fake.on("GET", "/containers/" + id + "/json",
          testing::FakeReply::json(200, {{"Id", id},
                                         {"State", {{"Running", true}}},
                                         {"NetworkSettings", {{"Networks", {{"host", {{"IPAddress", ""}}}}}}}}));
}

std::string failure_text(const LaunchOutcome& outcome) {
  if (outcome) return "launched " + outcome->workload_id;
  return outcome.error().kind() == EngineLaunchError::Kind::PortConflict ? "PortConflict" : outcome.error().message();
}

TEST(EngineContainerOnRealEngine, FailuresStopRemoveAndCarryTheLogTail) {
  EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& proxy = real.engine->proxy();
  const ScopedEnv host_network("BACKEND_DOCKER_NETWORK", "host");
  const auto cache = real.dir.path() / "cache";
  std::filesystem::create_directories(cache);
  const auto port = free_tcp_port();

  // Exits with 3 at once: the exit text, then its output of both streams.
  const auto exited =
      launch(real, stand_in_request("recipe-exit-1", port, {"--say", "engine said hello", "--exit-code", "3"}, cache));
  EXPECT_EQ(failure_text(exited),
            "engine exited (code 3)\n--- engine logs (tail) ---\nengine said hello\nengine said hello");
  std::string id;
  for (const auto& r : proxy.requests())
    if (r.method == "GET" && r.path.ends_with("/logs")) id = r.path.substr(12, r.path.size() - 17);
  ASSERT_FALSE(id.empty());
  const auto logs = proxy.requests_for("/containers/" + id + "/logs");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].query, (std::map<std::string, std::string>{{"follow", "false"},
                                                               {"stdout", "true"},
                                                               {"stderr", "true"},
                                                               {"since", "0"},
                                                               {"timestamps", "false"},
                                                               {"tail", "200"}}));
  const auto stops = proxy.requests_for("/containers/" + id + "/stop");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_TRUE(stops[0].query.empty());
  const auto removals = proxy.requests_for("/containers/" + id);
  ASSERT_FALSE(removals.empty());
  EXPECT_EQ(removals.back().method, "DELETE");
  EXPECT_EQ(removals.back().query.at("force"), "true");
  const auto create = proxy.requests_for("/containers/create");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].query.at("name"), "recipe-exit-1");
  EXPECT_EQ(real.names(), "");

  // Output of white space only: no logs section.
  EXPECT_EQ(failure_text(
                launch(real, stand_in_request("recipe-blank-1", port, {"--say", "  \t ", "--exit-code", "0"}, cache))),
            "engine exited (code 0)");

  // Never healthy: the time-out text after the limit on the clock.
  auto never = stand_in_request("recipe-never-1", port, {"--port", std::to_string(port), "--health", "never"}, cache);
  never.health_timeout = 10s;
  auto clock = quick_clock();
  EXPECT_EQ(failure_text(launch(real, std::move(never), clock)),
            "engine health check on http://127.0.0.1:" + std::to_string(port) + "/health timed out after 10s");
  EXPECT_EQ(clock->sleeps(), (std::vector<std::chrono::milliseconds>{5s, 5s}));

  // A health path that is not a path is never probed, and cannot reach elsewhere.
  auto elsewhere = stand_in_request("recipe-at-1", port, {"--port", std::to_string(port)}, cache);
  elsewhere.health_path = "@127.0.0.1:1/health";
  elsewhere.health_timeout = 5s;
  EXPECT_EQ(
      failure_text(launch(real, std::move(elsewhere))),
      "engine health check on http://127.0.0.1:" + std::to_string(port) + "@127.0.0.1:1/health timed out after 5s");
  EXPECT_EQ(real.names(), "");
}

TEST(EngineContainerOnRealEngine, GpusOffTheHostNetworkFailTheStartAndReserveOnlyFittingIds) {
  EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  const ScopedEnv no_network("BACKEND_DOCKER_NETWORK", std::nullopt);
  const auto cache = real.dir.path() / "cache";
  std::filesystem::create_directories(cache);
  auto request = stand_in_request("recipe-gpu-1", free_tcp_port(), {}, cache);
  request.gpu_ids = {4294967296, 0};
  CommandState state;
  const auto outcome = launch(real, std::move(request), quick_clock(), WorkloadRecords::of(state));
  EXPECT_TRUE(failure_text(outcome).starts_with("start_container: ")) << failure_text(outcome);
  EXPECT_EQ(real.names(), "");
  // The reservation stays for the registry's owner to release; only the id that fits is in it.
  std::string holder;
  for (const auto& r : real.engine->proxy().requests())
    if (r.method == "DELETE" && r.path.starts_with("/containers/")) holder = r.path.substr(12);
  const auto entries = state.part<telemetry::GpuReservationRegistry>().entries_for_tests();
  ASSERT_TRUE(entries.contains(holder)) << holder;
  EXPECT_EQ(entries.at(holder).gpu_indices, (std::vector<std::uint32_t>{0}));
}

TEST(EngineContainerOnRealEngine, PublishedPortIsAConflictAndNetworkAddressIsTheEngineHost) {
  EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  ASSERT_EQ(engine.docker({"network", "create", "tlvn-d4-net"}).exit_code, 0);
  const auto port = free_tcp_port();
  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  ASSERT_EQ(engine
                .docker({"run", "-d", "--name", "holder", "--network", "tlvn-d4-net", "-p",
                         "127.0.0.1:" + std::to_string(port) + ":" + std::to_string(port), image, "sleep", "300"})
                .exit_code,
            0);
  const auto cache = real.dir.path() / "cache";
  std::filesystem::create_directories(cache);
  {
    const ScopedEnv network("BACKEND_DOCKER_NETWORK", "tlvn-d4-net");
    EXPECT_EQ(failure_text(launch(real, stand_in_request("recipe-conflict-1", port, {}, cache))), "PortConflict");
  }
  EXPECT_EQ(real.names(), "holder\n");

  // The engine host: the address on the named network, any network without a
  // name, and the loopback address for the host network or an unknown id.
  const auto address =
      engine.docker({"inspect", "-f", "{{(index .NetworkSettings.Networks \"tlvn-d4-net\").IPAddress}}", "holder"});
  const std::string ip(util::trim(address.out));
  ASSERT_FALSE(ip.empty());
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "on-host", "--network", "host", image, "sleep", "300"}).exit_code, 0);
  {
    const ScopedEnv network("BACKEND_DOCKER_NETWORK", "tlvn-d4-net");
    EXPECT_EQ(run_to_end(docker::resolve_engine_host(real.client(), "holder")), ip);
  }
  {
    const ScopedEnv network("BACKEND_DOCKER_NETWORK", std::nullopt);
    EXPECT_EQ(run_to_end(docker::resolve_engine_host(real.client(), "holder")), ip);
    EXPECT_EQ(run_to_end(docker::resolve_engine_host(real.client(), "on-host")), "127.0.0.1");
    EXPECT_EQ(run_to_end(docker::resolve_engine_host(real.client(), "no-such-container")), "127.0.0.1");
  }
  (void)engine.docker({"rm", "-f", "holder", "on-host"});
}

TEST(EngineContainerOnFakeEngine, OomKilledEngineFailsWithItsText) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("POST", "/containers/create", testing::FakeReply::json(201, {{"Id", "c0ffee"}, {"Warnings", {}}}));
  fake.on("POST", "/containers/c0ffee/start", testing::FakeReply::text(204, ""));
  fake.on("GET", "/containers/c0ffee/json",
          testing::FakeReply::json(200, {{"Id", "c0ffee"},
                                         {"State", {{"Running", false}, {"OOMKilled", true}, {"ExitCode", 137}}},
                                         {"NetworkSettings", {{"Networks", {{"host", {{"IPAddress", ""}}}}}}}}));
  fake.on("GET", "/containers/c0ffee/logs",
          testing::FakeReply{200, testing::docker_log_frame(2, "CUDA out of memory\n"),
                             "application/vnd.docker.raw-stream"});
  fake.on("POST", "/containers/c0ffee/stop", testing::FakeReply::text(204, ""));
  fake.on("DELETE", "/containers/c0ffee", testing::FakeReply::text(204, ""));
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  LaunchRequest request = stand_in_request("recipe-oom-1", 8999, {}, dir.path());
  const auto outcome =
      run_to_end(launch_engine_container(*docker::DockerClient::create(settings), request, quick_clock(),
                                         WorkloadRecords::of(*std::make_shared<CommandState>())));
  EXPECT_EQ(failure_text(outcome), "engine OOM-killed\n--- engine logs (tail) ---\nCUDA out of memory");
  EXPECT_EQ(fake.requests_for("/containers/c0ffee/stop").size(), 1u);
  const auto removals = fake.requests_for("/containers/c0ffee");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
}

// A failed launch whose container Docker removed (or found gone) gives its
// GPUs back at once: a released reservation counts them free after its grace.
// (A refused removal keeps them: AnAbandonedContainerKeepsItsGpusUntilARemovalSucceeds.)
TEST(EngineContainerOnFakeEngine, AFailedLaunchReleasesItsGpusOnceItsContainerIsRemoved) {
  struct Case {
    std::string what;
    bool start_fails;
    int delete_status;
  };
  const Case cases[] = {
      {"start refused, container removed", true, 204},
      {"start refused, container already gone", true, 404},
      {"engine exited in its health wait, container removed", false, 204},
      {"engine exited in its health wait, container already gone", false, 404},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::FakeDockerServer fake(dir / "d.sock");
    fake.on("POST", "/containers/create", testing::FakeReply::json(201, {{"Id", "f00d"}, {"Warnings", {}}}));
    fake.on("POST", "/containers/f00d/start",
            c.start_fails ? testing::FakeReply::error(500, "OCI runtime create failed") : testing::FakeReply::text(204, ""));
    fake.on("GET", "/containers/f00d/json",
            testing::FakeReply::json(200, {{"Id", "f00d"},
                                           {"State", {{"Running", false}, {"ExitCode", 1}}},
                                           {"NetworkSettings", {{"Networks", {{"host", {{"IPAddress", ""}}}}}}}}));
    fake.on("POST", "/containers/f00d/stop", testing::FakeReply::text(204, ""));
    fake.on("DELETE", "/containers/f00d",
            c.delete_status == 204 ? testing::FakeReply::text(204, "") : testing::FakeReply::error(c.delete_status, "no"));
    docker::DockerClientSettings settings;
    settings.socket_path = (dir / "d.sock").string();
    LaunchRequest request = stand_in_request("recipe-gpus-1", 8999, {}, dir.path());
    request.gpu_ids = {1, 5};
    CommandState state;
    const auto outcome = run_to_end(launch_engine_container(*docker::DockerClient::create(settings), request,
                                                            std::make_shared<testing::ManualClock>(),
                                                            WorkloadRecords::of(state)));
    ASSERT_FALSE(outcome) << c.what;
    const auto held = state.part<telemetry::GpuReservationRegistry>().entries_for_tests();
    ASSERT_TRUE(held.contains("f00d")) << c.what;
    EXPECT_EQ(held.at("f00d").gpu_indices, (std::vector<std::uint32_t>{1, 5})) << c.what;
    EXPECT_TRUE(held.at("f00d").released_at.has_value()) << c.what;
  }
}

// A launch run as a command task runs it, on a loop of its own, until the
// test aborts it as the end of its connection does.
class AbortableLaunch {
 public:
  AbortableLaunch(docker::DockerClient client, LaunchRequest request, ClockPtr clock, WorkloadRecords records)
      : guard_(boost::asio::make_work_guard(io_)),
        task_(link::TaskHandle::spawn(io_.get_executor(),
                                      run(std::move(client), std::move(request), std::move(clock), std::move(records)),
                                      "launch")),
        thread_([this] { io_.run(); }) {}
  ~AbortableLaunch() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] const link::TaskHandle& task() const { return task_; }

 private:
  static boost::asio::awaitable<void> run(docker::DockerClient client, LaunchRequest request,
                                          ClockPtr clock, WorkloadRecords records) {
    auto launch = launch_engine_container(std::move(client), std::move(request), std::move(clock), std::move(records));
    (void)co_await std::move(launch);
  }
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  link::TaskHandle task_;
  std::thread thread_;
};

TEST(EngineContainerOnRealEngine, ALaunchAbortedInItsHealthWaitLeavesNoContainerBehind) {
  EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  const ScopedEnv host_network("BACKEND_DOCKER_NETWORK", "host");
  const auto cache = real.dir.path() / "cache";
  std::filesystem::create_directories(cache);
  const auto port = free_tcp_port();
  auto clock = std::make_shared<testing::ManualClock>();
  AbortableLaunch launch(real.client(),
                         stand_in_request("recipe-cut-1", port, {"--port", std::to_string(port), "--health", "never"},
                                          cache),
                         clock, WorkloadRecords::of(*std::make_shared<CommandState>()));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 60s)) << "the health wait pauses";
  ASSERT_EQ(real.names(), "recipe-cut-1\n");
  launch.task().abort();
  EXPECT_TRUE(testing::eventually([&] { return launch.task().finished(); }, 10s));
  EXPECT_TRUE(testing::eventually([&] { return real.names().empty(); }, 60s)) << real.names();
}

TEST(EngineContainerOnFakeEngine, ALaunchAbortedInItsHealthWaitRemovesItsContainerAndReleasesItsGpus) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  script_running_container(fake, "cut0ff");
  fake.on("DELETE", "/containers/cut0ff", testing::FakeReply::text(204, ""));
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  LaunchRequest request = stand_in_request("recipe-cut-2", free_tcp_port(), {}, dir.path());
  request.gpu_ids = {6, 7};
  auto clock = std::make_shared<testing::ManualClock>();
  CommandState state;
  AbortableLaunch launch(*docker::DockerClient::create(settings), std::move(request), clock, WorkloadRecords::of(state));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << "the health wait pauses";
  const auto reservation = [&] { return state.part<telemetry::GpuReservationRegistry>().entries_for_tests().at("cut0ff"); };
  EXPECT_FALSE(reservation().released_at);
  launch.task().abort();
  EXPECT_TRUE(testing::eventually([&] { return reservation().released_at.has_value(); }, 10s));
  const auto removals = fake.requests_for("/containers/cut0ff");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_EQ(removals[0].query.at("force"), "true");
}

// A removal Docker refuses (500) leaves the container, and with it the GPUs:
// the reservation stays until a later attempt has removed it; the engine is
// noted as in custody until then, so a worker ended meanwhile has the next
// one remove it.
TEST(EngineContainerOnFakeEngine, AnAbandonedContainerKeepsItsGpusUntilARemovalSucceeds) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  script_running_container(fake, "b0b0");
  std::atomic<int> deletes{0};
  fake.on("DELETE", "/containers/b0b0", [&](const testing::RecordedRequest&) {
    return ++deletes == 1 ? testing::FakeReply::error(500, "driver failed to remove root filesystem")
                          : testing::FakeReply::text(204, "");
  });
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  LaunchRequest request = stand_in_request("recipe-cut-3", free_tcp_port(), {}, dir.path());
  request.gpu_ids = {3};
  auto clock = std::make_shared<testing::ManualClock>();
  CommandState state;
  const auto notes = dir / "notes";
  state.part<LaunchCustodyNotes>().set_folder(notes);
  AbortableLaunch launch(*docker::DockerClient::create(settings), std::move(request), clock, WorkloadRecords::of(state));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << "the health wait pauses";
  EXPECT_EQ(noted_launches(notes), std::vector<std::string>{"b0b0"});
  const auto reservation = [&] { return state.part<telemetry::GpuReservationRegistry>().entries_for_tests().at("b0b0"); };
  launch.task().abort();
  // The refused removal, then a pause before the next attempt.
  ASSERT_TRUE(testing::eventually([&] { return deletes == 1 && clock->sleeps_begun() == 2 && clock->sleeping() == 1; },
                                  10s))
      << "deletes " << deletes << ", sleeps " << clock->sleeps_begun();
  EXPECT_FALSE(reservation().released_at) << "the container still holds its GPUs";
  EXPECT_EQ(noted_launches(notes), std::vector<std::string>{"b0b0"});
  clock->advance(5s);
  EXPECT_TRUE(testing::eventually([&] { return reservation().released_at.has_value(); }, 10s));
  EXPECT_EQ(deletes, 2);
  EXPECT_TRUE(testing::eventually([&] { return noted_launches(notes).empty(); }, 10s));
}

// The notes an earlier worker left: the containers of each are removed (gone
// already counts), a refused removal keeps its note for the next start, and
// a name that is no container id or name is left alone.
TEST(EngineContainerOnFakeEngine, UnreportedLaunchesOfAnEarlierWorkerAreRemovedAtStart) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("DELETE", "/containers/aa11", testing::FakeReply::text(204, ""));
  fake.on("DELETE", "/containers/bb22", testing::FakeReply::error(404, "No such container: bb22"));
  fake.on("DELETE", "/containers/cc33", testing::FakeReply::error(500, "busy"));
  const auto notes = dir / "notes";
  std::filesystem::create_directories(notes);
  for (const char* name : {"aa11", "bb22", "cc33", "not a container"}) testing::write_text(notes / name, "");
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  // Told of each container gone, so that a connection that took it for one
  // of its engines meanwhile forgets it.
  std::vector<std::string> gone;
  run_to_end(reclaim_unreported_launches(notes, false, real_clock(), [&](const std::string& id) { gone.push_back(id); }));
  EXPECT_EQ(gone, (std::vector<std::string>{"aa11", "bb22"}));
  for (const char* id : {"aa11", "bb22", "cc33"}) {
    const auto removals = fake.requests_for(std::string("/containers/") + id);
    ASSERT_EQ(removals.size(), 1u) << id;
    EXPECT_EQ(removals[0].method, "DELETE");
    EXPECT_EQ(removals[0].query.at("force"), "true");
  }
  EXPECT_EQ(noted_launches(notes), std::vector<std::string>{"cc33"});
  EXPECT_TRUE(std::filesystem::exists(notes / "not a container"));
}

// A note names a container for root's Docker to remove, so only the worker's
// own count: none in a folder that is another user's or that others may
// write, and none that another user wrote.
TEST(EngineContainerOnFakeEngine, NotesThatAreNotTheWorkersOwnRemoveNothing) {
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void(const fs::path& notes)> spoil;
  };
  const auto give = [](const fs::path& p) {
    ASSERT_EQ(::chown(p.c_str(), testing::kHubWriterUid, testing::kHubWriterUid), 0) << p;
  };
  const std::vector<Case> cases = {
      {"a folder others may write", [](const fs::path& notes) { fs::permissions(notes, fs::perms::all); }},
      {"a folder another group may write",
       [](const fs::path& notes) {
         fs::permissions(notes, fs::perms::group_write, fs::perm_options::add);
         ASSERT_EQ(::chown(notes.c_str(), 0, testing::kHubWriterUid), 0);
       }},
      {"a runtime folder others may change",
       [](const fs::path& notes) { fs::permissions(notes.parent_path(), fs::perms::all); }},
      {"a folder of another user", [&](const fs::path& notes) { give(notes); }},
      {"a note of another user", [&](const fs::path& notes) { give(notes / "aa11"); }},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::FakeDockerServer fake(dir / "d.sock");
    fake.on("DELETE", "/containers/aa11", testing::FakeReply::text(204, ""));
    const auto notes = dir / "notes";
    fs::create_directories(notes);
    testing::write_text(notes / "aa11", "");
    c.spoil(notes);
    const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
    run_to_end(reclaim_unreported_launches(notes, false));
    EXPECT_TRUE(fake.requests_for("/containers/aa11").empty()) << c.what;
    EXPECT_TRUE(fs::exists(notes / "aa11")) << c.what;
  }
  // Nor does the worker write a note there that it would not act on: the
  // launch is refused instead of going on unprotected.
  testing::TempDir dir;
  fs::create_directories(dir / "notes");
  fs::permissions(dir / "notes", fs::perms::all);
  LaunchCustodyNotes custody;
  custody.set_folder(dir / "notes");
  EXPECT_FALSE(custody.note("aa11"));
  EXPECT_FALSE(fs::exists(dir / "notes" / "aa11"));

  // A folder an older build made as the umask allowed (root's group may
  // write it) still holds the worker's notes, and is made private.
  fs::permissions(dir / "notes",
                  fs::perms::owner_all | fs::perms::group_all | fs::perms::others_read | fs::perms::others_exec);
  ASSERT_EQ(::chown((dir / "notes").c_str(), 0, 0), 0);
  testing::write_text(dir / "notes" / "bb22", "");
  EXPECT_EQ(noted_launches(dir / "notes"), std::vector<std::string>{"bb22"});
  EXPECT_EQ(fs::status(dir / "notes").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(custody.note("aa11"));
}

// A note as a worker writes it, naming `writer` as its writer.
void write_note(const std::filesystem::path& notes, const std::string& container, const std::string& writer) {
  std::filesystem::create_directories(notes);
  testing::write_text(notes / container, writer.empty() ? "" : R"({"writer_instance_token":")" + writer + R"("})");
}

// A process that stands for another worker: running until the test ends it.
class OtherWorker {
 public:
  OtherWorker() {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ends with the test even when the test aborts: a child left running
      // would hold the test's output open and stall its runner.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
  }
  ~OtherWorker() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] std::string token() const {
    return fmt::format("{}:{}", pid_, handover::process_start_ticks(pid_).value_or(0));
  }

 private:
  pid_t pid_ = -1;
};

// The DELETEs of `container` so far.
std::size_t deletes_of(const testing::FakeDockerServer& fake, const std::string& container) {
  std::size_t n = 0;
  for (const auto& r : fake.requests_for("/containers/" + container))
    if (r.method == "DELETE") ++n;
  return n;
}

// A note by name as a worker writes it while Docker answers its create.
void write_name_note(const std::filesystem::path& notes, const std::string& name, const std::string& writer,
                     const nlohmann::json& labels, bool given_up = false) {
  std::filesystem::create_directories(notes);
  nlohmann::json body{{"writer_instance_token", writer}, {"container_labels", labels}};
  if (given_up) body["create_given_up"] = true;
  testing::write_text(notes / name, body.dump());
}

// The labels an engine container of stand_in_request(name, port) is created with.
nlohmann::json stand_in_labels(std::uint16_t port) {
  return {{"com.tolvane.engine-metrics.engine", "vllm"},
          {"com.tolvane.engine-metrics.image", "tlvn-busybox:test"},
          {"com.tolvane.engine-metrics.gpu-ids", ""},
          {"com.tolvane.engine-metrics.port", std::to_string(port)}};
}

std::map<std::string, std::string> as_labels(const nlohmann::json& labels) {
  return labels.get<std::map<std::string, std::string>>();
}

// The removals of anything so far.
std::vector<std::string> deleted(const testing::FakeDockerServer& fake) {
  std::vector<std::string> paths;
  for (const auto& r : fake.requests())
    if (r.method == "DELETE") paths.push_back(r.path);
  return paths;
}

// A removal Docker refuses is tried again while the worker runs (5 s doubling
// to 300 s on the clock) until Docker removes the container or finds it gone;
// the notes of a writer that ends later are acted on then; this worker's own
// notes and those of a writer still running are left alone.
TEST(EngineContainerOnFakeEngine, UnreportedLaunchesAreTriedAgainWhileTheWorkerRunsUntilTheContainerIsGone) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  // The route given last wins: the catch-all goes first.
  fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  std::atomic<int> refused_deletes{0};
  fake.on("DELETE", "/containers/dead1", [&](const testing::RecordedRequest&) {
    return ++refused_deletes <= 2 ? testing::FakeReply::error(500, "driver failed to remove root filesystem")
                                  : testing::FakeReply::text(204, "");
  });
  std::atomic<int> gone_deletes{0};
  fake.on("DELETE", "/containers/gone2", [&](const testing::RecordedRequest&) {
    return ++gone_deletes == 1 ? testing::FakeReply::error(500, "busy")
                               : testing::FakeReply::error(404, "No such container: gone2");
  });
  const auto notes = dir / "notes";
  OtherWorker running;
  write_note(notes, "dead1", "999999999:1");  // no such process
  write_note(notes, "gone2", "999999999:1");
  write_note(notes, "old3", "");  // an older worker's note: no writer named
  write_note(notes, "mine4", process_start_time());
  write_note(notes, "live5", running.token());
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;

  auto launches = loop.run(reclaim_unreported_launches(notes, false, clock));
  ASSERT_TRUE(launches);
  EXPECT_EQ(deletes_of(fake, "dead1"), 1u);
  EXPECT_EQ(deletes_of(fake, "gone2"), 1u);
  EXPECT_EQ(deletes_of(fake, "old3"), 1u);
  EXPECT_EQ(noted_launches(notes), (std::vector<std::string>{"dead1", "gone2", "live5", "mine4"}));

  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return deletes_of(fake, "gone2") == 2 && clock->sleeping() == 1; }, 10s));
  EXPECT_EQ(deletes_of(fake, "dead1"), 2u);
  EXPECT_EQ(noted_launches(notes), (std::vector<std::string>{"dead1", "live5", "mine4"})) << "gone counts as removed";
  // The second refusal doubles the pause.
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(deletes_of(fake, "dead1"), 2u) << "not due before 10 s";
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return deletes_of(fake, "dead1") == 3; }, 10s));
  ASSERT_TRUE(testing::eventually([&] { return noted_launches(notes) == std::vector<std::string>{"live5", "mine4"}; },
                                  10s));

  // The other writer ends: its note is acted on at the next reading.
  running.end();
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  clock->advance(kNoteRescan);
  ASSERT_TRUE(testing::eventually([&] { return noted_launches(notes) == std::vector<std::string>{"mine4"}; }, 10s));
  EXPECT_EQ(deletes_of(fake, "live5"), 1u);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
    clock->advance(kNoteRescan);
  }
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  EXPECT_EQ(deletes_of(fake, "mine4"), 0u) << "this worker's own custody";
  EXPECT_EQ(deletes_of(fake, "dead1"), 3u);
}

// A handover replacement leaves the notes of the old process, still
// running, and older notes that name no writer, until the handover is
// complete; then it removes them at once, without waiting for its next reading.
TEST(EngineContainerOnFakeEngine, AReplacementRemovesTheOldProcesssUnreportedLaunchesOnceTheHandoverIsComplete) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  const auto notes = dir / "notes";
  OtherWorker old_process;
  write_note(notes, "held1", old_process.token());
  write_note(notes, "older2", "");
  write_note(notes, "mine3", process_start_time());
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;

  // The handover flag is process-wide and never cleared.
  ASSERT_FALSE(handover_completed());
  auto launches = loop.run(reclaim_unreported_launches(notes, true, clock));
  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
    clock->advance(kNoteRescan);
  }
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  EXPECT_TRUE(fake.requests_for("/containers/held1").empty());
  EXPECT_TRUE(fake.requests_for("/containers/older2").empty());
  set_handover_completed();
  ASSERT_TRUE(testing::eventually([&] { return noted_launches(notes) == std::vector<std::string>{"mine3"}; }, 10s));
  EXPECT_EQ(deletes_of(fake, "held1"), 1u);
  EXPECT_EQ(deletes_of(fake, "older2"), 1u);
  EXPECT_EQ(deletes_of(fake, "mine3"), 0u);
}

// While Docker has not answered the create, the launch is noted by the
// container name it chose: a worker killed then leaves the next one a name
// to remove the container by.
// The start's removal of the engines an earlier worker left runs beside the
// controller link: a launch that comes meanwhile waits for it (the leftovers
// hold their GPUs, and a name the pass removes by may be the launch's own),
// and goes on once it has ended.
TEST(EngineContainerOnFakeEngine, ALaunchWaitsForTheStartsRemovalOfAnEarlierWorkersEngines) {
  testing::LogCapture logs;
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("POST", "/containers/create", testing::FakeReply::error(500, "refused by the test"));
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  auto ctx = std::make_shared<link::ModuleContext>();
  ctx->clock = quick_clock();
  auto& earlier = ctx->state->part<EarlierEngines>();
  earlier.begin_reclaim();
  boost::asio::io_context io;
  auto runtime = std::make_shared<DockerRuntime>(*docker::DockerClient::create(settings));
  auto result = boost::asio::co_spawn(
      io, runtime->launch(stand_in_request("recipe-w-1700000000001", free_tcp_port(), {}, dir.path()), ctx),
      boost::asio::use_future);
  const auto waiting = [&] { return logs.count("engine launch waits for the removal of the engines") > 0; };
  const auto ended = [&] { return result.wait_for(0s) == std::future_status::ready; };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !waiting() && !ended() && std::chrono::steady_clock::now() < until;) {
    io.restart();
    io.run_for(5ms);
  }
  ASSERT_FALSE(ended()) << "the launch went on while the removal ran";
  ASSERT_TRUE(waiting()) << logs.all();
  EXPECT_TRUE(fake.requests_for("/containers/create").empty());

  earlier.end_reclaim();
  const auto outcome = testing::run_to_result(io, result);
  EXPECT_EQ(failure_text(outcome), "create_container: Docker responded with status code 500: refused by the test");
  EXPECT_EQ(fake.requests_for("/containers/create").size(), 1u);
}

TEST(EngineContainerOnFakeEngine, ALaunchIsNotedByItsContainerNameWhileDockerAnswersTheCreate) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  testing::FakeReply held = testing::FakeReply::json(201, {{"Id", "ca11ed"}, {"Warnings", {}}});
  held.never = true;
  fake.on("POST", "/containers/create", held);
  fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  CommandState state;
  const auto notes = dir / "notes";
  state.part<LaunchCustodyNotes>().set_folder(notes);
  auto clock = std::make_shared<testing::ManualClock>();
  {
    AbortableLaunch launch(*docker::DockerClient::create(settings),
                           stand_in_request("recipe-held-1700000000001", free_tcp_port(), {}, dir.path()), clock,
                           WorkloadRecords::of(state));
    ASSERT_TRUE(testing::eventually([&] { return fake.requests_for("/containers/create").size() == 1; }, 10s));
    ASSERT_EQ(noted_launches(notes), std::vector<std::string>{"recipe-held-1700000000001"});
    EXPECT_NE(testing::read_text(notes / "recipe-held-1700000000001").find(process_start_time()), std::string::npos)
        << "the note names its writer";
  }

  // The note a killed worker left, whose container Docker made after all:
  // removed at the next start, by the id Docker gives the name.
  write_name_note(notes, "recipe-held-1700000000002", "999999999:1", stand_in_labels(8100));
  testing::FakeContainer made;
  made.id = "be1d0be1d0be";
  made.name = "recipe-held-1700000000002";
  made.labels = as_labels(stand_in_labels(8100));
  fake.set_containers({made});
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  (void)run_to_end(reclaim_unreported_launches(notes, false));
  const auto removals = fake.requests_for("/containers/be1d0be1d0be");
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_EQ(removals[0].query.at("force"), "true");
  // The held launch's own note stays: its create, cut short, may still be
  // carried out, and Docker does not know the name yet.
  EXPECT_EQ(noted_launches(notes), std::vector<std::string>{"recipe-held-1700000000001"});
}

// A name may be any container's: a note by name removes the container of
// that name only when it carries every label the launch's create gave it,
// and then by the id Docker gives it; a container that lacks one is left,
// and so is its note's name thereafter.
TEST(EngineContainerOnFakeEngine, ANoteByNameRemovesOnlyAContainerThatCarriesTheLaunchsLabels) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> carried;  // the labels of Docker's container of the name
    bool removed;
  };
  const auto ours = as_labels(stand_in_labels(8100));
  auto other_port = ours;
  other_port["com.tolvane.engine-metrics.port"] = "8101";
  auto one_missing = ours;
  one_missing.erase("com.tolvane.engine-metrics.image");
  auto more = ours;
  more["com.example.owner"] = "someone";
  const Case cases[] = {
      {"the launch's labels", ours, true},
      {"the launch's labels and more", more, true},
      {"no labels: another's container", {}, false},
      {"another port", other_port, false},
      {"a label missing", one_missing, false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::FakeDockerServer fake(dir / "d.sock");
    fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
    testing::FakeContainer container;
    container.id = "5eed5eed5eed";
    container.name = "recipe-named-1700000000003";
    container.labels = c.carried;
    fake.set_containers({container});
    const auto notes = dir / "notes";
    write_name_note(notes, container.name, "999999999:1", stand_in_labels(8100));
    const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
    const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
    (void)run_to_end(reclaim_unreported_launches(notes, false, std::make_shared<testing::ManualClock>()));
    EXPECT_EQ(deleted(fake), c.removed ? std::vector<std::string>{"/containers/5eed5eed5eed"} : std::vector<std::string>{})
        << c.what;
    EXPECT_TRUE(noted_launches(notes).empty()) << c.what;
  }
}

// A note by name whose writer runs is left alone, even by a replacement
// whose handover is complete: the writer may still be waiting for Docker to
// answer its create, and a removal ahead of the create would find nothing
// while the container appears after it, noted by nobody. Once the writer has
// ended, the container is removed.
TEST(EngineContainerOnFakeEngine, ANoteByNameOfAWriterStillRunningIsLeftEvenOnceTheHandoverIsComplete) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  const auto notes = dir / "notes";
  OtherWorker old_process;
  const std::string name = "recipe-inflight-1700000000004";
  write_name_note(notes, name, old_process.token(), stand_in_labels(8100));
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;

  set_handover_completed();
  auto launches = loop.run(reclaim_unreported_launches(notes, true, clock));
  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  EXPECT_TRUE(fake.requests_for("/containers/" + name).empty()) << "the create may still be on its way";
  ASSERT_EQ(noted_launches(notes), std::vector<std::string>{name});

  // The create is carried out; then its writer ends without settling it.
  testing::FakeContainer container;
  container.id = "c0ffee0c0ffee0";
  container.name = name;
  container.labels = as_labels(stand_in_labels(8100));
  fake.set_containers({container});
  clock->advance(kNoteRescan);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  EXPECT_TRUE(deleted(fake).empty());
  old_process.end();
  clock->advance(kNoteRescan);
  ASSERT_TRUE(testing::eventually([&] { return noted_launches(notes).empty(); }, 10s));
  EXPECT_EQ(deleted(fake), std::vector<std::string>{"/containers/c0ffee0c0ffee0"});
}

// A create Docker did not answer (the connection cut, a reply that cannot
// be read) may have made the container, or make it yet: its note stays,
// given up, and the task of this very worker removes the container once it
// appears. A refused create leaves no note.
TEST(EngineContainerOnFakeEngine, AnUnansweredCreateKeepsItsNoteUntilTheContainerAppearsAndIsRemoved) {
  struct Case {
    std::string what;
    testing::FakeReply reply;
    bool kept;
  };
  testing::FakeReply cut = testing::FakeReply::json(201, {{"Id", "a0a0a0"}, {"Warnings", {}}});
  cut.cut_after = 0;
  const Case cases[] = {
      {"connection cut", cut, true},
      {"unreadable answer", testing::FakeReply::text(201, "{\"Id\":"), true},
      {"refused", testing::FakeReply::error(409, "Conflict. The container name is already in use"), false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::FakeDockerServer fake(dir / "d.sock");
    fake.on("POST", "/containers/create", c.reply);
    fake.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
    docker::DockerClientSettings settings;
    settings.socket_path = (dir / "d.sock").string();
    CommandState state;
    const auto notes = dir / "notes";
    state.part<LaunchCustodyNotes>().set_folder(notes);
    const std::string name = "recipe-unanswered-1700000000005";
    const auto outcome = run_to_end(launch_engine_container(*docker::DockerClient::create(settings),
                                                            stand_in_request(name, 8100, {}, dir.path()),
                                                            std::make_shared<testing::ManualClock>(),
                                                            WorkloadRecords::of(state)));
    ASSERT_FALSE(outcome) << c.what;
    if (!c.kept) {
      EXPECT_TRUE(noted_launches(notes).empty()) << c.what;
      continue;
    }
    ASSERT_EQ(noted_launches(notes), std::vector<std::string>{name}) << c.what;

    const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
    const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
    auto clock = std::make_shared<testing::ManualClock>();
    testing::ProcessLoop loop;
    auto launches = loop.run(reclaim_unreported_launches(notes, false, clock));
    auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s)) << c.what;
    EXPECT_FALSE(fake.requests_for("/containers/" + name + "/json").empty()) << c.what;
    EXPECT_TRUE(deleted(fake).empty()) << c.what;
    EXPECT_EQ(noted_launches(notes), std::vector<std::string>{name}) << "not there yet: " << c.what;

    testing::FakeContainer container;
    container.id = "a0a0a0a0a0a0";
    container.name = name;
    container.labels = as_labels(stand_in_labels(8100));
    fake.set_containers({container});
    clock->advance(kNotedRemovalRetryFirst);
    ASSERT_TRUE(testing::eventually([&] { return noted_launches(notes).empty(); }, 10s)) << c.what;
    EXPECT_EQ(deleted(fake), std::vector<std::string>{"/containers/a0a0a0a0a0a0"}) << c.what;
  }
}

// The note of an unanswered create whose container never appears goes once
// Docker has not known the name for kUnansweredCreateWait, not before.
TEST(EngineContainerOnFakeEngine, AnUnansweredCreateWhoseContainerNeverAppearsIsForgottenAfterItsWait) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  const auto notes = dir / "notes";
  const std::string name = "recipe-never-1700000000006";
  write_name_note(notes, name, process_start_time(), stand_in_labels(8100), true);
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;
  auto launches = loop.run(reclaim_unreported_launches(notes, false, clock));
  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  std::chrono::seconds waited{0};
  while (!noted_launches(notes).empty() && waited < 20 * kNoteRescan) {
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1 || noted_launches(notes).empty(); }, 10s));
    if (noted_launches(notes).empty()) break;
    clock->advance(kNotedRemovalRetryFirst);
    waited += kNotedRemovalRetryFirst;
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1 || noted_launches(notes).empty(); }, 10s));
  }
  EXPECT_TRUE(noted_launches(notes).empty());
  EXPECT_GE(waited, kUnansweredCreateWait);
  EXPECT_LE(waited, 2 * kUnansweredCreateWait);
  EXPECT_GE(fake.requests_for("/containers/" + name + "/json").size(), 3u);
  EXPECT_TRUE(deleted(fake).empty());
}

// Docker out of reach at the start (its socket not there yet: dockerd starts
// after the worker) removes nothing then; the passes that follow connect
// again, paused 5 s doubling as a refused removal is, and remove the
// container once Docker is there.
TEST(EngineContainerOnFakeEngine, UnreportedLaunchesAreRemovedOnceDockerCanBeReachedAfterTheStart) {
  testing::TempDir dir;
  std::optional<testing::FakeDockerServer> fake;
  const auto notes = dir / "notes";
  write_note(notes, "dead1", "999999999:1");
  const auto socket = dir / "late.sock";
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + socket.string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;

  auto launches = loop.run(reclaim_unreported_launches(notes, false, clock));
  ASSERT_TRUE(launches) << "the removals go on without Docker";
  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1 && clock->sleeps_begun() == 1; }, 10s));
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1 && clock->sleeps_begun() == 2; }, 10s));
  fake.emplace(socket);
  fake->on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));
  clock->advance(5s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(deletes_of(*fake, "dead1"), 0u) << "the second attempt to connect pauses 10 s";
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return deletes_of(*fake, "dead1") == 1 && noted_launches(notes).empty(); }, 10s));
}

// A note whose removal failed and that is then rewritten by a writer that
// runs is no longer this task's: its pause, fallen due, must not be waited
// on again and again (a pass at once, every time, at a full core).
TEST(EngineContainerOnFakeEngine, ANoteTakenBackByARunningWriterLeavesNoPauseToSpinOn) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  fake.on("DELETE", "/containers/*", testing::FakeReply::error(500, "driver failed to remove root filesystem"));
  const auto notes = dir / "notes";
  write_note(notes, "dead1", "999999999:1");
  const ScopedEnv docker_host("DOCKER_HOST", "unix://" + (dir / "d.sock").string());
  const ScopedEnv runtime("TLVN_ENGINE_RUNTIME", std::nullopt);
  auto clock = std::make_shared<testing::ManualClock>();
  testing::ProcessLoop loop;

  auto launches = loop.run(reclaim_unreported_launches(notes, false, clock));
  ASSERT_EQ(deletes_of(fake, "dead1"), 1u);
  write_note(notes, "dead1", process_start_time());
  auto watching = loop.start(keep_reclaiming_unreported_launches(launches));
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() == 1; }, 10s));
  const auto begun = clock->sleeps_begun();
  clock->advance(5s);
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeps_begun() > begun; }, 10s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(clock->sleeps_begun(), begun + 1) << "one pass, then a pause";
  EXPECT_EQ(clock->sleeping(), 1u);
  EXPECT_EQ(deletes_of(fake, "dead1"), 1u);
  EXPECT_EQ(noted_launches(notes), std::vector<std::string>{"dead1"});
}

// A launch whose custody cannot be noted (the runtime folder full, say) is
// refused rather than left for a kill to strand: with no note by name Docker
// is never asked; with no note by id the container is removed and the note
// by name, its only one, stays until it is gone (given up for the task that
// removes unreported launches' containers while Docker refuses).
TEST(EngineContainerOnFakeEngine, ALaunchThatCannotBeNotedIsRefusedAndNeverLosesItsLastNote) {
  struct Case {
    std::string what;
    bool name_note_fails;
    int delete_status;
    std::vector<std::string> noted_after;
  };
  const std::string name = "recipe-full-1700000000007";
  const Case cases[] = {
      {"no note by name", true, 204, {}},
      {"no note by id, container removed", false, 204, {}},
      {"no note by id, removal refused", false, 500, {name}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::FakeDockerServer fake(dir / "d.sock");
    fake.on("POST", "/containers/create", testing::FakeReply::json(201, {{"Id", "f00d"}, {"Warnings", {}}}));
    // A launch that went on would fail here, not wait for a health on the clock.
    fake.on("POST", "/containers/f00d/start", testing::FakeReply::error(500, "OCI runtime create failed"));
    fake.on("DELETE", "/containers/f00d",
            c.delete_status == 204 ? testing::FakeReply::text(204, "") : testing::FakeReply::error(500, "busy"));
    docker::DockerClientSettings settings;
    settings.socket_path = (dir / "d.sock").string();
    CommandState state;
    auto notes = dir / "notes";
    if (c.name_note_fails) {
      // A folder that cannot be made: no note can be written in it.
      testing::write_text(dir / "blocked", "");
      notes = dir / "blocked" / "notes";
    } else {
      // Only the id's note cannot take its place.
      std::filesystem::create_directories(notes / "f00d");
      testing::write_text(notes / "f00d" / "x", "");
    }
    state.part<LaunchCustodyNotes>().set_folder(notes);
    auto clock = std::make_shared<testing::ManualClock>();
    testing::ProcessLoop loop;
    const auto outcome = loop.run(launch_engine_container(
        *docker::DockerClient::create(settings), stand_in_request(name, free_tcp_port(), {}, dir.path()), clock,
        WorkloadRecords::of(state)));
    ASSERT_FALSE(outcome) << c.what;
    EXPECT_NE(outcome.error().message().find("cannot note"), std::string::npos) << c.what << ": " << failure_text(outcome);
    EXPECT_EQ(fake.requests_for("/containers/create").size(), c.name_note_fails ? 0u : 1u) << c.what;
    EXPECT_TRUE(fake.requests_for("/containers/f00d/start").empty()) << c.what;
    if (c.delete_status == 204) {
      EXPECT_EQ(deletes_of(fake, "f00d"), c.name_note_fails ? 0u : 1u) << c.what;
    } else {
      // The launch asked once before it answered; its custody, unsettled,
      // asks again at once beside it and then only on the clock.
      EXPECT_TRUE(testing::eventually([&] { return deletes_of(fake, "f00d") == 2; }, 10s))
          << c.what << ": " << deletes_of(fake, "f00d");
    }
    if (c.name_note_fails) continue;
    ASSERT_TRUE(testing::eventually(
        [&] {
          return noted_launches(notes) == c.noted_after &&
                 (c.noted_after.empty() || read_launch_note(notes, name).create_given_up);
        },
        10s))
        << c.what;
  }
}

TEST(WorkloadCensusOnRealEngine, RunningManagedContainersGiveTheirCommandAndEnvironment) {
  EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "recipe-a", "-e", "MODEL=org/only-in-env", image, "sleep", "300"})
                .exit_code,
            0);
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "infer-b", image, "sleep", "301"}).exit_code, 0);
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "other", image, "sleep", "302"}).exit_code, 0);
  ASSERT_EQ(engine.docker({"create", "--name", "recipe-stopped", image, "sleep", "303"}).exit_code, 0);
  const auto census = run_to_end(census_engine_containers(real.client()));
  ASSERT_TRUE(census) << census.error();
  // Docker lists the newest first; the imported image has no environment, so
  // a container without -e has none (no trailing space).
  EXPECT_EQ(*census, (WorkloadCensus{"sleep 301", "sleep 300 MODEL=org/only-in-env"}));
  (void)engine.docker({"rm", "-f", "recipe-a", "infer-b", "other", "recipe-stopped"});
}

TEST(WorkloadCensusOnFakeEngine, FailuresEndTheCensusAndVanishedContainersAreSkipped) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "d.sock");
  docker::DockerClientSettings settings;
  settings.socket_path = (dir / "d.sock").string();
  const auto client = *docker::DockerClient::create(settings);
  const auto list = [&](nlohmann::json containers) {
    fake.on("GET", "/containers/json", testing::FakeReply::json(200, std::move(containers)));
  };
  fake.on("GET", "/containers/gone/json", testing::FakeReply::error(404, "No such container: gone"));
  fake.on("GET", "/containers/noconf/json", testing::FakeReply::json(200, {{"Id", "noconf"}}));
  fake.on("GET", "/containers/bare/json",
          testing::FakeReply::json(200, {{"Id", "bare"}, {"Config", {{"Cmd", nullptr}, {"Env", {"A=1"}}}}}));
  fake.on("GET", "/containers/broken/json", testing::FakeReply::error(500, "boom"));

  list({{{"Id", "gone"}, {"Names", {"/recipe-gone"}}},
        {{"Id", "bare"}, {"Names", {"//engine-test-x", "/other"}}},
        {{"Id", "x"}, {"Names", {"/other", "/recipe-second-name"}}},
        {{"Id", "y"}, {"Names", nlohmann::json::array()}}});
  EXPECT_EQ(run_to_end(census_engine_containers(client)), (WorkloadCensus{" A=1"}));

  list({{{"Names", {"/recipe-noid"}}}});
  const auto no_id = run_to_end(census_engine_containers(client));
  EXPECT_EQ(no_id, std::unexpected(std::string("a running managed container has no id")));
  const auto refused = census_unavailable_error(no_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "workload census unavailable, nothing deleted: a running managed container has no id");

  list({{{"Id", "noconf"}, {"Names", {"/bench-infer-1"}}}});
  EXPECT_EQ(run_to_end(census_engine_containers(client)),
            std::unexpected(std::string("running container noconf has no config")));
  list({{{"Id", "broken"}, {"Names", {"/infer-1"}}}});
  EXPECT_EQ(run_to_end(census_engine_containers(client)),
            std::unexpected(
                std::string("cannot inspect running container broken: Docker responded with status code 500: boom")));
  fake.on("GET", "/containers/json", testing::FakeReply::error(500, "daemon sick"));
  EXPECT_EQ(run_to_end(census_engine_containers(client)),
            std::unexpected(
                std::string("cannot list running containers: Docker responded with status code 500: daemon sick")));
  EXPECT_EQ(census_unavailable_error(WorkloadCensus{"a"}), (WorkloadCensus{"a"}));
}

}  // namespace
}  // namespace tlvn::engine
