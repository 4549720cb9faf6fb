// The start-up reconciliation against the scripted Docker engine: the docker
// module's availability, the census of managed containers, the engine
// endpoints and metrics targets, and the warning for engines published on
// every address.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>

#include "../docker/run_coroutine.hpp"
#include "connection_harness.hpp"
#include "engine/engine_metrics.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "link/session/controller_connection_startup.hpp"

namespace tlvn::link {
namespace {

using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakePort;
using testkit::EnvGuard;
using testkit::LogCapture;
using Endpoints = engine::EngineEndpointTable;

// Builds the four labels from which the reconciliation derives a metrics target. Port and GPU ids
// stay plain strings, so a test can pass malformed values such as "80000" or "0, 1".
std::map<std::string, std::string> metrics_labels(std::string engine, std::string image, std::string port,
                                                  std::string gpus) {
  return {{std::string(engine::kEngineMetricsEngineLabel), std::move(engine)},
          {std::string(engine::kEngineMetricsImageLabel), std::move(image)},
          {std::string(engine::kEngineMetricsPortLabel), std::move(port)},
          {std::string(engine::kEngineMetricsGpuIdsLabel), std::move(gpus)}};
}

// Each test seeds the shared state in ctx, runs the reconciliation, and then compares both the
// returned value and the parts of that state it should have replaced or kept. The fixture has the
// same name as the result type, which is why the latter is written link::StartupReconciliation.
class StartupReconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    // This only names the socket. Tests that want a Docker engine start a FakeDockerServer on the
    // same path; the others run with no socket there.
    env.set("DOCKER_HOST", "unix://" + (dir / "docker.sock").string());
    env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
    env.set("TLVN_HTTP_FORWARD_ALLOWED_HOSTS", std::nullopt);
    // With no backend network set, the tests below expect engines to be reached on 127.0.0.1.
    env.set("BACKEND_DOCKER_NETWORK", std::nullopt);
  }
  // Leaves the later arguments at their defaults; the deadline tests call
  // reconcile_connection_startup directly to pass a short limit.
  link::StartupReconciliation run() { return testing::run_coroutine(reconcile_connection_startup(ctx)); }

  testing::TempDir dir;
  EnvGuard env;
  std::shared_ptr<link::ModuleContext> ctx = std::make_shared<link::ModuleContext>();
};

TEST_F(StartupReconciliation, CensusEndpointsAndWarnings) {
  LogCapture logs;
  FakeDockerServer docker(dir / "docker.sock");
  // Longer than 12 characters on purpose: the census and the routes must carry the full id, while
  // the log line checked below carries the first 12.
  const std::string engine_id = "0123456789abcdef0123456789abcdef";
  // Three kinds of container: a stopped engine, a running engine and a companion app. The running
  // engine's ports cover an open binding (9001), a loopback binding (9002) and a port with host
  // port 0, which must produce no route.
  docker.set_containers({
      FakeContainer{.id = "stopped1", .name = "recipe-old", .state = "exited",
                    .ports = {FakePort{"127.0.0.1", 8000, 18000}}},
      FakeContainer{.id = engine_id, .name = "infer-llm",
                    .ports = {FakePort{"0.0.0.0", 8000, 9001}, FakePort{"127.0.0.1", 8001, 9002},
                              FakePort{"", 8002, 0}}},
      FakeContainer{.id = "app1", .name = "tlvn-app-web", .ports = {FakePort{"0.0.0.0", 80, 9100}}},
  });
  // Covers the list syntax in one value: spaces around an entry are trimmed, [::1]:9000 loses its
  // brackets, the empty item between the two commas is dropped, and b stays an entry without a
  // port.
  env.set("TLVN_HTTP_FORWARD_ALLOWED_HOSTS", " a.local:8080 , [::1]:9000,,b ");
  // A route for port 1 that no container backs; it must be gone afterwards, which shows that the
  // table is replaced and not merged.
  ctx->state->part<engine::InferenceTrafficGate>().replace_engine_endpoints({{1, "stale", "x"}});

  const auto out = run();
  EXPECT_TRUE(out.has_docker);
  EXPECT_TRUE(out.docker.available);
  EXPECT_EQ(out.docker.detail, "docker socket reachable");
  EXPECT_FALSE(out.containerd_image_store);
  EXPECT_EQ(out.docker.http_forward_allowed_hosts,
            (std::vector<link::ForwardHostEntry>{{"a.local", true, 8080}, {"::1", true, 9000}, {"b"}}));

  // Stopped managed containers count; companion apps do not.
  EXPECT_EQ(out.census, (std::vector<docker::ManagedContainer>{{"stopped1", "recipe-old"}, {engine_id, "infer-llm"}}));
  // The census also lands in the shared state, with the same two containers as the returned list.
  const auto snapshot = ctx->state->part<docker::RunningContainers>().snapshot();
  EXPECT_EQ(snapshot.containers.size(), 2u);

  // Only running managed containers are endpoints, one per published port.
  EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot(),
            (Endpoints{{9001, {engine_id, "127.0.0.1"}}, {9002, {engine_id, "127.0.0.1"}}}));
  EXPECT_EQ(logs.count("engine still bound to 0.0.0.0 — relaunch to secure (F18)"), 1u) << logs.all();
  EXPECT_EQ(logs.count("container_id=0123456789ab port=9001"), 1u) << logs.all();
}

