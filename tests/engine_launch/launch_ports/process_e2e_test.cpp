// The process runtime through two real workers: worker A (the built binary)
// launches the stand-in engine as a host process from a recipe and is killed
// with SIGKILL, leaving the engine and its group behind; worker B, started on
// the same runtime directory, ends them at its connection start and rewrites
// the state file as its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cached_model_node.hpp"
#include "engine_launch/process_state.hpp"
#include "enrolled_worker/background_worker.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "launch_support.hpp"
#include "process_support.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;
using OJson = nlohmann::ordered_json;

// Counts the frames whose "type" is worker:register. The object check has to come first, because
// nlohmann's value() throws on an array, a number or a string. A frame without a "type" reads as
// "" and is not counted.
std::size_t registrations(const std::vector<testing::ReceivedFrame>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames)
    if (f.json().is_object() && f.json().value("type", "") == "worker:register") ++n;
  return n;
}

// Three steps in a fixed order: enrol and launch through worker A, kill A and see that the engine
// outlives it, then start worker B on the same environment. Both workers must share the runtime
// directory, since the state file in it is what carries the engine's process group from A to B.
TEST(ProcessRuntimeE2e, NextWorkerEndsTheEnginesOfAKilledOne) {
  testing::TestPki pki;
  testing::FakeController controller(pki, {.require_client_cert = false, .accept_client_cert = true});
  testing::FakeEnrollment enrollment(controller, pki);
  const std::string token = testing::make_enrollment_token(enrollment.pin());
  enrollment.expect_token(token);
  testing::IsolatedNode node;
  testing::TempDir dir;
  const auto cache = dir / "cache";
  testing::HubFixture hub(cache);
  hub.add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
  testing::write_text(node.host_path("/etc/tolvane/manifest.json"),
                      OJson{{"image", ""},
                            {"dataRoot", "/data"},
                            {"cacheDisks", {{{"hostPath", cache.string()}, {"containerPath", "/models"}}}}}
                          .dump());
  testing::write_text(dir / "token", token + "\n");
  const auto run_dir = dir / "run";
  const auto state_file = run_dir / "process-workloads.json";
  // One environment for both workers, so that B finds A's identity and runtime directory. The
  // image text at the end must equal the recipe's dockerImage below: the process runtime refuses a
  // launch when the two differ. The Docker socket path is one this test never creates.
  const std::vector<std::string> env = {"TLVN_IDENTITY_DIR=" + (dir / "identity").string(),
                                        "TLVN_DISCOVERY_PORT=1",
                                        "HOME=" + dir.path().string(),
                                        "TLVN_CONTROLLER_URLS=https://127.0.0.1:" + std::to_string(controller.port()),
                                        "TLVN_SELF_ENROLL_FILE=" + (dir / "token").string(),
                                        "DOCKER_HOST=unix://" + (dir / "no-docker.sock").string(),
                                        "TLVN_RUNTIME_DIR=" + run_dir.string(),
                                        "TLVN_ENGINE_RUNTIME=process",
                                        "TLVN_PROCESS_ENGINE_COMMAND=" + std::string(TLVN_ENGINE_STAND_IN),
                                        "TLVN_ENGINE_IMAGE_DIGEST=tlvn-engine:v0.26.0"};
  // Takes the list by value, so the shared environment stays unchanged and each worker gets a
  // health port of its own.
  auto with_health_port = [&](std::vector<std::string> e) {
    e.push_back("TLVN_WORKER_HEALTH_PORT=" + std::to_string(free_tcp_port()));
    return e;
  };
  BackgroundWorker worker_a(node, dir / "log-a", with_health_port(env));
  const auto log = [&](const char* name) { return testing::read_text(dir / name); };
  // The launch command goes out over the worker's connection, so it has to wait until a
  // registration has arrived.
  ASSERT_TRUE(controller.wait_until([](const auto& frames) { return registrations(frames) >= 1; }, 60s))
      << log("log-a");

  const auto dump = dir / "dump.txt";
  const auto child_file = dir / "child.pid";
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                          {"dump", {{"flag", "--dump"}, {"source", "fixed"}, {"value", dump.string()}}},
                          {"child", {{"flag", "--group-child"}, {"source", "fixed"}, {"value", child_file.string()}}}};
  const OJson payload = {
      {"name", "recipe-process"},
      {"gpuIds", OJson::array()},
      {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
      {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}}};
  controller.send_text(
      OJson{{"type", "cmd:launch_recipe"}, {"requestId", "launch-1"}, {"payload", payload}, {"timestamp", 0}}.dump());
  // Filled by the predicate below when the answer to launch-1 arrives. Frames of another type or
  // with another requestId are passed over, so registrations and other traffic do not end the
  // wait.
  OJson reply;
  ASSERT_TRUE(controller.wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          const auto j = f.json();
          if (j.is_object() && j.value("type", "") == "worker:command_response" &&
              j["payload"].value("requestId", "") == "launch-1") {
            reply = j["payload"];
            return true;
          }
        }
        return false;
      },
      120s))
      << log("log-a");
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << log("log-a");
  const std::string id = reply["data"]["workloadId"];
  ASSERT_TRUE(id.starts_with("process-")) << id;
  // "process-" is 8 characters long, so "process-4711" gives pid 4711. The engine leads its own
  // process group, which is why the same number is compared with the recorded pgid below.
  const pid_t engine = std::stoi(id.substr(8));
  EXPECT_EQ(reply["data"]["engineHost"], "127.0.0.1");
  EXPECT_EQ(reply["data"]["dockerContainerId"], id);
  const auto written = engine::parse_process_state(testing::read_text(state_file));
  ASSERT_TRUE(written);
  ASSERT_EQ(written->workloads.size(), 1u);
  EXPECT_EQ(written->workloads[0].pgid, engine);
  // The file names its writer. This is the value that must change from A's pid to B's once B has
  // taken over.
  EXPECT_EQ(written->supervisor_pid, static_cast<std::uint32_t>(worker_a.pid));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(child_file); }, 10s));
  const pid_t child = std::stoi(testing::read_text(child_file));

  // Worker A dies without a word; its engine and the engine's child live on.
  ASSERT_EQ(::kill(worker_a.pid, SIGKILL), 0);
  // Reaps the killed worker. Until then it would remain as a zombie that still holds its pid.
  ASSERT_EQ(::waitpid(worker_a.pid, nullptr, 0), worker_a.pid);
  // Gives anything that would die along with the worker the time to do so, so the two checks below
  // show processes that really outlived it.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(testing::process_gone(engine));
  ASSERT_FALSE(testing::process_gone(child));

  BackgroundWorker worker_b(node, dir / "log-b", with_health_port(env));
  // Both pids are checked because ending the leader alone would leave the group's child running.
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(engine) && testing::process_gone(child); }, 60s))
      << log("log-b");
  EXPECT_TRUE(testing::eventually(
      [&] {
        // Read again on each try, since B may not have rewritten the file yet; a text that does
        // not parse counts as "not yet". The instance token has to begin with B's pid and a colon,
        // for example "5120:" for pid 5120.
        const auto now = engine::parse_process_state(testing::read_text(state_file));
        return now && now->supervisor_pid == static_cast<std::uint32_t>(worker_b.pid) && now->workloads.empty() &&
               now->supervisor_instance_token &&
               now->supervisor_instance_token->starts_with(std::to_string(worker_b.pid) + ":");
      },
      30s))
      << testing::read_text(state_file) << log("log-b");
  (void)worker_b.terminate();
}

