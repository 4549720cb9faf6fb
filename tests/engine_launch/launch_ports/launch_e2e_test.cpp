// cmd:launch_recipe through the built worker: a private mount namespace, the
// fake controller, a real dockerd (through the version proxy, which records
// what the node sent) and the stand-in engine in the test image, on the host
// network (the engine has no bridge here).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cached_model_node.hpp"
#include "docker/running_containers.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "launch_support.hpp"

namespace tlvn {
namespace {

using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const auto line = text.substr(at, end - at);
    if (line.starts_with(prefix)) out.push_back(line.substr(prefix.size()));
    at = end + 1;
  }
  return out;
}

TEST(LaunchRecipeE2e, EngineContainerFromTheRecipeAnswersAndIsRegistered) {
  testing::EngineWithImage real;
  if (!real.skip.empty()) GTEST_SKIP() << real.skip;
  auto& engine = *real.engine;
  ASSERT_EQ(
      engine.docker({"tag", std::string(testing::RealDockerEngine::kBusyboxImage), "tlvn-engine:v0.26.0"}).exit_code,
      0);

  testing::EnrolledWorker worker;
  const auto cache = testing::give_worker_cached_model(worker);
  const auto log = [&] { return worker.log(); };
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + engine.proxy_socket(), "BACKEND_DOCKER_NETWORK=host"}))
      << log();

  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}},
                          {"model", {{"flag", "--served"}, {"source", "model.hfRepo"}}},
                          {"dump", {{"flag", "--dump"}, {"source", "fixed"}, {"value", "/models/dump.txt"}}},
                          {"models", {{"flag", "--models"}, {"source", "fixed"}, {"value", "served-e2e"}}},
                          {"say", {{"flag", "env:STANDIN_SAY"}, {"source", "fixed"}, {"value", "hello"}}}};
  const OJson payload = {{"name", "recipe-e2e"},
                         {"gpuIds", OJson::array()},
                         {"engine",
                          {{"name", "vllm"},
                           {"dockerImage", "tlvn-engine:v0.26.0"},
                           {"processCommand", std::string(testing::RealDockerEngine::kEngineStandIn)},
                           {"argsMap", args_map.dump()}}},
                         {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}}};
  const auto reply = worker.command("cmd:launch_recipe", payload, 120s);
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << log();
  const auto& data = reply["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"workloadId", "dockerContainerId", "apiPort", "servedModelName", "engineHost"}));
  const std::string id = data["workloadId"];
  EXPECT_EQ(data["dockerContainerId"], id);
  const int port = data["apiPort"];
  EXPECT_GE(port, 8001);
  EXPECT_LT(port, 9001);
  EXPECT_EQ(data["servedModelName"], "served-e2e");
  EXPECT_EQ(data["engineHost"], "127.0.0.1");

  // What the engine was given: the mapped arguments in order, the environment
  // entries of the launch in their order.
  const auto dump = testing::read_text(cache / "dump.txt");
  EXPECT_EQ(
      lines_with(dump, "arg="),
      (std::vector<std::string>{std::string(testing::RealDockerEngine::kEngineStandIn), "--port", std::to_string(port),
                                "--served", "org/model", "--dump", "/models/dump.txt", "--models", "served-e2e"}));
  std::vector<std::string> ours;
  for (const auto& e : lines_with(dump, "env="))
    if (!e.starts_with("PATH=") && !e.starts_with("HOSTNAME=") && !e.starts_with("HOME=")) ours.push_back(e);
  EXPECT_EQ(ours, (std::vector<std::string>{"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1",
                                            "STANDIN_SAY=hello"}));

  // The create body as the proxy saw it.
  const auto creates = engine.proxy().requests_for("/containers/create");
  ASSERT_EQ(creates.size(), 1u);
  const auto body = nlohmann::json::parse(creates[0].body);
  const std::string name = creates[0].query.at("name");
  EXPECT_TRUE(name.starts_with("recipe-e2e-")) << name;
  EXPECT_EQ(body["Labels"], (nlohmann::json{{"com.tolvane.engine-metrics.engine", "vllm"},
                                            {"com.tolvane.engine-metrics.image", "tlvn-engine:v0.26.0"},
                                            {"com.tolvane.engine-metrics.gpu-ids", ""},
                                            {"com.tolvane.engine-metrics.port", std::to_string(port)}}));
  EXPECT_EQ(body["Healthcheck"], (nlohmann::json{{"Test", {"NONE"}}}));
  EXPECT_EQ(body["HostConfig"]["IpcMode"], "host");
  EXPECT_EQ(body["HostConfig"]["NetworkMode"], "host");
  EXPECT_EQ(body["HostConfig"]["Binds"], (nlohmann::json{cache.string() + ":/models"}));
  EXPECT_EQ(body["HostConfig"]["LogConfig"],
            (nlohmann::json{{"Type", "json-file"}, {"Config", {{"max-size", "10m"}, {"max-file", "3"}}}}));
  EXPECT_EQ(body["Entrypoint"], (nlohmann::json{std::string(testing::RealDockerEngine::kEngineStandIn)}));
  EXPECT_EQ(body["Cmd"][0], "--port");
  EXPECT_FALSE(body["HostConfig"].contains("DeviceRequests"));

  // The metrics registry holds the engine: the periodic scrape reaches it.
  EXPECT_TRUE(testing::eventually(
      [&] { return testing::read_text(cache / "dump.txt").find("req=GET /metrics") != std::string::npos; }, 30s))
      << testing::read_text(cache / "dump.txt");
  // The next heartbeat carries the digest of the new container.
  const std::string digest = docker::fnv1a64_hex(id + "/" + name);
  EXPECT_TRUE(worker.controller().wait_until(
      [&](const std::vector<testing::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          const auto j = f.json();
          if (j.is_object() && j.value("type", "") == "worker:heartbeat" &&
              j["payload"]["digests"].value("containers", "") == digest)
            return true;
        }
        return false;
      },
      40s))
      << log();
  (void)worker.stop();
  (void)engine.docker({"rm", "-f", name});
}