TEST_F(StartupReconciliation, EngineAddressOnTheBackendNetwork) {
  FakeDockerServer docker(dir / "docker.sock");
  env.set("BACKEND_DOCKER_NETWORK", "tlvn-backend");
  docker.set_containers({FakeContainer{.id = "e1", .name = "bench-infer-1",
                                       .ports = {FakePort{"127.0.0.1", 8000, 9005}},
                                       .networks = {{"tlvn-backend", "172.20.0.7"}}}});
  (void)run();
  // The container's address on the named network wins over the loopback binding, while the key
  // stays the published port 9005.
  EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot(), (Endpoints{{9005, {"e1", "172.20.0.7"}}}));
}

// A worker that starts beside an engine on the host network routes to it at
// once through its port label; without the host network or a usable label
// nothing is guessed.
TEST_F(StartupReconciliation, HostNetworkEnginesKeepTheirRouteFromThePortLabel) {
  FakeDockerServer docker(dir / "docker.sock");
  // The host network entry has an empty address, as such a container has no address of its own;
  // the expected route therefore uses 127.0.0.1.
  const std::map<std::string, std::string> host_network{{"host", ""}};
  // Only h-labelled meets every condition. The others each miss one: no port label, port 0, not
  // running, or not on the host network. The last has a valid label 8101 but publishes nothing, so
  // the label alone must not create a route.
  docker.set_containers({
      FakeContainer{.id = "h-labelled", .name = "recipe-h",
                    .labels = metrics_labels("vllm", "example/vllm:v0.26.0", "8100", "0"),
                    .networks = host_network},
      FakeContainer{.id = "h-unlabelled", .name = "infer-h", .networks = host_network},
      FakeContainer{.id = "h-port-zero", .name = "infer-z",
                    .labels = {{std::string(engine::kEngineMetricsPortLabel), "0"}}, .networks = host_network},
      FakeContainer{.id = "h-stopped", .name = "infer-s", .state = "exited",
                    .labels = {{std::string(engine::kEngineMetricsPortLabel), "8102"}}, .networks = host_network},
      FakeContainer{.id = "b-unpublished", .name = "infer-b",
                    .labels = {{std::string(engine::kEngineMetricsPortLabel), "8101"}}},
  });
  (void)run();
  EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot(), (Endpoints{{8100, {"h-labelled", "127.0.0.1"}}}));
}

