// The bench module through the worker built with an update key, against the
// fake controller: its status, and a started group ending in one complete
// event per run.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "worker_harness.hpp"

namespace tlvn {
namespace {

using OJson = nlohmann::ordered_json;

class KeyedNode {
 public:
  KeyedNode()
      : controller_(pki_, {.require_client_cert = false, .accept_client_cert = true}), enrollment_(controller_, pki_) {
    const std::string token = testing::make_enrollment_token(enrollment_.pin());
    enrollment_.expect_token(token);
    testing::write_text(dir_ / "token", token + "\n");
    std::vector<std::string> env = {"TLVN_IDENTITY_DIR=" + (dir_ / "identity").string(),
                                    "TLVN_WORKER_HEALTH_PORT=" + std::to_string(free_tcp_port()),
                                    "TLVN_DISCOVERY_PORT=1",
                                    "HOME=" + dir_.path().string(),
                                    "TLVN_CONTROLLER_URLS=https://127.0.0.1:" + std::to_string(controller_.port()),
                                    "TLVN_SELF_ENROLL_FILE=" + (dir_ / "token").string()};
    worker_.emplace(node_, dir_ / "log", env, fs::path(TLVN_KEYED_WORKER_BIN));
    EXPECT_TRUE(wait_for_frames("worker:register", 1)) << log();
  }
  ~KeyedNode() {
    if (worker_) (void)worker_->terminate();
  }
  std::string log() const { return testing::read_text(dir_ / "log"); }

  // The payloads of the first `n` frames of a kind, once there are that many.
  std::vector<OJson> frames(const std::string& kind) {
    std::vector<OJson> out;
    for (const auto& f : controller_.frames()) {
      const auto j = f.json();
      if (j.is_object() && j.value("type", "") == kind) out.push_back(j["payload"]);
    }
    return out;
  }
  bool wait_for_frames(const std::string& kind, std::size_t n) {
    return controller_.wait_until(
        [&](const std::vector<testing::ReceivedFrame>& all) {
          std::size_t seen = 0;
          for (const auto& f : all) {
            const auto j = f.json();
            if (j.is_object() && j.value("type", "") == kind) ++seen;
          }
          return seen >= n;
        },
        90s);  // a loaded machine may take long to start a sanitized worker
  }
  OJson command(const std::string& kind, const OJson& payload) {
    const std::string id = "r-" + std::to_string(++sent_);
    controller_.send_text(OJson{{"type", kind}, {"requestId", id}, {"payload", payload}, {"timestamp", 0}}.dump());
    OJson reply;
    EXPECT_TRUE(controller_.wait_until(
        [&](const std::vector<testing::ReceivedFrame>& all) {
          for (const auto& f : all) {
            const auto j = f.json();
            if (j.is_object() && j.value("type", "") == "worker:command_response" &&
                j["payload"].value("requestId", "") == id) {
              reply = j["payload"];
              return true;
            }
          }
          return false;
        },
        30s))
        << log();
    return reply;
  }

 private:
  testing::TestPki pki_;
  testing::FakeController controller_;
  testing::FakeEnrollment enrollment_;
  testing::IsolatedNode node_;
  testing::TempDir dir_;
  std::optional<BackgroundWorker> worker_;
  int sent_ = 0;
};

TEST(BenchE2e, KeyedWorkerStartsAGroupAndReportsEveryRunOnce) {
  KeyedNode node;
  const auto status = node.command("cmd:host_status", OJson::object());
  OJson bench;
  for (const auto& m : status["data"]["modules"])
    if (m["name"] == "bench") bench = m;
  EXPECT_EQ(
      bench.dump(),
      R"({"name":"bench","available":true,"detail":"signing key present; bench binary verified before every exec"})");

  const OJson payload = {{"runs",
                          {{{"benchmarkId", 5}, {"resultId", 51}, {"loadProfile", "chat"}},
                           {{"benchmarkId", 5}, {"resultId", 52}, {"loadProfile", "batch"}}}},
                         {"recipeId", 3},
                         {"engine", {{"dockerImage", "vllm:1"}}},
                         {"model", {{"hfRepo", "org/m"}}},
                         {"gpuIds", {4}}};
  const auto started = node.command("cmd:run_benchmark", payload);
  EXPECT_EQ(started.dump(), R"({"requestId":"r-2","success":true,"data":{"started":true}})");
  ASSERT_TRUE(node.wait_for_frames("worker:benchmark_complete", 2)) << node.log();
  const auto complete = node.frames("worker:benchmark_complete");
  ASSERT_EQ(complete.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(complete[i]["resultId"], 51 + static_cast<int>(i));
    EXPECT_EQ(complete[i]["status"], "failed");
    EXPECT_EQ(complete[i]["failureKind"], "infrastructure");
    EXPECT_EQ(complete[i]["error"], "the benchmark pipeline is not available in this build yet");
  }
  // The group ends just after its last event: then its GPU is free again and
  // its runs are no longer registered.
  OJson again;
  for (int i = 0; i < 200; ++i) {
    again = node.command("cmd:run_benchmark", payload);
    if (again["data"] != OJson({{"started", false}, {"reason", "gpu_busy"}})) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(again["data"], OJson({{"started", true}})) << again.dump();
  EXPECT_EQ(node.command("cmd:cancel_benchmark", {{"benchmarkId", 5}, {"resultId", 51}})["success"], true);
  ASSERT_TRUE(node.wait_for_frames("worker:benchmark_complete", 4)) << node.log();
  EXPECT_EQ(node.frames("worker:benchmark_complete").size(), 4u);
}

}  // namespace
}  // namespace tlvn