// A worker told to end (SIGTERM) while a launch waits for its engine's health
// stops its event loop before the launch's custodian can remove the engine:
// it ends as asked (status 0) and leaves the container running, noted in the
// runtime folder. The next worker removes it at its start, before its
// connection could adopt it as an engine.
TEST(LaunchRecipeE2e, AContainerLeftByAWorkerEndedInItsHealthWaitIsRemovedByTheNextWorker) {
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  const std::string id(64, 'e');
  docker.on("GET", "/images/*/json",
            testing::FakeReply::json(200, {{"Id", "sha256:" + std::string(64, '1')},
                                           {"RepoTags", {"tlvn-engine:v0.26.0"}},
                                           {"RepoDigests", OJson::array()}}));
  docker.on("POST", "/containers/create", testing::FakeReply::json(201, {{"Id", id}, {"Warnings", OJson::array()}}));
  docker.on("POST", "/containers/" + id + "/start", testing::FakeReply::text(204, ""));
  docker.on("GET", "/containers/" + id + "/json",
            testing::FakeReply::json(200, {{"Id", id},
                                           {"State", {{"Running", true}}},
                                           {"NetworkSettings", {{"Networks", {{"host", {{"IPAddress", ""}}}}}}}}));
  docker.on("DELETE", "/containers/" + id, testing::FakeReply::text(204, ""));

  testing::EnrolledWorker worker;
  (void)testing::give_worker_cached_model(worker);
  const auto log = [&] { return worker.log(); };
  const std::vector<std::string> env{"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string(),
                                     "BACKEND_DOCKER_NETWORK=host"};
  ASSERT_TRUE(worker.start(env)) << log();
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}};
  const OJson payload = {{"name", "recipe-cut"},
                         {"gpuIds", OJson::array()},
                         {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
                         {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}}};
  worker.controller().send_text(
      OJson{{"type", "cmd:launch_recipe"}, {"requestId", "cut-1"}, {"payload", payload}, {"timestamp", 0}}.dump());
  // The health wait has begun once the engine's state was asked for.
  const auto inspected = [&] { return !docker.requests_for("/containers/" + id + "/json").empty(); };
  ASSERT_TRUE(testing::eventually(inspected, 60s)) << log();
  EXPECT_EQ(worker.stop(), 0) << log();
  EXPECT_TRUE(docker.requests_for("/containers/" + id).empty()) << "the ended worker removed nothing";

  docker.clear_requests();
  ASSERT_TRUE(worker.start(env)) << log();
  // Before it connects: its registration comes after.
  ASSERT_TRUE(worker.wait_for_frames("worker:register", 2, 60s)) << log();
  const auto removals = docker.requests_for("/containers/" + id);
  ASSERT_EQ(removals.size(), 1u) << log();
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_EQ(removals[0].query.at("force"), "true");
  (void)worker.stop();
}