// Here the worker process stays up and only its connection goes, so the ending launch itself has
// to clean up; no later worker does it through the state file.
TEST(ProcessRuntimeE2e, ALaunchCutByALinkDropInItsHealthWaitLeavesNoEngineBehind) {
  testing::EnrolledWorker worker;
  const auto& dir = worker.dir();
  testing::give_worker_cached_model(worker);
  const auto state_file = dir / "run" / "process-workloads.json";
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (dir / "no-docker.sock").string(),
                            "TLVN_RUNTIME_DIR=" + (dir / "run").string(), "TLVN_ENGINE_RUNTIME=process",
                            "TLVN_PROCESS_ENGINE_COMMAND=" + std::string(TLVN_ENGINE_STAND_IN),
                            "TLVN_ENGINE_IMAGE_DIGEST=tlvn-engine:v0.26.0"}))
      << worker.log();
  const auto child_file = dir / "child.pid";
  // "--health never" keeps the launch in its health wait, so the connection is sure to drop before
  // the launch can succeed.
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                          {"health", {{"flag", "--health"}, {"source", "fixed"}, {"value", "never"}}},
                          {"child", {{"flag", "--group-child"}, {"source", "fixed"}, {"value", child_file.string()}}}};
  const OJson payload = {
      {"name", "recipe-cut"},
      {"gpuIds", OJson::array({3})},
      {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
      {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}}};
  worker.controller().send_text(
      OJson{{"type", "cmd:launch_recipe"}, {"requestId", "launch-cut"}, {"payload", payload}, {"timestamp", 0}}.dump());
  // The engine runs, is recorded, and waits to be healthy, which it never is.
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(child_file); }, 120s)) << worker.log();
  const pid_t child = std::stoi(testing::read_text(child_file));
  std::optional<pid_t> engine;
  ASSERT_TRUE(testing::eventually(
      [&] {
        const auto state = engine::parse_process_state(testing::read_text(state_file));
        // The pgid is taken when the file lists exactly one workload, so an empty list is not
        // indexed.
        if (state && state->workloads.size() == 1) engine = state->workloads[0].pgid;
        return engine.has_value();
      },
      30s));

  worker.controller().drop_connection();
  EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(*engine) && testing::process_gone(child); }, 30s))
      << worker.log();
  // Waited for separately from the processes, because the file may be rewritten a moment after
  // they are gone.
  EXPECT_TRUE(testing::eventually(
      [&] {
        const auto state = engine::parse_process_state(testing::read_text(state_file));
        return state && state->workloads.empty();
      },
      30s))
      << testing::read_text(state_file);
  // A null JSON means that no answer to this request was seen within the second.
  EXPECT_TRUE(worker.response_to("launch-cut", 1s).is_null()) << "the cut launch answers nobody";
  (void)worker.stop();
}

}  // namespace
}  // namespace tlvn
