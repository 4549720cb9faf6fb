// A model that only the NFS shared origin holds, staged through the built
// worker and the fake controller: the worker runs inside the test's own
// network namespace, beside a real NFS server (ganesha) exporting the origin;
// two launches of one such model race against the scripted NFS server, which
// can hold the first one's read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "../nfs/nfs_fixture.hpp"
#include "nfs_fault_server/nfs_fault_server.hpp"
#include "nfs_server/nfs_server.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using NfsStageJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The NFS tests' own server fixture: one ganesha per test process.
class NfsOriginStageE2e : public testing::NfsServerTest {
 protected:
  void held_revision_stays(bool nfs);
};

TEST_F(NfsOriginStageE2e, AModelOnlyTheNfsOriginHoldsIsCopiedWholeAndMarkedAsACopy) {
  const std::vector<testing::HubFile> files = {
      {"config.json", R"({"s":1})"}, {"w.gguf", std::string(50'000, 's')}, {"sub/extra.bin", "nested"}};
  const fs::path published =
      testing::HubFixture(server().export_dir()).add_repo("org/shared", testing::kRevisionB, files);

  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  fs::create_directories(primary / "hub");
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      R"({"image":"i","dataRoot":"/data","sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                          server().export_dir().string() + R"("}})");
  ASSERT_TRUE(worker.start({"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const NfsStageJson model = {{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}};
  const NfsStageJson reply = worker.command(
      "cmd:stage_resources", {{"model", model}, {"targetStorage", "primary"}, {"operationId", "op-nfs"}}, 120s);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker.log();
  EXPECT_EQ(reply["data"], (NfsStageJson{{"staged", true}}));

  const fs::path repo = primary / "hub" / "models--org--shared";
  std::string differences;
  if (FILE* pipe = ::popen(
          ("diff -r --no-dereference '" + published.string() + "' '" + repo.string() + "' 2>&1").c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) differences.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << differences;
  }
  const auto marker = NfsStageJson::parse(testing::read_text(fs::path(repo.string() + ".tlvn.lock")));
  EXPECT_EQ(marker["source"], "copy");
  EXPECT_FALSE(fs::exists(fs::path(repo.string() + ".staging-tmp")));

  // The copy is one unit of work of the activity, completed from the shared cache.
  std::uint64_t total = 0;
  for (const auto& f : files) total += f.content.size();
  const auto activity = worker.payloads("worker:activity");
  const auto completed = std::find_if(activity.rbegin(), activity.rend(), [](const NfsStageJson& a) {
    return a["activity"].is_object() && a["activity"].contains("sources") && !a["activity"]["sources"].empty();
  });
  ASSERT_NE(completed, activity.rend()) << NfsStageJson(activity).dump();
  EXPECT_EQ((*completed)["activity"]["sources"],
            NfsStageJson::array({{{"source", "shared"}, {"files", 1}, {"bytes", total}}}));
  EXPECT_EQ((*completed)["activity"]["transferredBytes"], total);
  EXPECT_EQ(activity.back()["activity"], nullptr);
}

// The node holds revision A of a model, marked its own, and a stand-in engine
// container serves it (the workload census names it). A stage of revision B
// from an origin that holds B adds B beside A (A's files stay as they were);
// a stage of B from an origin whose repository holds only C fails at once
// and leaves the node's repository as it was.
TEST_F(NfsOriginStageE2e, AHeldRevisionStaysWhenAnotherIsStagedFromTheOrigin) {
  for (const bool nfs : {true, false}) {
    SCOPED_TRACE(nfs ? "NFS origin" : "mounted origin");
    held_revision_stays(nfs);
  }
}

void NfsOriginStageE2e::held_revision_stays(bool nfs) {
  const std::string revision_c = "fedcba9876543210fedcba9876543210fedcba98";
  testing::TempDir mounted;
  const fs::path origin_root = nfs ? case_dir("held-beside") : mounted.path();
  testing::HubFixture origin(origin_root);
  origin.add_repo("org/beside", testing::kRevisionB, {{"config.json", R"({"b":1})"}, {"w.bin", "weights b"}});
  origin.add_repo("org/other", revision_c, {{"w.bin", "weights c"}});

  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  testing::HubFixture node(primary);
  for (const std::string repo_id : {"org/beside", "org/other"}) {
    node.add_repo(repo_id, testing::kRevisionA, {{"config.json", R"({"a":1})"}, {"w.bin", "weights a"}});
    node.mark_owned(repo_id, "copy");
  }
  const auto listing = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string rel = fs::relative(entry.path(), dir).string();
      out[rel] = entry.is_symlink()        ? "link " + fs::read_symlink(entry.path()).string()
                 : entry.is_regular_file() ? "file " + testing::read_text(entry.path())
                                           : "dir";
    }
    return out;
  };
  const auto held = listing(node.repo_dir("org/beside"));
  const auto other_before = listing(node.repo_dir("org/other"));
  const NfsStageJson shared = nfs ? NfsStageJson{{"kind", "nfs"},
                                                  {"host", "127.0.0.1"},
                                                  {"export", server().export_dir().string()},
                                                  {"subpath", "held-beside"}}
                                   : NfsStageJson{{"kind", "path"}, {"hostPath", origin_root.string()}};
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      NfsStageJson{{"image", "i"}, {"dataRoot", "/data"}, {"sharedOrigin", shared}}.dump());
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  testing::FakeContainer engine;
  engine.id = std::string(64, 'e');
  engine.name = "recipe-served";
  engine.cmd = {"serve", "--model", "org/beside", "--model", "org/other"};
  engine.env = {"HF_HOME=/models"};
  docker.set_containers({engine});
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string(),
                            "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const auto stage = [&](const std::string& repo_id) {
    const NfsStageJson model = {{"hfRepo", repo_id},
                                {"source", "hf"},
                                {"downloadable", false},
                                {"revision", std::string(testing::kRevisionB)}};
    return worker.command("cmd:stage_resources",
                          {{"model", model}, {"targetStorage", "primary"}, {"operationId", "op-" + repo_id}}, 120s);
  };
  const NfsStageJson staged = stage("org/beside");
  ASSERT_TRUE(staged.value("success", false)) << staged.dump() << worker.log();
  const fs::path repo = node.repo_dir("org/beside");
  EXPECT_EQ(testing::read_text(repo / "refs" / "main"), testing::kRevisionB);
  const auto after = listing(repo);
  for (const auto& [rel, what] : held) {
    if (rel == "refs/main") continue;
    ASSERT_TRUE(after.contains(rel)) << rel;
    EXPECT_EQ(after.at(rel), what) << rel;
  }
  EXPECT_EQ(testing::read_text(repo / "snapshots" / std::string(testing::kRevisionB) / "w.bin"), "weights b");

  const NfsStageJson refused = stage("org/other");
  ASSERT_FALSE(refused.value("success", true)) << refused.dump();
  EXPECT_NE(refused.dump().find("holds revision " + revision_c + ", not the requested " +
                                std::string(testing::kRevisionB)),
            std::string::npos)
      << refused.dump();
  EXPECT_EQ(listing(node.repo_dir("org/other")), other_before);
}

