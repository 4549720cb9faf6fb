// The docker module through controller frames against the fake engine: the
// time limits, the dispatch in both runtimes, the payload records, and the
// inspection replies that only a scripted engine can give.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/docker_watchdog.hpp"
#include "docker_frames.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::DockerFrames;
using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::TempDir;

// The socket path is set explicitly, so tests that use this client do not depend on DOCKER_HOST.
// The result of create is dereferenced without a check, so pass a fake that already exists at its
// path.
docker::DockerClient client_of(const FakeDockerServer& fake) {
  docker::DockerClientSettings settings;
  settings.socket_path = fake.socket_path().string();
  return *docker::DockerClient::create(settings);
}

// Builds by hand the module state that a connection's start would otherwise supply. With no client
// and no process runtime the module is unavailable, and the detail text below shows up word for
// word in the refusal that PayloadRecordsReadFromFrames expects.
link::DockerModuleState docker_state(std::optional<docker::DockerClient> client, bool process_runtime = false) {
  link::DockerModuleState state;
  state.client = std::move(client);
  state.process_runtime = process_runtime;
  state.available = state.client.has_value() || process_runtime;
  // The process runtime is asked first, so its text wins even when a client was given too.
  state.detail = process_runtime   ? "process runtime compatibility commands available"
                 : state.available ? "docker socket reachable"
                                   : "docker socket unavailable: Socket not found: /nowhere";
  return state;
}

// The module has no client here, so the watchdog can reach the fake only through its own probe
// settings. The fake answers from the beginning, which makes the first recovery the one under
// test.
TEST(DockerModule, WatchdogWithoutClientAsksForReconnectOnceDockerAnswers) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  DockerModule::Options options;
  options.watchdog.period = 20ms;
  // The optional has to hold a value before the next line can write the path through it.
  options.watchdog.probe_settings = docker::DockerClientSettings{};
  options.watchdog.probe_settings->socket_path = fake.socket_path().string();
  DockerFrames c(docker_state(std::nullopt), options);

  // The task makes progress only while c.io runs, which is why the loops below keep driving the
  // context.
  auto tasks = c.module->start(c.ctx);
  ASSERT_EQ(tasks.size(), 1u);
  bool reconnect = false;
  // The real-time deadline turns a signal that never comes into a failed expectation rather than
  // an endless test.
  for (auto deadline = std::chrono::steady_clock::now() + 20s;
       !reconnect && std::chrono::steady_clock::now() < deadline;) {
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // running anything, so each round restarts it first.
    c.io.restart();
    c.io.run_for(10ms);
    // The loop condition is tested before another call could overwrite the value, so a true result
    // survives until the check below.
    reconnect = c.ctx->reconnect->try_consume();
  }
  EXPECT_TRUE(reconnect);
  // Shows that the request for a reconnect followed a ping that really reached the fake.
  EXPECT_FALSE(fake.requests_for("/_ping").empty());
  // The signal can be seen before the coroutine has returned, so the context gets more time to let
  // the task finish.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       !tasks[0].finished() && std::chrono::steady_clock::now() < deadline;) {
    c.io.restart();
    c.io.run_for(10ms);
  }
  EXPECT_TRUE(tasks[0].finished()) << "the watchdog ends after the recovery";
}

