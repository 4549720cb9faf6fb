// The docker module through controller frames against a real dockerd of the
// test's own (through the version proxy, which records what the node sent):
// inspection and exit waits, launch bodies and lifecycle answers, logs, and
// the events watcher.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "docker/running_containers.hpp"
#include "docker_engine/real_docker_engine.hpp"
#include "docker_frames.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "modules/docker/docker_events_watcher.hpp"
#include "support/test_support.hpp"
#include "telemetry/engine_metrics.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/text.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::DockerFrames;

TEST(DockerModuleOnRealEngine, InspectionAndExitWait) {
  testing::TempDir dir;
  auto started = testing::RealDockerEngine::start(dir.path());
  // Without a usable dockerd the test is skipped; once the engine runs, a failed image import is a
  // real failure.
  if (!started) GTEST_SKIP() << started.error();
  auto& engine = **started;
  auto imported = engine.import_busybox_image();
  ASSERT_TRUE(imported.has_value()) << imported.error();

  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  // Two containers for the two outcomes of a wait: one ends with code 3 after a second, the other
  // sleeps far longer than the test needs.
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "recipe-exit3", image, "sh", "-c", "sleep 1; exit 3"}).exit_code, 0);
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "recipe-run", image, "sleep", "300"}).exit_code, 0);

  docker::DockerClientSettings settings;
  // The node talks to the proxy's socket, not to the daemon's own, since the request checks below
  // can see only what passed through the proxy.
  settings.socket_path = engine.proxy_socket();
  link::DockerModuleState state;
  state.client = *docker::DockerClient::create(settings);
  state.available = true;
  state.detail = "docker socket reachable";
  DockerFrames c(std::move(state));

  // Polled on the virtual clock: the exit is seen as soon as the engine reports it. The virtual
  // polls can outrun the container's real second, so the first poll's wait ends only once the
  // engine has seen the container exit.
  c.clock->on_sleep([&engine, waited = false](std::size_t, std::chrono::milliseconds) mutable {
    // std::exchange returns the old value, so the blocking "docker wait" runs on the first sleep
    // and is skipped on later ones.
    if (!std::exchange(waited, true)) engine.docker({"wait", "recipe-exit3"});
  });
  // The 600000 ms are virtual time, so a long limit costs the test no real waiting.
  EXPECT_EQ(DockerFrames::outcome(
                c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-exit3"}, {"timeoutMs", 600000}})),
            R"(ok: {"exitCode":3})");
  // The hook is dropped once the exit has been seen, so later sleeps no longer run it.
  c.clock->on_sleep({});

  // Docker reports exit code 0 for a container that is still running, so exitCode means something
  // only together with running.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"containerId", "recipe-run"}})),
            R"(ok: {"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})");

  // A limit of 0 ms still looks once: one inspect request goes out, then the wait fails without
  // sleeping. The log is cleared and the sleep count taken first, so both checks cover this
  // command alone.
  engine.proxy().clear_requests();
  const auto slept = c.clock->sleeps().size();
  EXPECT_EQ(
      DockerFrames::outcome(c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-run"}, {"timeoutMs", 0}})),
      "container recipe-run did not exit within 0ms");
  EXPECT_EQ(engine.proxy().requests_for("/containers/recipe-run/json").size(), 1u);
  EXPECT_EQ(c.clock->sleeps().size(), slept);

  // An id holding "?" stays one path segment and is an unknown container, at once.
  engine.proxy().clear_requests();
  const std::string unknown =
      "inspect_container: Docker responded with status code 404: No such container: recipe-run?x=1";
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"containerId", "recipe-run?x=1"}})), unknown);
  EXPECT_EQ(DockerFrames::outcome(
                c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-run?x=1"}, {"timeoutMs", 60000}})),
            unknown);
  // Unescaped, "?x=1/json" would have become the query and the path would have named recipe-run.
  // The two requests are one from inspect and one from the wait, which gives up at the first 404
  // instead of polling for its 60 seconds.
  EXPECT_EQ(engine.proxy().requests_for("/containers/recipe-run%3Fx%3D1/json").size(), 2u);
  EXPECT_EQ(c.clock->sleeps().size(), slept);

  (void)engine.docker({"rm", "-f", "recipe-run", "recipe-exit3"});
}

