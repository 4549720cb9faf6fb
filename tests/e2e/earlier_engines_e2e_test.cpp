// The engines an earlier worker left (a benchmark engine, the containers its
// launch notes name) are removed at the start beside the controller link.
// A Docker that answers its ping and then hangs, trickles its listing, or
// never answers a removal keeps no launch waiting past the pass's deadline,
// and one that refuses the removals lets none by what still stands:
// a launch that needs what the leftovers hold is told within it which
// containers still stand and what Docker has not answered; one that needs
// nothing of theirs goes on at once; the node stays registered throughout.
// What the pass removes leaves the container census at once. The built
// worker against the fake controller and the fake Docker engine.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing::FakeContainer;
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::RecordedRequest;

// The pass's deadline (30 s) and the time a loaded machine may take to carry
// the answer to the controller.
constexpr auto kLaunchAnswerBound = 35s;

constexpr std::string_view kKilledWriterNote = R"({"writer_instance_token":"4194304:1"})";
constexpr std::string_view kGpuLabel = "com.tolvane.engine-metrics.gpu-ids";
constexpr std::string_view kLeftoverName = "bench-infer-1700000000000";

std::string leftover_id() { return std::string(60, 'b') + "0001"; }
std::string noted_id(int i) { return std::string(63, 'a') + std::to_string(i); }

// An earlier worker's engine on GPU 0.
FakeContainer engine_on_gpu0(std::string id, std::string name) {
  FakeContainer c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.labels = {{std::string(kGpuLabel), "0"}};
  c.gpu_device_ids = {"0"};
  return c;
}

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

OJson launch_payload(const std::string& name, int gpu) {
  return {{"image", "tlvn-test:latest"}, {"name", name}, {"gpuIds", {gpu}}};
}

enum class Hang : std::uint8_t { AllButThePing, TrickledListing, Removals, RefusedRemovals };

