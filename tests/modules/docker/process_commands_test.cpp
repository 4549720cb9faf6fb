// The "cmd:docker_" kinds in the process runtime, through controller frames:
// the stand-in engine as the node's engine command, real processes, and a
// fake Docker daemon that must never be asked anything.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "docker_frames.hpp"
#include "engine_launch/engine_process.hpp"
#include "engine_launch/process_state.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "handover/handover_store.hpp"
#include "launch_support.hpp"
#include "process_support.hpp"

namespace tlvn::modules {
namespace {

using namespace std::chrono_literals;
using link::Json;
using testing::DockerFrames;
using testing::ScopedEnv;

std::string process_outcome(const Json& reply) { return DockerFrames::outcome(reply); }

// One workload is carried through launch, inspect, logs, stop, wait, start, restart and remove
// under a single id, so the steps depend on their order. After that come ids the runtime does not
// know, engines that end by themselves, and refused launches.
TEST(DockerModuleProcessRuntime, ContainerCommandsDriveProcessWorkloadsAndNeverReachDocker) {
  testing::TempDir dir;
  testing::FakeDockerServer fake(dir / "docker.sock");
  docker::DockerClientSettings settings;
  // The client works and points at the fake's socket, so a command that took the Docker path would
  // leave a request there. That is what gives the empty request list at the end its meaning.
  settings.socket_path = fake.socket_path().string();
  link::DockerModuleState state;
  state.client = *docker::DockerClient::create(settings);
  state.process_runtime = true;
  state.available = true;
  DockerFrames c(std::move(state));
  // The engine is a real process, so waits for it need time that really passes, not the frames'
  // virtual clock.
  c.ctx->clock = real_clock();
  c.ctx->runtime_dir = dir / "run";
  // A launch must name this same image: img:x is accepted, and img:y is refused below as a
  // mismatch.
  const ScopedEnv digest("TLVN_ENGINE_IMAGE_DIGEST", "img:x");
  // The setting holds the program and its first arguments; the launch payload's "command" adds
  // more. Both halves are checked: "hello" in the logs comes from here, the dump file from the
  // payload.
  const ScopedEnv command("TLVN_PROCESS_ENGINE_COMMAND", std::string(TLVN_ENGINE_STAND_IN) + " --say hello");
  const auto dump = dir / "dump.txt";
  const auto port = free_tcp_port();

  // Some values have the wrong type on purpose: N is a number and the middle GPU id a string. The
  // launch still succeeds and leaves those out, so the GPUs become 0 and 2 and no N reaches the
  // engine.
  const auto launched =
      c.send("cmd:docker_launch", Json{{"image", "img:x"},
                                       {"command", fmt::format("--port {} --dump {}", port, dump.string())},
                                       {"env", {{"K", "v"}, {"N", 1}}},
                                       {"gpuIds", {0, "1", 2}},
                                       {"ports", {{"8000/tcp", 1}}},
                                       {"networkMode", "host"}});
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string id = launched["data"];
  ASSERT_TRUE(id.starts_with("process-engine-")) << id;
  // The payload has no name, so the id says "engine", followed by the pid: process-engine-4242
  // would give 4242.
  const pid_t pid = std::stoi(id.substr(std::string_view("process-engine-").size()));
  // The reply can arrive before the new process has written its dump, so the file is polled.
  ASSERT_TRUE(testing::eventually([&] { return !testing::dump_lines(dump, "env=").empty(); }, 10s));
  const auto env = testing::dump_lines(dump, "env=");
  EXPECT_NE(std::find(env.begin(), env.end(), "CUDA_VISIBLE_DEVICES=0,2"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "K=v"), env.end());
  // Searched by prefix, so N must be absent whatever value it might have been given.
  EXPECT_EQ(std::find_if(env.begin(), env.end(), [](const auto& e) { return e.starts_with("N="); }), env.end());
  // The engine's group token, first in its environment, is recorded with it.
  const std::string token_prefix = std::string(engine::kEngineGroupTokenVar) + "=";
  ASSERT_TRUE(env.front().starts_with(token_prefix)) << env.front();
  const std::string group_token = env.front().substr(token_prefix.size());
  const auto recorded = engine::parse_process_state(testing::read_text(dir / "run" / "process-workloads.json"));
  ASSERT_TRUE(recorded);
  ASSERT_EQ(recorded->workloads.size(), 1u);
  // The start ticks are read from the live process, so this comparison has to come before the
  // stop. A pid alone could later belong to another process; the ticks tell the two apart.
  EXPECT_EQ(
      recorded->workloads[0],
      (engine::PersistedProcess{id, pid, "127.0.0.1", 0, "", "img:x", {0, 2}, handover::process_start_ticks(pid),
                                 testing::recorded_session(), group_token}));

  const Json target{{"containerId", id}};
  EXPECT_EQ(process_outcome(c.send("cmd:docker_inspect", target)),
            fmt::format(R"(ok: {{"id":"{}","state":{{"running":true}}}})", id));
  EXPECT_TRUE(testing::eventually(
      [&] { return process_outcome(c.send("cmd:docker_logs", target)) == R"(ok: "hello\nhello\n")"; }, 10s));

  // Stopped and kept: not running, its exit code (the stand-in's 128 + SIGTERM) recorded.
  EXPECT_EQ(process_outcome(c.send("cmd:docker_stop", target)), "ok: null");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_inspect", target)),
            fmt::format(R"(ok: {{"id":"{}","state":{{"running":false}}}})", id));
  // This runtime answers with the key statusCode, where a Docker container's wait answers with
  // exitCode.
  EXPECT_EQ(process_outcome(c.send("cmd:docker_wait_exit", target)), R"(ok: {"statusCode":143})");
  // Checked before the start below, which runs a new process under the old id. From then on the
  // number in the id is no longer a guide to the running pid.
  EXPECT_TRUE(testing::process_gone(pid));
  EXPECT_EQ(process_outcome(c.send("cmd:docker_start", target)), "ok: null");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_inspect", target)),
            fmt::format(R"(ok: {{"id":"{}","state":{{"running":true}}}})", id));
  EXPECT_EQ(process_outcome(c.send("cmd:docker_restart", target)), "ok: null");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_remove", target)), "ok: null");
  // Inspecting a removed workload is no error: it reads the same as a stopped one.
  EXPECT_EQ(process_outcome(c.send("cmd:docker_inspect", target)),
            fmt::format(R"(ok: {{"id":"{}","state":{{"running":false}}}})", id));