// A Docker that accepts and never answers at a connection's start: its ping
// fails by the start's deadline, the module is built without a client and
// says why, and its watchdog asks for a new connection only once Docker
// answers, where the start then finds it.
TEST(DockerModule, ADockerHungAtTheStartIsBroughtBackByTheWatchdogOnceItAnswers) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  // Must come before the start runs, otherwise its ping would be answered and the start would find
  // Docker.
  fake.hold_requests();
  ::setenv("DOCKER_HOST", ("unix://" + fake.socket_path().string()).c_str(), 1);
  // The start's limit, shortened: the test waits it out once.
  auto startup = testing::run_coroutine_on_fresh_context(link::reconcile_connection_startup(nullptr, {}, {}, 300ms));
  EXPECT_FALSE(startup.has_docker);
  EXPECT_TRUE(startup.census.empty());
  // The 300ms in the text is the limit passed to the start above; change both together.
  EXPECT_EQ(startup.docker.detail, "docker ping failed: Docker did not answer within 300ms");
  EXPECT_TRUE(fake.requests_for("/containers/json").empty()) << "no step after the ping asks a hung Docker";

  DockerModule::Options options;
  options.watchdog.period = 20ms;
  // A probe left without an answer is given up after 50 ms, so further probes can follow while the
  // fake still holds requests. The count of pings below relies on that.
  options.watchdog.probe_limit = 50ms;
  options.watchdog.probe_settings = docker::DockerClientSettings{};
  options.watchdog.probe_settings->socket_path = fake.socket_path().string();
  // The module takes over the state left by the failed start instead of one from docker_state, and
  // the move means startup.docker must not be read after this line.
  DockerFrames c(std::move(startup.docker), options);
  const auto status = c.module->status(*c.ctx);
  EXPECT_FALSE(status.available);
  auto tasks = c.module->start(c.ctx);
  // Drives the context until the condition holds or 30 s passed. The condition is evaluated once
  // more for the return value, so it has to stay true when it is called again after succeeding.
  const auto run_until = [&](const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; !done() && std::chrono::steady_clock::now() < deadline;) {
      c.io.restart();
      c.io.run_for(10ms);
    }
    return done();
  };
  bool reconnect = false;
  // Probes that Docker leaves unanswered ask for nothing.
  EXPECT_TRUE(run_until([&] {
    // Keeps a signal seen in any round, so the check after the loop covers the whole time Docker
    // was silent and not just the last poll.
    reconnect = reconnect || c.ctx->reconnect->try_consume();
    // The start's own ping went to the same fake and counts among the four, so the rest come from
    // the watchdog and show it probing repeatedly.
    return fake.requests_for("/_ping").size() >= 4;
  }));
  // Has to be checked before the held requests are released, since a signal is expected after
  // that.
  EXPECT_FALSE(reconnect);
  fake.answer_held();
  // Once reconnect is true the short circuit skips try_consume, so the extra evaluation in
  // run_until cannot turn the result back to false.
  EXPECT_TRUE(run_until([&] { return reconnect = reconnect || c.ctx->reconnect->try_consume(); }));
  // Plays the new connection that the watchdog asked for. It finds the fake through DOCKER_HOST,
  // so the variable may be unset only after this call.
  auto again = testing::run_coroutine_on_fresh_context(link::reconcile_connection_startup(nullptr, {}, {}, 30s));
  ::unsetenv("DOCKER_HOST");
  EXPECT_TRUE(again.has_docker);
  EXPECT_EQ(again.docker.detail, "docker socket reachable");
}

// The state carries both a working client and the process runtime, so the outcome shows which
// branch is chosen and not merely that Docker was missing.
TEST(DockerModule, ProcessRuntimeSendsDockerKindsToTheProcessBranchOnly) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  fake.set_containers({{.id = std::string(64, 'a'), .name = "recipe-a"}});
  DockerFrames c(docker_state(client_of(fake), true));

  // The process branch does not read the docker record, and asks Docker nothing.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"containerId", "recipe-a"}})),
            R"(ok: {"id":"recipe-a","state":{"running":false}})");
  // The wording tells the branches apart: the Docker record would report a missing field
  // `containerId`, as the log stream does below.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"id", 1}})),
            "bad payload: containerId is required");
  EXPECT_TRUE(fake.requests().empty());
  // The log stream keeps its Docker handler, which reads its record.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:log_stream_start", Json{{"containerId", "recipe-a"}})),
            "bad payload: missing field `streamId`");
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:log_stream_stop", Json::object())),
            "bad payload: missing field `streamId`");
}

