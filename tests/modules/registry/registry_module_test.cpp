// The registry module through controller frames: the switch and its
// readiness check against the fake engine and a real containerd, and the
// engine-image pull through the fake engine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "containerd/containerd_server.hpp"
#include "docker_frames.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "gateway/registry_v2/lan_registry_switch.hpp"
#include "modules/registry/registry_module.hpp"

namespace tlvn::modules {
namespace {

using link::Json;
using testing::FakeDockerServer;
using testing::FakeReply;

const Json kSnapshotterStatus = Json::array({Json::array({"driver-type", "io.containerd.snapshotter.v1"})});

// One connection holding only the registry module, the fake engine as its
// Docker (DOCKER_HOST) and, when asked, a real containerd.
struct RegistryFrames {
  testing::TempDir dir;
  FakeDockerServer docker{dir / "d.sock"};
  testing::DockerFrames frames{link::DockerModuleState{}};

  RegistryFrames() {
    ::setenv("DOCKER_HOST", ("unix://" + (dir / "d.sock").string()).c_str(), 1);
    ::setenv("TLVN_CONTAINERD_SOCKET", (dir / "no-containerd.sock").c_str(), 1);
    frames.registry = std::make_shared<const link::ModuleRegistry>(
        std::vector<std::shared_ptr<link::Module>>{std::make_shared<RegistryModule>()});
    docker.set_images({testing::FakeImage{"sha256:11", {"app:1"}, {}, 42}});
  }
  ~RegistryFrames() { gateway::set_lan_registry_enabled(false); }