struct HangCase {
  const char* name;
  Hang hang;
  int notes;
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class EarlierEnginesOnAHungDocker : public ::testing::TestWithParam<HangCase> {};

TEST_P(EarlierEnginesOnAHungDocker, ALaunchIsAnsweredWithinTheDeadlineAndTheNodeStaysRegistered) {
  const HangCase c = GetParam();
  testing::EnrolledWorker worker;
  FakeDockerServer docker(worker.dir() / "docker.sock");
  std::vector<FakeContainer> containers{engine_on_gpu0(leftover_id(), std::string(kLeftoverName))};
  const fs::path notes_folder = worker.node().host_path("/run/tolvane/engine-launches");
  fs::create_directories(notes_folder);
  fs::permissions(notes_folder, fs::perms::owner_all, fs::perm_options::replace);
  for (int i = 0; i < c.notes; ++i) {
    testing::write_text(notes_folder / noted_id(i), std::string(kKilledWriterNote));
    containers.push_back(engine_on_gpu0(noted_id(i), "recipe-old-" + std::to_string(i)));
  }
  docker.set_containers(containers);
  docker.on("POST", "/containers/create",
            FakeReply::json(201, {{"Id", std::string(64, 'c')}, {"Warnings", OJson::array()}}));
  docker.on("POST", "/containers/*/start", FakeReply::text(204, ""));
  switch (c.hang) {
    case Hang::AllButThePing:
      docker.hold_requests({"/_ping"});
      break;
    case Hang::TrickledListing:
      docker.on("GET", "/containers/json", [&docker](const RecordedRequest&) {
        FakeReply reply = FakeReply::json(200, docker.containers_json(true, nlohmann::json::object()));
        reply.trickle = 100ms;
        return reply;
      });
      break;
    case Hang::Removals: {
      FakeReply never = FakeReply::text(204, "");
      never.never = true;
      docker.on("DELETE", "/containers/*", never);
      break;
    }
    case Hang::RefusedRemovals:
      docker.on("DELETE", "/containers/*", FakeReply::error(500, "driver failed to remove the container"));
      break;
  }
  const bool listed = c.hang == Hang::Removals || c.hang == Hang::RefusedRemovals;

  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + docker.socket_path().string()}, testing::worker_binary(), 120s))
      << worker.log();

  // A launch on GPU 1 by a name of its own needs nothing the leftovers hold
  // once Docker has listed them: it goes on at once, its create answered.
  if (listed) {
    const auto sent = std::chrono::steady_clock::now();
    const OJson free_gpu = worker.command("cmd:docker_launch", launch_payload("recipe-new-1", 1), 25s);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::cout << c.name << ": launch on a free GPU answered in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_TRUE(free_gpu.is_object()) << "no answer while the leftovers' removals hang";
    EXPECT_EQ(free_gpu.value("error", std::string()), "") << free_gpu.dump() << "\n" << worker.log();
    EXPECT_EQ(docker.requests_for("/containers/create").size(), 1u) << free_gpu.dump();
  }

  // A launch on GPU 0, which the leftovers hold (or may: unlisted), is
  // answered by the deadline with what stands and what Docker owes.
  const auto sent = std::chrono::steady_clock::now();
  const OJson held_gpu = worker.command("cmd:docker_launch", launch_payload("recipe-new-0", 0), 60s);
  const auto took = std::chrono::steady_clock::now() - sent;
  std::cout << c.name << ": launch on a held GPU answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_LT(took, kLaunchAnswerBound) << worker.log();
  ASSERT_TRUE(held_gpu.is_object()) << "no answer while the leftovers' removals hang";
  const std::string error = held_gpu.value("error", std::string());
  EXPECT_NE(error.find("the engines an earlier worker left are not removed within 30s; still standing: "),
            std::string::npos)
      << held_gpu.dump();
  if (listed) {
    EXPECT_NE(error.find(std::string(kLeftoverName) + " (" + leftover_id().substr(0, 12) + ")"), std::string::npos)
        << error;
    EXPECT_NE(error.find(c.hang == Hang::Removals ? "; Docker has not answered: " : "; Docker refused: "),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("the removal of " + std::string(kLeftoverName)), std::string::npos) << error;
    for (int i = 0; i < c.notes; ++i)
      EXPECT_NE(error.find("the removal of recipe-old-" + std::to_string(i)), std::string::npos) << error;
  } else {
    EXPECT_NE(error.find("Docker has not answered: the container listing"), std::string::npos) << error;
    for (int i = 0; i < c.notes; ++i)
      EXPECT_NE(error.find("the removal of " + noted_id(i)), std::string::npos) << error;
  }
  EXPECT_TRUE(docker.requests_for("/containers/create").size() == (listed ? 1u : 0u))
      << "the launch on a held GPU created nothing";

  // Registered once, and the link still carries commands.
  const OJson status = worker.command("cmd:host_status", OJson::object());
  EXPECT_TRUE(status.contains("data")) << status.dump();
  EXPECT_EQ(worker.payloads("worker:register").size(), 1u) << worker.log();
  if (c.hang == Hang::AllButThePing) docker.answer_held();
  EXPECT_EQ(worker.stop(), 0) << worker.log();
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, EarlierEnginesOnAHungDocker,
    ::testing::Values(HangCase{"AllButThePing", Hang::AllButThePing, 0},
                      HangCase{"AllButThePingWith3Notes", Hang::AllButThePing, 3},
                      HangCase{"TrickledListing", Hang::TrickledListing, 0},
                      HangCase{"HungRemovals", Hang::Removals, 0},
                      HangCase{"HungRemovalsWith3Notes", Hang::Removals, 3},
                      HangCase{"RefusedRemovalsWith3Notes", Hang::RefusedRemovals, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The start's census saw the leftover before the pass removed it: the
// inventory and the heartbeat digest drop it as the removal is answered,
// not at the next full listing.
TEST(EarlierEnginesE2e, ALeftoverThePassRemovesLeavesTheContainerCensusAtOnce) {
  testing::EnrolledWorker worker;
  FakeDockerServer docker(worker.dir() / "docker.sock");
  docker.set_containers({engine_on_gpu0(leftover_id(), std::string(kLeftoverName))});
  auto gate = std::make_shared<testing::FakeGate>();
  FakeReply removal = FakeReply::text(204, "");
  removal.gate = gate;
  docker.on("DELETE", "/containers/*", removal);
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + docker.socket_path().string()}, testing::worker_binary(), 120s))
      << worker.log();

  const auto census = [&] {
    const OJson pulled = worker.command("cmd:pull_inventory", {{"kinds", {"containers"}}});
    return pulled["data"]["containers"];
  };
  const auto lists_leftover = [](const OJson& containers) {
    for (const auto& c : containers["containers"])
      if (c.value("dockerContainerId", "") == leftover_id()) return true;
    return false;
  };
  OJson before;
  ASSERT_TRUE(wait_for(
      [&] {
        before = census();
        return lists_leftover(before);
      },
      30s))
      << before.dump() << "\n"
      << worker.log();

  gate->open();
  const auto removed = [&] { return worker.log().find("removed leftover benchmark engine") != std::string::npos; };
  ASSERT_TRUE(wait_for(removed, 30s)) << worker.log();
  const OJson after = census();
  EXPECT_FALSE(lists_leftover(after)) << after.dump();
  EXPECT_NE(after.value("digest", ""), before.value("digest", "")) << after.dump();
  EXPECT_EQ(worker.stop(), 0) << worker.log();
}