// Calling handle directly skips the frame handling and the registry, which leaves the module's own
// refusal to be seen. There is no client either, yet the error names the kind, so the kind is
// checked before the client.
TEST(DockerModule, KindOutsideTheTableIsRefusedOnADirectCall) {
  DockerFrames c(docker_state(std::nullopt));
  auto result = testing::run_until_ready(c.io, c.module->handle("cmd:docker_pause", Json::object(), c.ctx));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "capability unavailable: docker owns no command cmd:docker_pause");
}

// The container stays running, so the wait can end only by a limit. The payload asks for 10^15 ms,
// far above the command limit of 610000 ms, and the command limit must win.
TEST(DockerModule, WaitLongerThanTheCommandLimitEndsWithTheLimitText) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  fake.set_containers({{.id = std::string(64, 'b'), .name = "recipe-long", .state = "running"}});
  DockerModule::Options options;
  // 610000 ms times 0.001 gives 610 ms of waiting, while the error text still reports the unscaled
  // 610000ms.
  options.time_limit_scale = 0.001;  // 610 ms of real time, on the clock of the limit only
  DockerFrames c(docker_state(client_of(fake)), options);

  // The handler's own polls run on the virtual clock, far from its own deadline.
  const auto reply =
      c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-long"}, {"timeoutMs", 1'000'000'000'000'000ull}});
  EXPECT_EQ(DockerFrames::outcome(reply), "cmd:docker_wait_exit exceeded worker timeout of 610000ms");
  // At least two inspections prove that the handler was polling when the limit ended it, rather
  // than stuck in its first request.
  EXPECT_GE(fake.requests_for("/containers/recipe-long/json").size(), 2u);
}

// What only a scripted engine shows: no State, an empty health status, a
// negative exit code.
TEST(DockerModule, InspectionRepliesForStatesTheEngineRarelyShows) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  // Without a State every field falls back: not running, exit code 0, no OOM kill, empty status.
  // The wait then treats the container as exited with 0.
  fake.on("GET", "/containers/no-state/json", FakeReply::json(200, {{"Id", "no-state"}, {"Name", "/no-state"}}));
  // An empty health status is still a status, so the reply must carry healthStatus as "" instead
  // of leaving it out.
  fake.on("GET", "/containers/empty-health/json",
          FakeReply::json(200, {{"Id", "x"},
                                {"State",
                                 {{"Status", "running"},
                                  {"Running", true},
                                  {"ExitCode", 0},
                                  {"OOMKilled", false},
                                  {"Health", {{"Status", ""}, {"FailingStreak", 0}}}}}}));
  // The exit code has to stay signed all the way: -1 is expected unchanged in both the inspection
  // and the wait reply.
  fake.on("GET", "/containers/negative/json",
          FakeReply::json(200, {{"Id", "y"},
                                {"State",
                                 {{"Status", "exited"},
                                  {"Running", false},
                                  {"ExitCode", -1},
                                  {"OOMKilled", true},
                                  {"Health", {{"Status", "unhealthy"}}}}}}));
  // Health is present but has no Status, so healthStatus is left out of the reply, unlike the
  // empty string above.
  fake.on("GET", "/containers/health-without-status/json",
          FakeReply::json(200, {{"Id", "z"}, {"State", {{"Running", false}, {"Health", Json::object()}}}}));
  DockerFrames c(docker_state(client_of(fake)));

  // Each scripted container is used twice, and both expected texts are in the form that
  // DockerFrames::outcome yields.
  struct Case {
    std::string id;
    std::string inspect;
    std::string wait;
  };
  const Case cases[] = {
      {"no-state", R"(ok: {"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})",
       R"(ok: {"exitCode":0})"},
      {"empty-health",
       R"(ok: {"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running","healthStatus":""}})",
       "container empty-health did not exit within 0ms"},
      {"negative",
       R"(ok: {"state":{"running":false,"exitCode":-1,"oomKilled":true,"status":"exited","healthStatus":"unhealthy"}})",
       R"(ok: {"exitCode":-1})"},
      {"health-without-status", R"(ok: {"state":{"running":false,"exitCode":0,"oomKilled":false,"status":""}})",
       R"(ok: {"exitCode":0})"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"containerId", t.id}})), t.inspect) << t.id;
    // With a timeout of 0 the state is still read once before giving up: a stopped container
    // yields its exit code, and the running one fails with "within 0ms".
    EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_wait_exit", Json{{"containerId", t.id}, {"timeoutMs", 0}})),
              t.wait)
        << t.id;
  }
}