// A worker killed (SIGKILL) while Docker answers its create never learns
// the container's id: the launch is noted by the container name it chose
// before it asked, and the next worker removes the container of that name,
// once it finds it carries the launch's labels, at its start, before its
// connection could adopt it.
TEST(LaunchRecipeE2e, AContainerCreatedWhileItsWorkerWasKilledIsRemovedByItsNameByTheNextWorker) {
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  docker.on("GET", "/images/*/json",
            testing::FakeReply::json(200, {{"Id", "sha256:" + std::string(64, '1')},
                                           {"RepoTags", {"tlvn-engine:v0.26.0"}},
                                           {"RepoDigests", OJson::array()}}));
  // Docker creates the container but its answer never reaches the worker.
  testing::FakeReply unanswered = testing::FakeReply::json(201, {{"Id", std::string(64, 'c')}, {"Warnings", OJson::array()}});
  unanswered.never = true;
  docker.on("POST", "/containers/create", unanswered);
  docker.on("DELETE", "/containers/*", testing::FakeReply::text(204, ""));

  testing::EnrolledWorker worker;
  (void)testing::give_worker_cached_model(worker);
  const auto log = [&] { return worker.log(); };
  const std::vector<std::string> env{"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string(),
                                     "BACKEND_DOCKER_NETWORK=host"};
  ASSERT_TRUE(worker.start(env)) << log();
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}};
  const OJson payload = {{"name", "recipe-held"},
                         {"gpuIds", OJson::array()},
                         {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
                         {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}}};
  worker.controller().send_text(
      OJson{{"type", "cmd:launch_recipe"}, {"requestId", "held-1"}, {"payload", payload}, {"timestamp", 0}}.dump());
  const auto creating = [&] { return !docker.requests_for("/containers/create").empty(); };
  ASSERT_TRUE(testing::eventually(creating, 60s)) << log();
  const std::string name = docker.requests_for("/containers/create").front().query.at("name");
  ASSERT_TRUE(name.starts_with("recipe-held-")) << name;
  worker.kill();
  EXPECT_TRUE(docker.requests_for("/containers/" + name).empty());

  // Docker carried the create out: its container has the name and the
  // labels the create asked for.
  testing::FakeContainer made;
  made.id = std::string(64, 'c');
  made.name = name;
  made.labels = OJson::parse(docker.requests_for("/containers/create").front().body)
                    .at("Labels")
                    .get<std::map<std::string, std::string>>();
  docker.set_containers({made});
  docker.clear_requests();
  ASSERT_TRUE(worker.start(env)) << log();
  ASSERT_TRUE(worker.wait_for_frames("worker:register", 2, 60s)) << log();
  EXPECT_TRUE(docker.requests_for("/containers/" + name).empty()) << "removed by the id Docker gives the name";
  const auto removals = docker.requests_for("/containers/" + made.id);
  ASSERT_EQ(removals.size(), 1u) << log();
  EXPECT_EQ(removals[0].method, "DELETE");
  EXPECT_EQ(removals[0].query.at("force"), "true");
  (void)worker.stop();
}

}  // namespace
}  // namespace tlvn