// The container of a launch whose create went unanswered is noted by its
// name; the pass finds it and Docker refuses its removal. The retry that
// removes it (by the id Docker gives the name) lets the launch that waited for
// its GPU go on, as it does for a leftover noted by id.
TEST(EarlierEnginesE2e, ARetryThatRemovesALeftoverNotedByNameLetsTheWaitingLaunchOn) {
  testing::EnrolledWorker worker;
  FakeDockerServer docker(worker.dir() / "docker.sock");
  const std::string noted_name = "recipe-old-0";
  FakeContainer noted = engine_on_gpu0(noted_id(0), noted_name);
  noted.labels["com.tolvane.recipe"] = "old";
  docker.set_containers({noted});
  const fs::path notes_folder = worker.node().host_path("/run/tolvane/engine-launches");
  fs::create_directories(notes_folder);
  fs::permissions(notes_folder, fs::perms::owner_all, fs::perm_options::replace);
  testing::write_text(notes_folder / noted_name,
                      R"({"writer_instance_token":"4194304:1","container_labels":{"com.tolvane.recipe":"old"}})");
  docker.on("POST", "/containers/create",
            FakeReply::json(201, {{"Id", std::string(64, 'c')}, {"Warnings", OJson::array()}}));
  docker.on("POST", "/containers/*/start", FakeReply::text(204, ""));
  auto refusals = std::make_shared<std::atomic<int>>(0);
  docker.on("DELETE", "/containers/*", [refusals](const RecordedRequest&) {
    if (refusals->fetch_add(1) == 0) return FakeReply::error(500, "driver failed to remove the container");
    return FakeReply::text(204, "");
  });
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + docker.socket_path().string()}, testing::worker_binary(), 120s))
      << worker.log();
  // Sent once the refusal stands, so that the launch waits for the retry.
  ASSERT_TRUE(wait_for([&] { return refusals->load() >= 1; }, 30s)) << worker.log();
  const OJson held_gpu = worker.command("cmd:docker_launch", launch_payload("recipe-new-0", 0), 60s);
  ASSERT_TRUE(held_gpu.is_object()) << worker.log();
  EXPECT_EQ(held_gpu.value("error", std::string()), "") << held_gpu.dump() << "\n" << worker.log();
  EXPECT_GE(refusals->load(), 2) << "the launch went on before the retry removed the leftover";
  EXPECT_EQ(worker.stop(), 0) << worker.log();
}

}  // namespace
}  // namespace tlvn