// A started engine with the busybox image and one that has a default command.
struct RealEngine {
  // Declared before engine and so destroyed after it: the engine goes away while its directory
  // still exists.
  testing::TempDir dir;
  std::unique_ptr<testing::RealDockerEngine> engine;
  // Holds the reason when no engine could be started, in which case engine stays null. Tests must
  // look at it before they dereference engine; the skip itself has to happen in the test body, as
  // GTEST_SKIP returns from the function it stands in.
  std::string skip;
  static constexpr const char* kWithCmd = "tlvn-busybox:cmd";

  // Builds the second image by creating a container, never started, and committing it with a
  // default command. Failures are recorded with ADD_FAILURE because gtest's fatal assertions
  // cannot be used in a constructor.
  RealEngine() {
    auto started = testing::RealDockerEngine::start(dir.path());
    if (!started) {
      skip = started.error();
      return;
    }
    engine = std::move(*started);
    auto imported = engine->import_busybox_image();
    if (!imported) ADD_FAILURE() << imported.error();
    // A stop kills at once: busybox's sleep as the first process ignores SIGTERM.
    (void)engine->docker({"create", "--name", "tlvn-base", "--stop-signal", "SIGKILL",
                          std::string(testing::RealDockerEngine::kBusyboxImage), "sh"});
    // The commit carries the container's stop signal into the image along with the new CMD.
    // Containers from kWithCmd therefore keep running for 300 seconds without a command of their
    // own, and stop quickly.
    auto committed = engine->docker({"commit", "--change", R"(CMD ["sleep","300"])", "tlvn-base", kWithCmd});
    if (committed.exit_code != 0) ADD_FAILURE() << "docker commit failed: " << committed.err;
    (void)engine->docker({"rm", "tlvn-base"});
  }
  // Each call builds a new client on the proxy's socket. It needs a started engine, so call it
  // only after the skip check.
  link::DockerModuleState state() const {
    docker::DockerClientSettings settings;
    settings.socket_path = engine->proxy_socket();
    link::DockerModuleState s;
    s.client = *docker::DockerClient::create(settings);
    s.available = true;
    s.detail = "docker socket reachable";
    return s;
  }
};

