// A Docker daemon that accepts and never answers, as a hung dockerd does on
// a GPU node: the built worker still reaches its controller within seconds,
// reports its GPUs and says that Docker does not answer; once the daemon
// answers, the engine containers that an earlier worker's launch notes name
// are removed. The built worker against the fake controller and the fake
// Docker engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
using testing::FakeDockerServer;
using testing::FakeReply;
using testing::RecordedRequest;

// How long the node may take from its start to its registration whatever
// Docker does. The start's Docker steps have a deadline of 5 s and the rest of
// the start takes about one (6 s in all on an idle machine), but a loaded
// 2-core machine running sanitized code stretches the rest: the bound only has
// to stay below one Docker request's own limit (120 s), which any step that
// still waited on the hung socket would spend.
constexpr auto kRegistrationBound = 30s;

// The note of a launch whose worker was killed: its writer's process is gone
// (no process has this id).
constexpr std::string_view kKilledWriterNote = R"({"writer_instance_token":"4194304:1"})";

std::string container_id(int i) { return std::string(63, 'a') + std::to_string(i); }

// The engine's removals: each id it holds is removed once, then unknown.
class RemovableContainers {
 public:
  explicit RemovableContainers(std::set<std::string> ids) : ids_(std::move(ids)) {}
  FakeReply remove(const RecordedRequest& request) {
    const std::string id = request.path.substr(std::string("/containers/").size());
    const std::lock_guard hold(mu_);
    if (ids_.erase(id) == 0) return FakeReply::error(404, "No such container: " + id);
    return FakeReply::text(204, "");
  }
  [[nodiscard]] std::size_t left() const {
    const std::lock_guard hold(mu_);
    return ids_.size();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> ids_;
};

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

class HungDocker : public ::testing::TestWithParam<int> {};

TEST_P(HungDocker, TheNodeRegistersWithinSecondsAndClearsTheNotedEnginesOnceDockerAnswers) {
  const int notes = GetParam();
  testing::EnrolledWorker worker;
  FakeDockerServer docker(worker.dir() / "docker.sock");
  std::set<std::string> noted;
  for (int i = 0; i < notes; ++i) noted.insert(container_id(i));
  auto removable = std::make_shared<RemovableContainers>(noted);
  docker.on("DELETE", "/containers/*", [removable](const RecordedRequest& r) { return removable->remove(r); });
  const fs::path notes_folder = worker.node().host_path("/run/tolvane/engine-launches");
  fs::create_directories(notes_folder);
  fs::permissions(notes_folder, fs::perms::owner_all, fs::perm_options::replace);
  for (const auto& id : noted) testing::write_text(notes_folder / id, std::string(kKilledWriterNote));
  docker.hold_requests();

  const auto started = std::chrono::steady_clock::now();
  // The harness's own limit is generous; the bound is checked on the frame's time.
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + docker.socket_path().string()}, testing::worker_binary(), 120s))
      << worker.log();
  std::optional<std::chrono::steady_clock::time_point> registered;
  for (const auto& frame : worker.controller().frames()) {
    const auto j = frame.json();
    if (!registered && j.is_object() && j.value("type", "") == "worker:register") registered = frame.at;
  }
  ASSERT_TRUE(registered.has_value());
  std::cout << "hung Docker, " << notes << " launch notes: start to worker:register "
            << std::chrono::duration_cast<std::chrono::milliseconds>(*registered - started).count() << " ms\n";
  EXPECT_LT(*registered - started, kRegistrationBound)
      << std::chrono::duration_cast<std::chrono::milliseconds>(*registered - started).count() << " ms\n"
      << worker.log();
  const auto registration = worker.payloads("worker:register").front();
  EXPECT_EQ(registration["capabilities"]["docker"], false) << registration.dump();
  EXPECT_TRUE(worker.wait_for_frames("worker:gpu_inventory", 1, 30s)) << "the node reports its GPUs";
  EXPECT_FALSE(docker.requests_for("/_ping").empty()) << "the start asked Docker";

  const OJson status = worker.command("cmd:host_status", OJson::object());
  OJson docker_module;
  for (const auto& module : status["data"]["modules"])
    if (module.value("name", "") == "docker") docker_module = module;
  EXPECT_EQ(docker_module.value("available", true), false) << status.dump();
  EXPECT_EQ(docker_module.value("detail", ""), "docker ping failed: Docker did not answer within 5s") << status.dump();
  EXPECT_EQ(removable->left(), noted.size()) << "nothing was removed while Docker did not answer";

  docker.answer_held();
  EXPECT_TRUE(wait_for([&] { return removable->left() == 0; }, 60s))
      << removable->left() << " noted containers left\n"
      << worker.log();
  EXPECT_TRUE(wait_for([&] { return fs::is_empty(notes_folder); }, 30s)) << worker.log();
  EXPECT_EQ(worker.stop(), 0) << worker.log();
}

INSTANTIATE_TEST_SUITE_P(LaunchNotes, HungDocker, ::testing::Values(0, 3),
                         [](const auto& info) { return std::to_string(info.param) + "Notes"; });

}  // namespace
}  // namespace tlvn