TEST_F(StartupReconciliation, MetricsTargetsFromTheLabelsOfRunningEngines) {
  FakeDockerServer docker(dir / "docker.sock");
  env.set("BACKEND_DOCKER_NETWORK", "tlvn-backend");
  // The first two containers give targets and the rest each break one rule: port 80000 is above
  // 65535, the GPU list "0, 1" contains a space, ollama has no matching profile, one engine is
  // stopped, and one container is a companion app. A bad label drops the whole target and not just
  // the field.
  docker.set_containers({
      FakeContainer{.id = "a-vllm", .name = "recipe-a",
                    .labels = metrics_labels("vLLM", "example/vllm:v0.8.5", "8000", "0,1"),
                    .networks = {{"tlvn-backend", "172.20.0.9"}}},
      FakeContainer{.id = "b-sglang", .name = "infer-b",
                    .labels = metrics_labels("sglang", "example/sglang:v0.4.5-cu124", "8001", "")},
      FakeContainer{.id = "c-wide-port", .name = "infer-c",
                    .labels = metrics_labels("vllm", "example/vllm:v0.26.0", "80000", "0")},
      FakeContainer{.id = "d-spaced-gpus", .name = "infer-d",
                    .labels = metrics_labels("vllm", "example/vllm:v0.26.0", "8002", "0, 1")},
      FakeContainer{.id = "e-unknown", .name = "infer-e",
                    .labels = metrics_labels("ollama", "example/ollama:v1", "8003", "0")},
      FakeContainer{.id = "f-stopped", .name = "infer-f", .state = "exited",
                    .labels = metrics_labels("vllm", "example/vllm:v0.26.0", "8004", "0")},
      FakeContainer{.id = "g-app", .name = "tlvn-app-g",
                    .labels = metrics_labels("vllm", "example/vllm:v0.26.0", "8005", "0")},
  });
  // Placed here so that the comparison below fails if old targets survive the refresh.
  ctx->state->part<engine::EngineMetricsRegistry>().replace({engine::EngineMetricsTarget{"stale", "x", {}, 1, {}}});
  (void)run();
  using engine::EngineMetricsProfile;
  // The engine name matches whatever its case (vLLM), and the image tag picks the profile: v0.8.5
  // gives VllmV0_8 and v0.4.5-cu124 gives SglangV0_4. An empty GPU label gives an empty list and
  // does not reject the target. The first engine is addressed through the backend network; the
  // second is not on it and falls back to 127.0.0.1.
  EXPECT_EQ(ctx->state->part<engine::EngineMetricsRegistry>().snapshot(),
            (std::vector<engine::EngineMetricsTarget>{
                {"a-vllm", "172.20.0.9", {0, 1}, 8000, EngineMetricsProfile::VllmV0_8},
                {"b-sglang", "127.0.0.1", {}, 8001, EngineMetricsProfile::SglangV0_4},
            }));
}

TEST_F(StartupReconciliation, DockerThatDoesNotAnswer) {
  FakeDockerServer docker(dir / "docker.sock");
  // The socket accepts requests but the ping returns 500, so this is a failed ping and not a
  // missing socket; the two cases have different detail texts.
  docker.on("GET", "/_ping", testing::FakeReply::error(500, "engine down"));
  const auto out = run();
  EXPECT_FALSE(out.has_docker);
  EXPECT_FALSE(out.docker.available);
  // rfind with start position 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(out.docker.detail.rfind("docker ping failed: ", 0), 0u) << out.docker.detail;
  EXPECT_TRUE(out.census.empty());
}

