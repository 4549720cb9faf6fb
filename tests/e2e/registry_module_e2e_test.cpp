// The built worker with the fake engine reporting containerd's image store
// and a real containerd: the registration says the LAN registry can serve,
// and switching it on publishes the images before the reply. A containerd
// that connects and then never answers its images List neither holds up the
// registration nor the switch.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "containerd/containerd_server.hpp"
#include "containerd/stuck_images_server.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;
using RegistryJson = nlohmann::json;

// The Docker side is faked while containerd is real, so the capability in the registration rests
// on both. The second half counts images events around the switch to prove the order of publishing
// and reply.
TEST(RegistryModuleE2e, RegistrationCarriesTheContainerdStoreAndEnablingPublishesImagesFirst) {
  testing::EnrolledWorker worker;
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch / "d.sock");
  // Docker's info gives DriverStatus as a list of pairs. The explicit array() calls keep it so:
  // plain nested braces holding a string and a value would become a JSON object.
  docker.set_info_patch(RegistryJson{{"DriverStatus", RegistryJson::array({RegistryJson::array({"driver-type", "io.containerd.snapshotter.v1"})})}});
  docker.set_images({testing::FakeImage{"sha256:11", {"app:1"}, {"app@sha256:22"}, 42}});
  testing::ContainerdServer containerd;
  ASSERT_TRUE(containerd.running()) << containerd.log();
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (scratch / "d.sock").string(),
                            "TLVN_CONTAINERD_SOCKET=" + containerd.socket().string()}))
      << worker.log();

  const auto registrations = worker.payloads("worker:register");
  ASSERT_FALSE(registrations.empty());
  EXPECT_EQ(registrations.front()["capabilities"].value("containerdImageStore", false), true)
      << registrations.front().dump();

  // The connection's own images event comes first.
  ASSERT_TRUE(worker.wait_for_frames("worker:images_event", 1));
  // Counted only after the connection's own event has arrived; taken earlier, that event could
  // pass for the one the switch causes.
  const auto events_before = worker.payloads("worker:images_event").size();
  const auto reply = worker.command("cmd:registry_config", RegistryJson{{"enabled", true}});
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker.log();
  EXPECT_EQ(reply["data"].dump(), R"({"enabled":true,"ready":true,"detail":"containerd namespace moby is readable"})");
  const auto events = worker.payloads("worker:images_event");
  // Read straight after the reply with no wait, so an event published later than the reply would
  // fail here.
  ASSERT_EQ(events.size(), events_before + 1);
  EXPECT_EQ(events.back()["images"][0]["ref"], "app:1");
  // The digest comes from the repo digest app@sha256:22, not from the image ID sha256:11.
  EXPECT_EQ(events.back()["images"][0]["manifestDigest"], "sha256:22");
}

TEST(RegistryModuleE2e, AContainerdThatNeverAnswersItsImagesListLeavesTheRegistryUnavailableWithoutStoppingRegistration) {
  testing::EnrolledWorker worker;
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch / "d.sock");
  docker.set_info_patch(RegistryJson{{"DriverStatus", RegistryJson::array({RegistryJson::array({"driver-type", "io.containerd.snapshotter.v1"})})}});
  testing::StuckImagesServer containerd(scratch / "containerd.sock");
  ASSERT_TRUE(containerd.running());
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (scratch / "d.sock").string(),
                            "TLVN_CONTAINERD_SOCKET=" + containerd.socket().string()}))
      << worker.log();
  // Without this, a worker that never got as far as the List would pass the capability check below
  // just as well.
  EXPECT_GE(containerd.lists(), 1) << "the check reached the images List";
  const auto registrations = worker.payloads("worker:register");
  ASSERT_FALSE(registrations.empty());
  // The key must be absent altogether; a false value would fail too.
  EXPECT_FALSE(registrations.front()["capabilities"].contains("containerdImageStore")) << registrations.front().dump();

  const auto reply = worker.command("cmd:registry_config", RegistryJson{{"enabled", true}});
  // The default is true, so a reply that lacks the success field fails the test instead of passing
  // as a refusal.
  EXPECT_FALSE(reply.value("success", true)) << reply.dump();
  // The exact text ties the refusal to the List's 5000 ms limit rather than to a failed
  // connection.
  EXPECT_EQ(reply.value("error", ""), "containerd namespace moby: images List gave no answer within 5000 ms");
}

}  // namespace
}  // namespace tlvn