  // Ids the table does not hold.
  const Json unknown{{"containerId", "process-engine-1"}};
  // Logs, wait, remove and stop accept an unknown id and answer with nothing or null. Only start
  // and restart, which would have to run something, report it as missing.
  EXPECT_EQ(process_outcome(c.send("cmd:docker_logs", unknown)), R"(ok: "")");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_wait_exit", unknown)), R"(ok: {"statusCode":null})");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_remove", unknown)), "ok: null");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_stop", unknown)), "ok: null");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_restart", unknown)), "process workload not found");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_start", unknown)), "process workload not found");

  // Exit waits of engines that end by themselves.
  for (const auto& [args, status] : {std::pair<std::string, std::string>{"--exit-code 3", "3"},
                                     std::pair<std::string, std::string>{"--kill-signal 9", "null"}}) {
    const auto short_lived =
        c.send("cmd:docker_launch", Json{{"image", "img:x"}, {"command", args}, {"name", "quick"}});
    ASSERT_TRUE(short_lived.value("success", false)) << short_lived.dump();
    const std::string quick = short_lived["data"];
    EXPECT_TRUE(quick.starts_with("process-quick-")) << quick;
    EXPECT_EQ(process_outcome(c.send("cmd:docker_wait_exit", Json{{"containerId", quick}, {"timeoutMs", 20000}})),
              R"(ok: {"statusCode":)" + status + "}");
  }

  // Payload and setting failures.
  EXPECT_EQ(process_outcome(c.send("cmd:docker_launch", Json{{"image", 5}})), "bad payload: image is required");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_stop", Json{{"containerId", 5}})),
            "bad payload: containerId is required");
  EXPECT_EQ(process_outcome(c.send("cmd:docker_launch", Json{{"image", "img:y"}})),
            "capability unavailable: engine mismatch: baked=img:x, requested=img:y");
  {
    // A command of blanks counts as missing. The image matches here, so the failure can only come
    // from the command setting.
    const ScopedEnv blank("TLVN_PROCESS_ENGINE_COMMAND", "   ");
    EXPECT_EQ(process_outcome(c.send("cmd:docker_launch", Json{{"image", "img:x"}})),
              "capability unavailable: TLVN_PROCESS_ENGINE_COMMAND is required for process runtime");
  }
  EXPECT_TRUE(fake.requests().empty());
  const auto workloads = engine::process_workloads(*c.ctx);
  // The engines are real child processes, so those still in the table are stopped here and do not
  // outlive the test.
  for (const auto& left : testing::process_workload_ids(*workloads))
    testing::run_until_ready(c.io, engine::stop_process_workload(workloads, left, false));
}

}  // namespace
}  // namespace tlvn::modules