// A Docker that answers its ping and then hangs (a daemon stuck on a lock
// still answers /_ping): the steps after the ping end by the start's
// deadline, each as a failed one would, and the client stays.
TEST_F(StartupReconciliation, StepsAfterAnAnsweredPingEndByTheDeadline) {
  FakeDockerServer docker(dir / "docker.sock");
  testing::FakeReply never;
  never.never = true;
  // The ping is not overridden and still succeeds, so has_docker stays true while these later
  // requests hang.
  for (const char* path : {"/containers/json", "/images/json", "/info"}) docker.on("GET", path, never);
  ctx->state->part<engine::InferenceTrafficGate>().replace_engine_endpoints({{7, "kept", "x"}});
  // Stands in for a registry check that hangs. Its timer runs for an hour, so only the deadline
  // can end it within the test's time limit.
  const LanRegistryCheck hung_check = []() -> boost::asio::awaitable<bool> {
    boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(boost::asio::use_awaitable);
    co_return true;
  };
  const auto started = std::chrono::steady_clock::now();
  const auto out = testing::run_coroutine(reconcile_connection_startup(ctx, {}, hung_check, std::chrono::milliseconds(300)));
  // Deliberately far above the 300 ms deadline, so a slow machine does not fail the test, yet far
  // below the one-hour timer.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  EXPECT_TRUE(out.has_docker);
  EXPECT_EQ(out.docker.detail, "docker socket reachable");
  EXPECT_FALSE(out.containerd_image_store);
  EXPECT_TRUE(out.census.empty());
  EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot().size(), 1u)
      << "a refresh cut short leaves the endpoints as they were";
  // The image listing reuses the deadline handed back by the reconciliation instead of getting a
  // fresh one. Since /images/json never answers, it must come back without a value.
  const auto images = testing::run_coroutine(startup_images(out.docker.client, out.docker_deadline));
  EXPECT_FALSE(images.has_value());
}

// A Docker that sends the head of its ping answer and part of the body, then
// nothing: the ping fails by the start's deadline instead of holding the
// link. The outer bound only turns a hang into a failure.
TEST_F(StartupReconciliation, PingStalledMidBodyFailsByTheDeadline) {
  FakeDockerServer docker(dir / "docker.sock");
  testing::FakeReply stalled = testing::FakeReply::text(200, "O");
  // The feed is shared by pointer, so the copy of the reply given to the server sees the close()
  // made further down.
  stalled.feed = std::make_shared<testing::FakeStreamFeed>();  // closed only at the end
  docker.on("GET", "/_ping", stalled);
  const auto out = testing::run_coroutine([&]() -> boost::asio::awaitable<std::optional<link::StartupReconciliation>> {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer hang(co_await boost::asio::this_coro::executor, std::chrono::seconds(60));
    // Creating the awaitable starts nothing; the work begins when it is awaited in the race below.
    auto reconcile = reconcile_connection_startup(ctx, {}, {}, std::chrono::milliseconds(300));
    // The || operator waits for the first side to finish and cancels the other. Index 0 means the
    // reconciliation ended first; any other index means the 60-second timer won, reported as
    // nullopt.
    auto raced = co_await (std::move(reconcile) || hang.async_wait(boost::asio::use_awaitable));
    if (raced.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }());
  // Closed before the assertion, because a failing ASSERT returns from the test at once and would
  // leave the reply open.
  stalled.feed->close();
  ASSERT_TRUE(out.has_value()) << "the start still waited on the ping after 60s";
  EXPECT_FALSE(out->has_docker);
  EXPECT_EQ(out->docker.detail, "docker ping failed: Docker did not answer within 300ms");
  EXPECT_TRUE(out->census.empty());
}

// A slow Docker that does answer: the census and the engine refresh, cut by
// the start's deadline, are done again beside the link and then fill the
// running containers and the engine routes (replaced whole, never in part).
TEST_F(StartupReconciliation, StepsCutByTheDeadlineFinishBesideTheLink) {
  FakeDockerServer docker(dir / "docker.sock");
  std::vector<FakeContainer> engines;
  for (int i = 0; i < 6; ++i) {
    // Each id is one letter repeated 32 times, from a to f, paired with host ports 9100 to 9105.
    // The inspection handler below relies on that length.
    engines.push_back(FakeContainer{.id = std::string(32, static_cast<char>('a' + i)),
                                    .name = "infer-e" + std::to_string(i),
                                    .ports = {FakePort{"127.0.0.1", 8000, static_cast<std::uint16_t>(9100 + i)}}});
  }
  docker.set_containers(engines);
  // Every listing outlasts the start's deadline, every inspection is slow.
  docker.on("GET", "/containers/json", [&docker](const testing::RecordedRequest& rec) {
    // The override keeps the server's own filtering, so the slow listing returns the same
    // containers a normal one would. A missing or empty filters parameter becomes an empty object,
    // as parsing an empty string would throw.
    nlohmann::json filters = nlohmann::json::object();
    if (const auto f = rec.query.find("filters"); f != rec.query.end() && !f->second.empty()) {
      filters = nlohmann::json::parse(f->second);
    }
    auto reply = testing::FakeReply::json(200, docker.containers_json(rec.query.at("all") == "true", filters));
    // 500 ms against a 300 ms deadline, so the listing is sure to be cut during the start.
    reply.delay = std::chrono::milliseconds(500);
    return reply;
  });
  docker.on("GET", "/containers/*/json", [](const testing::RecordedRequest& rec) {
    // "/containers/" is 12 characters long, so the 32 characters after it are the container id.
    auto reply = testing::FakeReply::json(200, {{"Id", rec.path.substr(12, 32)}});
    reply.delay = std::chrono::milliseconds(100);
    return reply;
  });
  ctx->state->part<engine::InferenceTrafficGate>().replace_engine_endpoints({{7, "kept", "x"}});

  // The start still reports a working Docker here; only the steps that ran out of time are
  // missing, and out.cut carries them on to the later call.
  const auto out = testing::run_coroutine(reconcile_connection_startup(ctx, {}, {}, std::chrono::milliseconds(300)));
  ASSERT_TRUE(out.has_docker);
  EXPECT_TRUE(out.census.empty());
  EXPECT_TRUE(ctx->state->part<docker::RunningContainers>().snapshot().containers.empty());
  ASSERT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot().size(), 1u)
      << "a refresh cut short leaves the endpoints as they were";

  // Run after the start has returned, with the client and the record of cut steps it handed back.
  // It writes to the shared state and not to out, so the checks below read ctx->state.
  testing::run_coroutine(finish_cut_startup_steps(out.docker.client, out.cut, ctx->state));
  EXPECT_EQ(ctx->state->part<docker::RunningContainers>().snapshot().containers.size(), 6u);
  std::set<std::uint16_t> routed;
  // The seeded route on port 7 must have disappeared, and all six engines must be present: the
  // slow inspections may not leave a partly filled table.
  for (const auto& [port, e] : ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot()) {
    EXPECT_NE(e.container_id, "kept");
    routed.insert(port);
  }
  EXPECT_EQ(routed, (std::set<std::uint16_t>{9100, 9101, 9102, 9103, 9104, 9105}));
}