  // The reply's error text, or its data dumped.
  std::string outcome(const std::string& kind, const Json& payload) {
    const auto reply = frames.send(kind, payload);
    if (reply.value("success", false)) return reply["data"].dump();
    return reply.value("error", std::string("<no error>"));
  }
  std::size_t images_events() const {
    return static_cast<std::size_t>(std::count_if(frames.events.begin(), frames.events.end(),
                                                  [](const auto& m) { return m.type == "worker:images_event"; }));
  }
  [[nodiscard]] std::string status_detail() const {
    return RegistryModule().status(*frames.ctx).detail;
  }
};

TEST(RegistryModule, ConfigPayloadsAndTheSwitch) {
  RegistryFrames r;
  EXPECT_EQ(r.status_detail(), "LAN image registry disabled");
  EXPECT_TRUE(RegistryModule().status(*r.frames.ctx).available);
  for (const auto& bad : {Json{{"enabled", "true"}}, Json{{"enabled", 1}}, Json::object(), Json::array()}) {
    EXPECT_EQ(r.outcome("cmd:registry_config", bad), "bad payload: enabled is required") << bad.dump();
  }
  // Off while off: the usual reply, no check (the engine is never asked).
  EXPECT_EQ(r.outcome("cmd:registry_config", Json{{"enabled", false}}),
            R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  EXPECT_TRUE(r.docker.requests_for("/info").empty());

  // The classic storage driver: the check fails and the switch stays.
  gateway::set_lan_registry_enabled(true);
  EXPECT_EQ(r.outcome("cmd:registry_config", Json{{"enabled", true}}),
            "Docker is not using the containerd image store");
  EXPECT_TRUE(gateway::lan_registry_enabled());
  gateway::set_lan_registry_enabled(false);

  // Any text in any position that begins with the snapshotter prefix counts;
  // without containerd the check then stops at the socket.
  for (const auto& status : {kSnapshotterStatus, Json::array({Json::array({"io.containerd.snapshotter.x", "a"})})}) {
    r.docker.set_info_patch(Json{{"DriverStatus", status}});
    EXPECT_EQ(r.outcome("cmd:registry_config", Json{{"enabled", true}}), "containerd socket not found");
  }
  r.docker.set_info_patch(Json{{"DriverStatus", Json::array({Json::array({"x", "a-io.containerd.snapshotter."})})}});
  EXPECT_EQ(r.outcome("cmd:registry_config", Json{{"enabled", true}}), "Docker is not using the containerd image store");
  EXPECT_FALSE(gateway::lan_registry_enabled());
  EXPECT_EQ(r.images_events(), 0u);
}

TEST(RegistryModule, EnablingWithContainerdPublishesImagesBeforeReplying) {
  RegistryFrames r;
  testing::ContainerdServer containerd;
  ASSERT_TRUE(containerd.running()) << containerd.log();
  ::setenv("TLVN_CONTAINERD_SOCKET", containerd.socket().c_str(), 1);
  r.docker.set_info_patch(Json{{"DriverStatus", kSnapshotterStatus}});

  const std::string id = "r-" + std::to_string(r.frames.next_id + 1);
  const auto reply = r.frames.send("cmd:registry_config", Json{{"enabled", true}});
  EXPECT_EQ(reply["data"].dump(), R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  // The event came before the reply (send keeps what precedes it).
  EXPECT_EQ(r.images_events(), 1u);
  EXPECT_TRUE(gateway::lan_registry_enabled());
  EXPECT_EQ(r.status_detail(), "LAN image registry enabled");

  // A reconnect leaves the switch as it is; switching off needs no check.
  EXPECT_EQ(r.outcome("cmd:registry_config", Json{{"enabled", false}}),
            R"({"enabled":false,"ready":false,"detail":"LAN image registry disabled"})");
  EXPECT_FALSE(gateway::lan_registry_enabled());
}

TEST(RegistryModule, StagesAnEngineImageThroughDocker) {
  RegistryFrames r;
  r.docker.on("POST", "/images/create",
              FakeReply::text(200, "{\"status\":\"Pulling from library/nginx\"}\n{\"status\":\"Done\"}\n"));
  EXPECT_EQ(r.outcome("cmd:stage_engine_image", Json{{"image", "nginx"}}), R"({"ok":true})");
  auto pulls = r.docker.requests_for("/images/create");
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(pulls[0].method, "POST");
  EXPECT_EQ(pulls[0].query["fromImage"], "docker.io/library/nginx");
  EXPECT_EQ(pulls[0].query["tag"], "latest");
  EXPECT_EQ(pulls[0].headers.count("x-registry-auth"), 0u);
  EXPECT_EQ(r.images_events(), 1u);

  const std::string digest = "sha256:" + std::string(64, 'a');
  EXPECT_EQ(r.outcome("cmd:stage_engine_image", Json{{"image", "team/app:2@" + digest}}), R"({"ok":true})");
  pulls = r.docker.requests_for("/images/create");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[1].query["fromImage"], "docker.io/team/app@" + digest);
  EXPECT_EQ(pulls[1].query["tag"], "");

  struct Case {
    Json payload;
    std::string outcome;
  };
  r.docker.on("POST", "/images/create",
              FakeReply::text(200, "{\"status\":\"Pulling\"}\n{\"error\":\"manifest unknown\"}\n"));
  const std::vector<Case> cases{
      {Json{{"image", "   "}}, "bad payload: image is required"},
      {Json{{"image", 5}}, "bad payload: image is required"},
      {Json::object(), "bad payload: image is required"},
      {Json{{"image", "app:9"}}, "pull app:9: manifest unknown"},
      {Json{{"image", " app:9"}}, "pull  app:9: manifest unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.outcome("cmd:stage_engine_image", c.payload), c.outcome) << c.payload;
  EXPECT_EQ(r.docker.requests_for("/images/create").back().query["fromImage"], "docker.io/library/ app");

  ::setenv("DOCKER_HOST", ("unix://" + (r.dir / "gone.sock").string()).c_str(), 1);
  const auto gone = r.outcome("cmd:stage_engine_image", Json{{"image", "nginx"}});
  EXPECT_TRUE(gone.starts_with("capability unavailable: docker: ")) << gone;
}

}  // namespace
}  // namespace tlvn::modules