// The payload records as the controller sends them: object and array forms,
// the null rules, missing, repeated and wrongly typed fields, extra keys.
TEST(DockerModule, PayloadRecordsReadFromFrames) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  fake.set_containers({{.id = std::string(64, 'c'), .name = "recipe-c", .state = "exited"}});
  DockerFrames with_client(docker_state(client_of(fake)));
  // Same module without a client, used after the table to show which refusal comes first.
  DockerFrames without_client(docker_state(std::nullopt, false));

  struct Case {
    std::string kind;
    // Kept as text because a Json object holds one value per key, so a repeated field would be
    // lost before it reached the module.
    std::string payload;  // as written in the frame
    std::string outcome;
  };
  // Read payloads reach the engine, which knows no container "abc".
  const std::string stop_nb = "stop_container: Docker responded with status code 404: page not found";
  // The prefix names the engine call, so it shows how force was read: true goes to kill, while
  // null on a stop counts as not forced and goes to stop.
  const std::string kill_nb = "kill_container: Docker responded with status code 404: page not found";
  // The null rule depends on the record: force may be null for a stop but not for a remove. An
  // array fills the fields by position, so ["abc",true] means containerId "abc" with force true,
  // and a third element is refused. That removal yields "ok: null" although the fake has no "abc",
  // so removing an absent container succeeds.
  const Case cases[] = {
      {"cmd:docker_stop", R"({"containerId":"abc","force":null})", stop_nb},
      {"cmd:docker_remove", R"({"containerId":"abc","force":null})",
       "bad payload: invalid type: null, expected a boolean"},
      {"cmd:docker_remove", R"(["abc",true])", "ok: null"},
      {"cmd:docker_remove", R"(["abc",true,1])", "bad payload: invalid length 3, expected fewer elements in array"},
      {"cmd:docker_stop", R"({"containerId":"abc","extra":{"deep":[1,2]},"force":true})", kill_nb},
      {"cmd:docker_stop", R"({"force":true})", "bad payload: missing field `containerId`"},
      {"cmd:docker_stop", R"({"containerId":"abc","containerId":"def"})", "bad payload: duplicate field `containerId`"},
      {"cmd:docker_inspect", R"({"containerId":"recipe-c","containerId":"recipe-c"})",
       "bad payload: duplicate field `containerId`"},
      // A repetition outside the payload, or inside a map the record holds, is no fault of the record.
      {"cmd:docker_inspect", R"({"containerId":"recipe-c","note":1,"note":2})",
       R"(ok: {"state":{"running":false,"exitCode":0,"oomKilled":false,"status":"exited"}})"},
      {"cmd:docker_launch", R"({"image":"i","name":"recipe-n","env":{"A":"1","A":"2"},"gpuIds":null})",
       "create_container: Docker responded with status code 404: page not found"},
      {"cmd:docker_wait_exit", R"({"containerId":"recipe-c","timeoutMs":-1})",
       "bad payload: invalid value: integer `-1`, expected u64"},
      {"cmd:docker_wait_exit", R"({"containerId":"recipe-c","timeoutMs":1.5})",
       "bad payload: invalid type: floating point `1.5`, expected u64"},
      {"cmd:docker_inspect", R"({"containerId":7})", "bad payload: invalid type: integer `7`, expected a string"},
      {"cmd:docker_inspect", R"("recipe-c")",
       "bad payload: invalid type: string \"recipe-c\", expected struct ContainerRefPayload"},
      {"cmd:health_check", R"({"port":70000,"path":"/","timeoutMs":1})",
       "bad payload: invalid value: integer `70000`, expected u16"},
      {"cmd:http_forward", R"({"url":"http://x","method":"GET","body":null})",
       "bad payload: invalid type: null, expected a string"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(DockerFrames::outcome(with_client.send_raw(t.kind, t.payload)), t.outcome) << t.kind << " " << t.payload;
  }
  // The payload is read before the client is asked for.
  EXPECT_EQ(
      DockerFrames::outcome(without_client.send_raw("cmd:docker_remove", R"({"containerId":"abc","force":null})")),
      "capability unavailable: docker \u2014 docker socket unavailable: Socket not found: /nowhere");
  // On a direct call the bad payload is reported although there is no client. Through the frame
  // above, a bad payload for the same kind got the unavailability text with the detail instead, so
  // that refusal comes before the module reads the record.
  auto direct = testing::run_until_ready(
      without_client.io,
      without_client.module->handle("cmd:docker_remove", Json{{"containerId", 1}}, without_client.ctx));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().display(), "bad payload: invalid type: integer `1`, expected a string");
  // With a readable payload the missing client is the next obstacle, and here the error carries no
  // detail text.
  auto no_client = testing::run_until_ready(
      without_client.io,
      without_client.module->handle("cmd:docker_inspect", Json{{"containerId", "x"}}, without_client.ctx));
  ASSERT_FALSE(no_client.has_value());
  EXPECT_EQ(no_client.error().display(), "capability unavailable: docker");
}