TEST_F(StartupReconciliation, NoDockerSocket) {
  // No server is started in this test, so the socket path does not exist. Both tables get one
  // entry to show that an unreachable Docker does not wipe them.
  ctx->state->part<engine::InferenceTrafficGate>().replace_engine_endpoints({{7, "kept", "x"}});
  ctx->state->part<engine::EngineMetricsRegistry>().replace({engine::EngineMetricsTarget{"kept", "x", {}, 7, {}}});
  const auto out = run();
  EXPECT_FALSE(out.docker.available);
  EXPECT_EQ(out.docker.detail.rfind("docker socket unavailable: ", 0), 0u) << out.docker.detail;
  // Without a client the endpoint table and the metrics registry keep their content.
  EXPECT_EQ(ctx->state->part<engine::InferenceTrafficGate>().endpoints_snapshot().size(), 1u);
  EXPECT_EQ(ctx->state->part<engine::EngineMetricsRegistry>().snapshot().size(), 1u);
}

TEST_F(StartupReconciliation, ProcessRuntimeWithoutDocker) {
  // Upper case on purpose: the value is matched without regard to case. No Docker server is
  // running either.
  env.set("TLVN_ENGINE_RUNTIME", "PROCESS");
  const auto out = run();
  EXPECT_FALSE(out.has_docker);
  // Here available is true although has_docker is false, so code that needs a Docker client must
  // check has_docker and not rely on available.
  EXPECT_TRUE(out.docker.available);
  EXPECT_TRUE(out.docker.process_runtime);
  EXPECT_EQ(out.docker.detail, "process runtime compatibility commands available");
  EXPECT_TRUE(out.census.empty());
}

}  // namespace
}  // namespace tlvn::link