// Sets or clears an environment variable for one scope.
struct ScopedVar {
  std::string name;
  // No value and an empty value are different cases: nullopt removes the variable, while "" leaves
  // it set but empty.
  ScopedVar(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  ~ScopedVar() { ::unsetenv(name.c_str()); }
};

// Each case sends one launch and compares the create request the proxy recorded with the exact
// body expected. The daemon's answer then shows that it accepts such a body.
TEST(DockerModuleOnRealEngine, LaunchBodiesTheEngineAccepts) {
  RealEngine real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  ASSERT_EQ(engine.docker({"network", "create", "--internal", "tlvn-net"}).exit_code, 0);
  DockerFrames c(real.state());
  const std::string image = RealEngine::kWithCmd;
  // extra is the payload without image and name, which the loop adds. network and bind_ip are the
  // environment settings of the case, and body is the whole JSON the node must send.
  struct Case {
    std::string name;
    Json extra;
    std::optional<std::string> network;
    std::optional<std::string> bind_ip;
    Json body;
  };
  const Json sleep_cmd = Json::array({"sleep", "300"});
  const Case cases[] = {
      {"recipe-host",
       Json{{"networkMode", "host"},
            {"gpuIds", {0}},
            {"ports", {{"8000/tcp", 18000}}},
            {"env", {{"A", "1"}}},
            {"command", "sleep 300"}},
       std::nullopt, std::nullopt,
       Json{{"Image", image}, {"Cmd", sleep_cmd}, {"Env", {"A=1"}}, {"HostConfig", {{"NetworkMode", "host"}}}}},
      {"recipe-bridge", Json{{"networkMode", "bridge"}, {"ports", Json::object()}, {"command", " \t "}}, std::nullopt,
       std::nullopt,
       Json{
           {"Image", image}, {"Cmd", Json::array()}, {"ExposedPorts", Json::object()}, {"HostConfig", Json::object()}}},
      {"recipe-bridge-net", Json{{"networkMode", "bridge"}, {"command", ""}}, "tlvn-net", std::nullopt,
       Json{{"Image", image}, {"HostConfig", {{"NetworkMode", "tlvn-net"}}}}},
      {"recipe-none", Json{{"networkMode", "none"}}, std::nullopt, "",
       Json{{"Image", image}, {"HostConfig", Json::object()}}},
      {"recipe-none-net", Json{{"networkMode", "none"}, {"ports", {{"8000/tcp", 18001}}}}, "tlvn-net", "",
       Json{{"Image", image},
            {"ExposedPorts", {{"8000/tcp", Json::object()}}},
            {"HostConfig",
             {{"PortBindings", {{"8000/tcp", {{{"HostIp", "127.0.0.1"}, {"HostPort", "18001"}}}}}},
              {"NetworkMode", "tlvn-net"}}}}},
      {"recipe-blank-ip", Json{{"ports", {{"8000/tcp", 18002}}}}, "tlvn-net", " 127.0.0.1",
       Json{{"Image", image},
            {"ExposedPorts", {{"8000/tcp", Json::object()}}},
            {"HostConfig",
             {{"PortBindings", {{"8000/tcp", {{{"HostIp", " 127.0.0.1"}, {"HostPort", "18002"}}}}}},
              {"NetworkMode", "tlvn-net"}}}}},
  };
  for (const auto& t : cases) {
    // Set after the frames and their state were built, so the node has to read both variables at
    // launch time. They end with the iteration, before the next case sets its own.
    ScopedVar network("BACKEND_DOCKER_NETWORK", t.network);
    ScopedVar bind("TLVN_ENGINE_BIND_IP", t.bind_ip);
    // Requests of the previous case would otherwise break the count of one create below.
    engine.proxy().clear_requests();
    Json payload = t.extra;
    payload["image"] = image;
    payload["name"] = t.name;
    const auto outcome = DockerFrames::outcome(c.send("cmd:docker_launch", payload));
    const auto created = engine.proxy().requests_for("/containers/create");
    ASSERT_EQ(created.size(), 1u) << t.name;
    // Docker takes the container's name from the query, so it is absent from the expected bodies.
    EXPECT_EQ(created[0].query.at("name"), t.name);
    // Parsed before comparing, so key order does not matter, but an extra field fails as much as a
    // missing one.
    EXPECT_EQ(Json::parse(created[0].body), t.body) << t.name << ": " << created[0].body;
    // Accepted by the engine: created, and started or refused only at start.
    EXPECT_TRUE(outcome.starts_with("ok: \"") || outcome.starts_with("start_container: ")) << t.name << ": " << outcome;
    // Both a started container and a refusal at start pass, so the outcome is printed to show
    // which one it was.
    std::cout << t.name << ": " << outcome << "\n";
  }
  (void)engine.docker({"rm", "-f", "recipe-host", "recipe-bridge", "recipe-bridge-net", "recipe-none",
                       "recipe-none-net", "recipe-blank-ip"});
  (void)engine.docker({"network", "rm", "tlvn-net"});
}

// After a refused GPU launch, one container goes through start, stop, kill, restart and remove.
// Those calls build on the state the previous one left, so their order matters.
TEST(DockerModuleOnRealEngine, LifecycleAnswers) {
  RealEngine real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  DockerFrames c(real.state());
  const std::string image = RealEngine::kWithCmd;

  // GPUs off the host network: the daemon refuses at start, the container goes, the reservation stays.
  engine.proxy().clear_requests();
  const auto refused = DockerFrames::outcome(
      c.send("cmd:docker_launch", Json{{"image", image}, {"name", "recipe-gpu"}, {"gpuIds", {0}}}));
  EXPECT_TRUE(refused.starts_with("start_container: Docker responded with status code ")) << refused;
  const auto created = engine.proxy().requests_for("/containers/create");
  ASSERT_EQ(created.size(), 1u);
  // With no networkMode the GPU id travels as a device request. The recipe-host case above, with
  // the same id on the host network, sends none.
  EXPECT_EQ(Json::parse(created[0].body)["HostConfig"]["DeviceRequests"],
            Json::parse(R"([{"Driver":"","Count":0,"DeviceIDs":["0"],"Capabilities":[["gpu"]],"Options":{}}])"));
  // The failed reply does not give the container's id, so it is taken from the path of the
  // recorded removal: "/containers/abc" yields "abc".
  std::string id;
  for (const auto& r : engine.proxy().requests()) {
    if (r.method == "DELETE") {
      id = r.path.substr(std::string("/containers/").size());
      EXPECT_EQ(r.query, (std::map<std::string, std::string>{{"v", "false"}, {"force", "true"}, {"link", "false"}}));
    }
  }
  ASSERT_FALSE(id.empty()) << "no forced removal after the refused start";
  // The reservation is filed under the container's id and has no release time, so GPU 0 still
  // counts as held after the failed launch.
  const auto held = c.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests();
  ASSERT_TRUE(held.contains(id));
  EXPECT_EQ(held.at(id).gpu_indices, std::vector<std::uint32_t>{0});
  EXPECT_FALSE(held.at(id).released_at.has_value());
  // Asks the engine itself: the removal was not only sent, the container is really gone.
  EXPECT_NE(engine.docker({"inspect", id}).exit_code, 0);

  // A GPU id beyond 32 bits would reserve another GPU than the one named.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_launch",
                                         Json{{"image", image}, {"name", "recipe-big"}, {"gpuIds", {4294967296ull}}})),
            "bad payload: gpuIds must be at most 4294967295");

  // The image's default command keeps this container running, and the commands that follow address
  // it by name instead of by id.
  auto launched = c.send("cmd:docker_launch", Json{{"image", image}, {"name", "recipe-run"}, {"networkMode", "host"}});
  ASSERT_TRUE(launched.value("success", false)) << DockerFrames::outcome(launched);
  const Json ref{{"containerId", "recipe-run"}};
  // Docker answers 304 when a container is already in the state asked for. The node reports that
  // as success, here for a start while running and for the second stop.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_start", ref)), "ok: null");
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_stop", ref)), "ok: null");
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_stop", ref)), "ok: null");
  // With force, the stop becomes a kill. Docker refuses that for a stopped container with 409, and
  // this error is passed on.
  const auto kill =
      DockerFrames::outcome(c.send("cmd:docker_stop", Json{{"containerId", "recipe-run"}, {"force", true}}));
  EXPECT_TRUE(kill.starts_with("kill_container: Docker responded with status code 409: ")) << kill;
  // Restart also works from the stopped state. It leaves the container running, which is why the
  // removal after it needs force.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_restart", ref)), "ok: null");
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_remove", Json{{"containerId", "recipe-run"}, {"force", true}})),
            "ok: null");
  // The container no longer exists, yet removing it again still succeeds.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_remove", ref)), "ok: null");
  // Only the name matters here: whatever becomes of the first launch, recipe-x must be taken, so
  // that the second one fails at create.
  const auto busy = DockerFrames::outcome(c.send("cmd:docker_launch", Json{{"image", image}, {"name", "recipe-x"}}));
  const auto again = DockerFrames::outcome(c.send("cmd:docker_launch", Json{{"image", image}, {"name", "recipe-x"}}));
  EXPECT_TRUE(again.starts_with("create_container: Docker responded with status code 409: ")) << again;
  (void)busy;
  (void)engine.docker({"rm", "-f", "recipe-x"});
}