// Two launches of a model that only the origin holds, the first one's read
// of the weights held until the second launch is under way: the second waits
// for the first one's fetch and reuses it, so the origin's weights are read
// once and one repository is published, equal to the origin's.
TEST(NfsOriginLaunchE2e, TwoLaunchesOfOneModelFetchItOnceAndPublishOneRepositoryEqualToTheOrigin) {
  using Fault = testing::NfsFaultServer;
  auto started = Fault::start();
  ASSERT_TRUE(started) << started.error();
  Fault& server = **started;
  const std::string revision(testing::kRevisionB);
  std::string weights(300'000, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>('a' + (i * 7919) % 26);
  const std::string config = R"({"s":1})";
  const auto repo = server.add(server.add(server.root(), "hub", Fault::kDir), "models--org--shared", Fault::kDir);
  server.add(server.add(repo, "refs", Fault::kDir), "main", Fault::kFile, revision);
  const auto blobs = server.add(repo, "blobs", Fault::kDir);
  const auto weights_blob = server.add(blobs, "b-weights", Fault::kFile, weights);
  server.add(blobs, "b-config", Fault::kFile, config);
  const auto snapshot = server.add(server.add(repo, "snapshots", Fault::kDir), revision, Fault::kDir);
  server.add(snapshot, "w.gguf", Fault::kLink, "../../blobs/b-weights");
  server.add(snapshot, "config.json", Fault::kLink, "../../blobs/b-config");
  const std::string weights_handle = server.handle_of(weights_blob);
  bool held_one = false;  // the script runs under the server's lock
  server.set_script([&](const Fault::Call& call, std::size_t) {
    if (call.procedure != "READ" || call.handle != weights_handle || held_one) return Fault::Reply{};
    held_one = true;
    return Fault::Reply::hold();
  });

  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  fs::create_directories(primary / "hub");
  const NfsOrigin origin = server.origin();
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      NfsStageJson{{"image", "i"},
                                   {"dataRoot", "/data"},
                                   {"sharedOrigin",
                                    {{"kind", "nfs"},
                                     {"host", origin.host},
                                     {"export", origin.export_path},
                                     {"nfsPort", *origin.nfs_port},
                                     {"mountPort", *origin.mount_port}}}}
                          .dump());
  ASSERT_TRUE(worker.start({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock",
                            "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const NfsStageJson launch = {
      {"name", "recipe-race"},
      {"gpuIds", NfsStageJson::array()},
      {"engine",
       {{"name", "vllm"},
        {"dockerImage", "tlvn-engine:v0.26.0"},
        {"argsMap", NfsStageJson{{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}}.dump()}}},
      {"model", {{"hfRepo", "org/shared"}, {"source", "hf"}, {"downloadable", false}}}};
  int sent = 0;
  const auto send = [&] {
    const std::string id = "launch-" + std::to_string(++sent);
    worker.controller().send_json({{"type", "cmd:launch_recipe"}, {"requestId", id}, {"payload", launch}, {"timestamp", 0}});
    return id;
  };
  const auto first = send();
  ASSERT_TRUE(testing::eventually([&] { return server.held() == 1; }, 60s)) << worker.log();
  const auto second = send();
  // Time for a launch that did not wait to reach the origin.
  std::this_thread::sleep_for(1500ms);
  server.release();

  // The process runtime has no engine command here: a launch whose model was
  // staged fails on the runtime's own text.
  for (const auto& id : {first, second}) {
    const auto reply = worker.response_to(id, 120s);
    EXPECT_EQ(reply.value("error", ""), "TLVN_PROCESS_ENGINE_COMMAND is required for process runtime")
        << reply.dump() << worker.log();
  }
  std::uint64_t weights_read = 0;
  for (const auto& call : server.calls_of("READ"))
    if (call.handle == weights_handle) weights_read += call.count;
  EXPECT_EQ(weights_read, weights.size()) << "the origin's weights were fetched more than once";

  const fs::path local = primary / "hub" / "models--org--shared";
  EXPECT_EQ(testing::read_text(local / "refs" / "main"), revision);
  EXPECT_EQ(testing::read_text(local / "blobs" / "b-weights"), weights);
  EXPECT_EQ(testing::read_text(local / "blobs" / "b-config"), config);
  EXPECT_EQ(fs::read_symlink(local / "snapshots" / revision / "w.gguf"), "../../blobs/b-weights");
  EXPECT_EQ(testing::read_text(local / "snapshots" / revision / "w.gguf"), weights);
  EXPECT_EQ(testing::read_text(local / "snapshots" / revision / "config.json"), config);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(primary / "hub")) beside.push_back(entry.path().filename());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"models--org--shared", "models--org--shared.tlvn.lock"}));
}

}  // namespace
}  // namespace tlvn
