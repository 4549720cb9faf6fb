// The start-up reconciliation against the scripted Docker engine: the docker
// module's availability, the census of managed containers, the engine routes
// and the warning for engines published on every address.
#include <gtest/gtest.h>

#include "../docker/run_coroutine.hpp"
#include "connection_harness.hpp"
#include "docker/engine_routes.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "link/session/controller_connection_startup.hpp"

namespace tlvn::link {
namespace {

using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakePort;
using testkit::EnvGuard;
using testkit::LogCapture;

// Each test starts with DOCKER_HOST naming a socket in its own temporary directory and the other
// three settings cleared, so a test sets only what it is about. Creating a FakeDockerServer at
// that path gives the run an engine to talk to; leaving it out gives it none. Part of the outcome
// comes back from run(), while routes and running containers are read through docker:: functions
// outside the fixture, so tests seed the route table where its earlier content matters.
class StartupReconciliation : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("DOCKER_HOST", "unix://" + (dir / "docker.sock").string());
    env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
    env.set("TLVN_HTTP_FORWARD_ALLOWED_HOSTS", std::nullopt);
    env.set("BACKEND_DOCKER_NETWORK", std::nullopt);
  }
  // The link:: qualifier is needed: inside the fixture the bare name means the fixture class, not
  // the result type.
  link::StartupReconciliation run() { return testing::run_coroutine(reconcile_connection_startup()); }

  testing::TempDir dir;
  EnvGuard env;
};

TEST_F(StartupReconciliation, CensusRoutesAndWarnings) {
  LogCapture logs;
  FakeDockerServer docker(dir / "docker.sock");
  // Longer than twelve characters, so the log check below can tell the shortened id from the full
  // one kept in census and routes.
  const std::string engine_id = "0123456789abcdef0123456789abcdef";
  // Three fates: the exited recipe is counted but gets no route for 18000; the engine gets routes
  // for 9001 and 9002 but none for its port with host port 0; the app is neither counted nor
  // routed.
  docker.set_containers({
      FakeContainer{.id = "stopped1", .name = "recipe-old", .state = "exited",
                    .ports = {FakePort{"127.0.0.1", 8000, 18000}}},
      FakeContainer{.id = engine_id, .name = "infer-llm",
                    .ports = {FakePort{"0.0.0.0", 8000, 9001}, FakePort{"127.0.0.1", 8001, 9002},
                              FakePort{"", 8002, 0}}},
      FakeContainer{.id = "app1", .name = "tlvn-app-web", .ports = {FakePort{"0.0.0.0", 80, 9100}}},
  });
  // Blanks around entries and the empty entry between the two commas must vanish, while ports and
  // the bracketed IPv6 form stay.
  env.set("TLVN_HTTP_FORWARD_ALLOWED_HOSTS", " a.local:8080 , [::1]:9000,,b ");
  // Must be gone after the run: the table is replaced, not merged into.
  docker::replace_engine_routes({{1, {"stale", "x"}}});

  const auto out = run();
  EXPECT_TRUE(out.has_docker);
  EXPECT_TRUE(out.docker.available);
  EXPECT_EQ(out.docker.detail, "docker socket reachable");
  EXPECT_FALSE(out.containerd_image_store);
  EXPECT_EQ(out.docker.http_forward_allowed_hosts, (std::vector<std::string>{"a.local:8080", "[::1]:9000", "b"}));

  // Stopped managed containers count; companion apps do not.
  EXPECT_EQ(out.census, (std::vector<docker::ManagedContainer>{{"stopped1", "recipe-old"}, {engine_id, "infer-llm"}}));
  const auto snapshot = docker::running_containers_snapshot();
  EXPECT_EQ(snapshot.containers.size(), 2u);

  // Only running managed containers route, one route per published port.
  EXPECT_EQ(docker::engine_routes_snapshot(),
            (docker::EngineRoutes{{9001, {engine_id, "127.0.0.1"}}, {9002, {engine_id, "127.0.0.1"}}}));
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
  EXPECT_EQ(docker::engine_routes_snapshot(), (docker::EngineRoutes{{9005, {"e1", "172.20.0.7"}}}));
}

TEST_F(StartupReconciliation, DockerThatDoesNotAnswer) {
  FakeDockerServer docker(dir / "docker.sock");
  // The socket exists but ping fails, which must read differently from having no socket.
  docker.on("GET", "/_ping", testing::FakeReply::error(500, "engine down"));
  const auto out = run();
  EXPECT_FALSE(out.has_docker);
  EXPECT_FALSE(out.docker.available);
  // rfind from position 0 is a prefix test; the rest of the text is left open.
  EXPECT_EQ(out.docker.detail.rfind("docker ping failed: ", 0), 0u) << out.docker.detail;
  EXPECT_TRUE(out.census.empty());
}

TEST_F(StartupReconciliation, NoDockerSocket) {
  // Leaves exactly one entry, whatever was there before, so the final size shows it was kept.
  docker::replace_engine_routes({{7, {"kept", "x"}}});
  const auto out = run();
  EXPECT_FALSE(out.docker.available);
  EXPECT_EQ(out.docker.detail.rfind("docker socket unavailable: ", 0), 0u) << out.docker.detail;
  // Without a client the route table keeps its content.
  EXPECT_EQ(docker::engine_routes_snapshot().size(), 1u);
}

TEST_F(StartupReconciliation, ProcessRuntimeWithoutDocker) {
  // Upper case is accepted as well.
  env.set("TLVN_ENGINE_RUNTIME", "PROCESS");
  const auto out = run();
  EXPECT_FALSE(out.has_docker);
  // Available although has_docker is false: here it speaks for the process runtime's commands.
  EXPECT_TRUE(out.docker.available);
  EXPECT_TRUE(out.docker.process_runtime);
  EXPECT_EQ(out.docker.detail, "process runtime compatibility commands available");
  EXPECT_TRUE(out.census.empty());
}

}  // namespace
}  // namespace tlvn::link