TEST(DockerModuleOnRealEngine, LogsKeepTheOrderWritten) {
  RealEngine real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  // Run without -d, so the call returns after the script has ended and the four lines are written.
  // The pauses between them fix the order across stdout and stderr.
  ASSERT_EQ(engine
                .docker({"run", "--name", "recipe-talk", image, "sh", "-c",
                         "echo o1; sleep 0.2; echo e1 >&2; sleep 0.2; echo o2; sleep 0.2; echo e2 >&2"})
                .exit_code,
            0);
  DockerFrames c(real.state());
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "recipe-talk"}, {"tail", 100}})),
            R"(ok: "o1\ne1\no2\ne2\n")");
  // The tail counts lines over both streams together: of o1, e1, o2, e2 the last two are o2 and
  // e2, one from each.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_logs", Json{{"containerId", "recipe-talk"}, {"tail", 2}})),
            R"(ok: "o2\ne2\n")");
  (void)engine.docker({"rm", "-f", "recipe-talk"});
}

// One container is followed from create to removal with a running count of events sent and
// listings made. The counters are never reset, so each expected number includes what came before.
TEST(DockerModuleOnRealEngine, EventsWatcherFollowsOurContainers) {
  RealEngine real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  DockerFrames c(real.state());
  // The watcher runs on the frames' io context, so it gets on with its work while the test pumps.
  auto watcher = link::TaskHandle::spawn(c.io.get_executor(), docker_events_watcher(*real.state().client, c.ctx),
                                         "watcher under test");
  // Nothing may happen to a container before the watcher has asked for the event stream, or the
  // event could be missed.
  ASSERT_TRUE(c.pump_until([&] { return !engine.proxy().requests_for("/events").empty(); }));
  c.pump(200ms);
  // The snapshot's listings; a start also asks for the one container's ports and labels.
  auto listings = [&] {
    const auto sent = engine.proxy().requests_for("/containers/json");
    // A listing without filters counts too. contains comes first because at would throw on a
    // missing key.
    return static_cast<std::size_t>(std::count_if(sent.begin(), sent.end(), [](const auto& r) {
      return !r.query.contains("filters") || !r.query.at("filters").starts_with(R"({"id":)");
    }));
  };
  auto events = [&] { return c.events_of("worker:container_event"); };

  // Created: the snapshot is refreshed, nothing is sent.
  auto created = engine.docker({"create", "--name", "recipe-ev", image, "sh", "-c", "sleep 1"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  // docker create prints the id followed by a newline, which would spoil the comparisons below.
  const std::string id(util::trim(created.out));
  auto listed = [&] {
    const auto now = c.ctx->state->part<docker::RunningContainers>().snapshot().containers;
    return std::find(now.begin(), now.end(), docker::ManagedContainer{id, "recipe-ev"}) != now.end();
  };
  EXPECT_TRUE(c.pump_until(listed));
  // The count is 1 after the create event, so connecting made no listing of its own.
  EXPECT_EQ(listings(), 1u);

  // What the node keeps for the workload.
  c.ctx->state->part<engine::InferenceTrafficGate>().register_engine_endpoint(18123, id, "127.0.0.1");
  // The four registries get an entry under the container's id, so its death can be seen to clear
  // each of them. Port 18123 is the key for looking up the endpoint later.
  engine::EngineMetricsTarget target;
  target.workload_id = id;
  target.port = 18123;
  c.ctx->state->part<engine::EngineMetricsRegistry>().register_target(target);
  link::EngineMetricsSample sample;
  sample.workload_id = id;
  c.ctx->state->part<telemetry::EngineSampleRegistry>().replace({{id, sample}});
  c.ctx->state->part<telemetry::GpuReservationRegistry>().put(id, {3}, false);

  ASSERT_EQ(engine.docker({"start", id}).exit_code, 0);
  ASSERT_TRUE(c.pump_until([&] { return events().size() == 1; }));
  EXPECT_EQ(events()[0],
            (Json{{"nodeId", "node-1"}, {"event", "started"}, {"containerId", id}, {"containerName", "recipe-ev"}}));
  EXPECT_EQ(listings(), 2u);
  // Still registered after the start, so its absence later is due to the container's death.
  EXPECT_TRUE(c.ctx->state->part<engine::InferenceTrafficGate>().lookup_engine_host(18123).has_value());

  // It exits by itself: released, listed again, one "died".
  ASSERT_TRUE(c.pump_until([&] { return events().size() == 2; }, 30s));
  EXPECT_EQ(events()[1],
            (Json{{"nodeId", "node-1"}, {"event", "died"}, {"containerId", id}, {"containerName", "recipe-ev"}}));
  EXPECT_EQ(listings(), 3u);
  EXPECT_FALSE(c.ctx->state->part<engine::InferenceTrafficGate>().lookup_engine_host(18123).has_value());
  for (const auto& t : c.ctx->state->part<engine::EngineMetricsRegistry>().snapshot()) EXPECT_NE(t.workload_id, id);
  EXPECT_TRUE(c.ctx->state->part<telemetry::EngineSampleRegistry>().snapshot().empty());
  // The GPU reservation is stamped with a release time, not erased; at would throw if the entry
  // were gone.
  EXPECT_TRUE(c.ctx->state->part<telemetry::GpuReservationRegistry>().entries_for_tests().at(id).released_at.has_value());

  // Removed: released again (nothing left), listed, nothing sent.
  ASSERT_EQ(engine.docker({"rm", id}).exit_code, 0);
  EXPECT_TRUE(c.pump_until([&] { return !listed(); }));
  EXPECT_EQ(listings(), 4u);

  // A companion app sends "started" without a listing; a plain name does nothing.
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "nginx", image, "sleep", "300"}).exit_code, 0);
  // Started after nginx, so when this container's event arrives as the third, one for nginx would
  // already have taken that place.
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "tlvn-app-webui", image, "sleep", "300"}).exit_code, 0);
  ASSERT_TRUE(c.pump_until([&] { return events().size() == 3; }));
  EXPECT_EQ(events()[2]["event"], "started");
  EXPECT_EQ(events()[2]["containerName"], "tlvn-app-webui");
  // Leaves time for a late event or listing, which the two unchanged counts would then reveal.
  c.pump(300ms);
  EXPECT_EQ(events().size(), 3u);
  EXPECT_EQ(listings(), 4u);
  watcher.abort();
  // Gives the aborted watcher a chance to finish while the frames and their context still exist.
  c.pump(50ms);
  (void)engine.docker({"rm", "-f", "nginx", "tlvn-app-webui"});
}

}  // namespace
}  // namespace tlvn::modules
