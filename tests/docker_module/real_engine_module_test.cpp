// cmd:docker_inspect and cmd:docker_wait_exit through controller frames
// against a real dockerd of the test's own (through the version proxy).
#include <gtest/gtest.h>

#include "docker_engine/real_docker_engine.hpp"
#include "docker_frames.hpp"
#include "support/test_support.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::DockerFrames;

TEST(DockerModuleOnRealEngine, InspectionAndExitWait) {
  testing::TempDir dir;
  auto started = testing::RealDockerEngine::start(dir.path());
  // A machine where the engine cannot be started skips the test instead of failing it.
  if (!started) GTEST_SKIP() << started.error();
  auto& engine = **started;
  auto imported = engine.import_busybox_image();
  ASSERT_TRUE(imported.has_value()) << imported.error();

  const std::string image(testing::RealDockerEngine::kBusyboxImage);
  // This container ends by itself with code 3, while recipe-run sleeps for 300 seconds so that it
  // is still running in the later checks.
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "recipe-exit3", image, "sh", "-c", "sleep 1; exit 3"}).exit_code, 0);
  ASSERT_EQ(engine.docker({"run", "-d", "--name", "recipe-run", image, "sleep", "300"}).exit_code, 0);

  docker::DockerClientSettings settings;
  // The client talks to the proxy's socket, not to the engine's own, so that the request counts
  // below see its calls.
  settings.socket_path = engine.proxy_socket();
  link::DockerModuleState state;
  state.client = *docker::DockerClient::create(settings);
  state.available = true;
  state.detail = "docker socket reachable";
  DockerFrames c(std::move(state));

  // Polled on the virtual clock: the exit is seen as soon as the engine reports it.
  EXPECT_EQ(DockerFrames::outcome(
                c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-exit3"}, {"timeoutMs", 600000}})),
            R"(ok: {"exitCode":3})");

  EXPECT_EQ(DockerFrames::outcome(c.send("cmd:docker_inspect", Json{{"containerId", "recipe-run"}})),
            R"(ok: {"state":{"running":true,"exitCode":0,"oomKilled":false,"status":"running"}})");

  // Clearing the requests and noting the number of sleeps makes the next checks measure the
  // zero-timeout wait alone.
  engine.proxy().clear_requests();
  const auto slept = c.clock->sleeps().size();
  EXPECT_EQ(
      DockerFrames::outcome(c.send("cmd:docker_wait_exit", Json{{"containerId", "recipe-run"}, {"timeoutMs", 0}})),
      "container recipe-run did not exit within 0ms");
  // A timeout of 0 still inspects the container once, and then gives up without sleeping.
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
  // One request comes from the inspection and one from the wait, which stops at its first 404
  // instead of polling for 60 seconds. Left unescaped, "?x=1" would be a query string and the path
  // would name the existing recipe-run.
  EXPECT_EQ(engine.proxy().requests_for("/containers/recipe-run%3Fx%3D1/json").size(), 2u);
  EXPECT_EQ(c.clock->sleeps().size(), slept);

  (void)engine.docker({"rm", "-f", "recipe-run", "recipe-exit3"});
}

}  // namespace
}  // namespace tlvn::modules