// The start-up census and the watchdog's listing keep the same containers.
TEST(DockerModule, StartupCensusAndManagedListingAgree) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  // Each name tries one rule: a leading slash is stripped (id-3), a slash inside the name excludes
  // the container (id-2), the tlvn-app- name is not kept (id-4), and an exited container still
  // counts (id-5).
  fake.set_containers({{.id = "id-1", .name = "recipe-x"},
                       {.id = "id-2", .name = "a/recipe-x"},
                       {.id = "id-3", .name = "/recipe-y"},
                       {.id = "id-4", .name = "tlvn-app-z"},
                       {.id = "id-5", .name = "infer-w", .state = "exited"}});
  ::setenv("DOCKER_HOST", ("unix://" + fake.socket_path().string()).c_str(), 1);
  // The start finds the fake through DOCKER_HOST, while the listing below gets a client with the
  // path set, so only this call needs the variable.
  auto startup = testing::run_coroutine_on_fresh_context(link::reconcile_connection_startup());
  auto listed = testing::run_coroutine_on_fresh_context(docker::list_managed_containers(client_of(fake)));
  ::unsetenv("DOCKER_HOST");
  // The vectors are compared element by element, so both sides must also keep the engine's order.
  const std::vector<docker::ManagedContainer> expected = {
      {"id-1", "recipe-x"}, {"id-3", "recipe-y"}, {"id-5", "infer-w"}};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(startup.census, expected);
}

}  // namespace
}  // namespace tlvn::modules

namespace tlvn::modules {
namespace {

// Removal answers that only a scripted engine gives on demand.
TEST(DockerModule, RemovalOfAContainerAlreadyGoingIsASuccess) {
  TempDir dir;
  FakeDockerServer fake(dir / "docker.sock");
  fake.on("DELETE", "/containers/going", FakeReply::error(409, "removal of container going is already in progress"));
  fake.on("DELETE", "/containers/running", FakeReply::error(409, "You cannot remove a running container running."));
  DockerFrames c(docker_state(client_of(fake)));
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_remove", Json{{"containerId", "going"}})), "ok: null");
  // The same status with another message must reach the controller as an error, with the engine's
  // text intact.
  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_remove", Json{{"containerId", "running"}})),
            "remove_container: Docker responded with status code 409: You cannot remove a running container running.");
  // The payload had no force field, so it was read as false. All three flags are sent explicitly
  // even when false, and the map comparison would also fail on an extra parameter.
  EXPECT_EQ(fake.requests_for("/containers/going")[0].query,
            (std::map<std::string, std::string>{{"v", "false"}, {"force", "false"}, {"link", "false"}}));
}

}  // namespace
}  // namespace tlvn::modules
