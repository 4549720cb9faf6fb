// Model staging where stagings meet: launches that stage the model a stage
// operation is fetching, a revision staged again after another one, and a
// new revision whose content fails beside one that an engine may be serving.
// The built worker, the fake controller, loopback peers and upstream.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "file_server/file_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "util/digest.hpp"
#include "staging_e2e_support.hpp"

namespace tlvn::staging_faults_e2e {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kRepo = "org/model";
constexpr std::string_view kWeights = "weights/model.safetensors";

using staging_e2e::outcome;
using staging_e2e::peer_path;

// A model revision: its files, its weights manifest (whose root is the
// revision), and a plan that takes the weights from a peer and the rest
// from upstream.
struct Revision {
  std::vector<std::pair<std::string, std::string>> files;

  explicit Revision(char fill, std::size_t size = 40000)
      : files{{"config.json", R"({"arch":"x"})"}, {std::string(kWeights), std::string(size, fill)}} {}

  [[nodiscard]] OJson manifest() const {
    OJson list = OJson::array();
    std::uint64_t total = 0;
    auto sorted = files;
    std::sort(sorted.begin(), sorted.end());
    std::string lines;
    for (const auto& [path, content] : sorted) {
      const std::string digest = util::sha256_hex(content);
      list.push_back({{"path", path}, {"sha256", digest}, {"size", content.size()}});
      lines += path + "\n" + digest + "\n" + std::to_string(content.size()) + "\n";
      total += content.size();
    }
    return {{"version", 1}, {"files", list}, {"total_size", total}, {"root_sha256", util::sha256_hex(lines)}};
  }
  [[nodiscard]] std::string revision() const { return manifest()["root_sha256"]; }
  [[nodiscard]] OJson model() const {
    return {{"hfRepo", kRepo}, {"source", "hf"}, {"downloadable", true}, {"manifest", manifest()}};
  }
  void serve(testing::FileServer& peer, testing::FileServer& upstream) const {
    for (const auto& [path, content] : files) {
      peer.put(peer_path(path), content);
      upstream.put("/up/" + path, content);
    }
  }
  [[nodiscard]] OJson plan(const testing::FileServer& peer, const testing::FileServer& upstream) const {
    OJson list = OJson::array();
    for (const auto& [path, content] : files) {
      const OJson source = path == kWeights ? OJson{{"kind", "peer"},
                                                    {"baseUrl", peer.base_url() + "/files"},
                                                    {"grant", "grant-1"},
                                                    {"source", "node-2"}}
                                            : OJson{{"kind", "upstream"}, {"url", upstream.base_url() + "/up/" + path}};
      list.push_back({{"relPath", path},
                      {"sizeBytes", content.size()},
                      {"integrity", {{"algorithm", "sha256"}, {"digest", util::sha256_hex(content)}}},
                      {"sources", OJson::array({source})}});
    }
    return {{"files", list}};
  }
};

// A worker whose primary cache lies in the test's folder.
using Node = testing::CacheNode;

OJson stage_payload(const OJson& model, const OJson& plan, const std::string& operation_id) {
  return {{"model", model}, {"targetStorage", "primary"}, {"operationId", operation_id}, {"sourcePlan", plan}};
}

std::size_t requests_for(const testing::FileServer& server, const std::string& target) {
  const auto seen = server.requests();
  return static_cast<std::size_t>(
      std::count_if(seen.begin(), seen.end(), [&](const testing::SeenRequest& r) { return r.target == target; }));
}

// Two launches of a model that is not yet on the node and a stage operation
// of it, while the first fetch is held: the others wait for it, nothing is
// fetched twice, a purge cannot take the launch's partial files, and every
// reply is right. The process runtime has no engine command here, so a
// launch whose model was staged fails on the runtime's own text.
TEST(StagingFaultsE2e, LaunchesAndAStageOperationOfOneNewModelFetchItOnce) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision model('w', 400000);
  model.serve(peer, upstream);
  const std::string weights_target = peer_path(std::string(kWeights));
  peer.script_range(weights_target, {.unranged = true, .times = 1, .hold_after = 1000});
  peer.script_range(weights_target, {.times = 1, .hold_after = 1000});
  Node node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"});

  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}};
  const OJson launch = {
      {"name", "recipe-race"},
      {"gpuIds", OJson::array()},
      {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
      {"model", model.model()},
      {"sourcePlan", model.plan(peer, upstream)}};
  const auto first = node.send("cmd:launch_recipe", launch);
  ASSERT_TRUE(testing::eventually([&] { return peer.held() == 1; }, 60s)) << node.log();

  // The launch holds its target: a purge of it is refused.
  EXPECT_EQ(outcome(node.command("cmd:cancel_stage_resources", {{"operationId", "zz"},
                                                                {"targetStorage", "primary"},
                                                                {"purge", true},
                                                                {"repoId", std::string(kRepo)}})),
            R"(ok: {"acknowledged":true,"stopped":true,"found":false,"cleanup":"blocked"})");

  const auto second = node.send("cmd:launch_recipe", launch);
  const auto staged =
      node.send("cmd:stage_resources", stage_payload(model.model(), model.plan(peer, upstream), "op-1"));
  // Time for a staging that did not wait to reach the peer.
  std::this_thread::sleep_for(1500ms);
  peer.release();

  const std::string runtime_text = "TLVN_PROCESS_ENGINE_COMMAND is required for process runtime";
  EXPECT_EQ(node.reply(first), runtime_text) << node.log();
  EXPECT_EQ(node.reply(second), runtime_text) << node.log();
  EXPECT_EQ(node.reply(staged), R"(ok: {"staged":true})") << node.log();
  EXPECT_EQ(requests_for(peer, weights_target), 1u);
  EXPECT_EQ(requests_for(upstream, "/up/config.json"), 1u);
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), model.revision());
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "snapshots" / model.revision() / kWeights), model.files[1].second);
  EXPECT_FALSE(fs::exists(node.primary() / "hub" / ".staging-tmp" / "models--org--model" / model.revision()));
}

// R1, R2, then R1 again: the last is already on disk, so nothing is fetched,
// and it is what refs/main names once the reply says staged. Links planted
// at the ownership marker's name and at the verification marker's temporary
// name before the first staging never carry a write to their targets.
TEST(StagingFaultsE2e, ARevisionStagedAgainAfterAnotherIsTheOneRefsName) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision r1('a');
  const Revision r2('b');
  testing::TempDir outside;
  const auto victim = outside.path() / "victim";
  testing::write_text(victim, "precious");
  Node node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"}, [&](Node& n) {
    fs::create_symlink(victim, n.repo(kRepo).string() + ".tlvn.lock");
    fs::create_symlink(victim, n.repo(kRepo).string() + ".tlvn.manifest.ok.tmp");
  });

  r1.serve(peer, upstream);
  ASSERT_EQ(node.stage(stage_payload(r1.model(), r1.plan(peer, upstream), "op-1")), R"(ok: {"staged":true})")
      << node.log();
  EXPECT_EQ(testing::read_text(victim), "precious");
  const fs::path lock = node.repo(kRepo).string() + ".tlvn.lock";
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  EXPECT_EQ(OJson::parse(testing::read_text(lock))["repo"], kRepo);
  r2.serve(peer, upstream);
  ASSERT_EQ(node.stage(stage_payload(r2.model(), r2.plan(peer, upstream), "op-2")), R"(ok: {"staged":true})")
      << node.log();
  ASSERT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), r2.revision());
  const auto served = peer.requests().size() + upstream.requests().size();

  ASSERT_EQ(node.stage(stage_payload(r1.model(), r1.plan(peer, upstream), "op-3")), R"(ok: {"staged":true})")
      << node.log();
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), r1.revision());
  EXPECT_EQ(peer.requests().size() + upstream.requests().size(), served) << "R1 was fetched again";
  for (const auto* r : {&r1, &r2}) {
    EXPECT_EQ(testing::read_text(node.repo(kRepo) / "snapshots" / r->revision() / kWeights), r->files[1].second);
  }
}

// The ownership marker is on disk before the repository directory is: a
// staging stopped mid-way (here cancelled while the weights are held; a
// crash mid-publication leaves the same, a part-filled snapshot without
// refs) leaves a repository the node owns, and the next staging finishes it.
TEST(StagingFaultsE2e, AStagingStoppedMidWayLeavesAnOwnedRepositoryTheNextOneFinishes) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision model('w', 400000);
  model.serve(peer, upstream);
  const std::string weights_target = peer_path(std::string(kWeights));
  peer.script_range(weights_target, {.unranged = true, .times = 1, .hold_after = 1000});
  peer.script_range(weights_target, {.times = 1, .hold_after = 1000});
  Node node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"});
  const fs::path marker = node.repo(kRepo).string() + ".tlvn.lock";

  const auto first = node.send("cmd:stage_resources", stage_payload(model.model(), model.plan(peer, upstream), "op-1"));
  ASSERT_TRUE(testing::eventually([&] { return peer.held() == 1; }, 60s)) << node.log();
  EXPECT_TRUE(fs::exists(marker)) << "claimed before anything is fetched";
  EXPECT_EQ(outcome(node.command("cmd:cancel_stage_resources", {{"operationId", "op-1"}, {"targetStorage", "primary"}})),
            R"(ok: {"acknowledged":true,"stopped":true,"found":true,"cleanup":"not_requested"})");
  EXPECT_EQ(node.reply(first), "Model transfer cancelled by the operator");
  peer.release();

  // What a crash in the middle of the publication leaves behind.
  testing::write_text(node.repo(kRepo) / "snapshots" / model.revision() / "config.json", model.files[0].second);
  ASSERT_TRUE(fs::exists(marker));
  EXPECT_EQ(node.stage(stage_payload(model.model(), model.plan(peer, upstream), "op-2")), R"(ok: {"staged":true})")
      << node.log();
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), model.revision());
  EXPECT_EQ(OJson::parse(testing::read_text(marker))["source"], "peer");
}

// A transfer paced at 100 bytes a second (minutes for each chunk it reads)
// finishes soon after its limit is lifted: the chunks already waiting for
// their slots are woken. Asleep in their old slots, the reply would not come
// within its wait.
TEST(StagingFaultsE2e, ALimitLiftedMidTransferLetsItFinish) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision model('w', 400000);
  model.serve(peer, upstream);
  Node node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"});

  OJson paced = stage_payload(model.model(), model.plan(peer, upstream), "op-1");
  paced["maxBytesPerSecond"] = 100;
  const auto staged = node.send("cmd:stage_resources", paced);
  ASSERT_TRUE(testing::eventually([&] { return !peer.requests().empty(); }, 60s)) << node.log();
  EXPECT_EQ(outcome(node.command("cmd:update_stage_limits",
                                 {{"operationId", "op-1"}, {"maxBytesPerSecond", nullptr}, {"maxConnections", 8}})),
            R"(ok: {"operationId":"op-1","maxBytesPerSecond":null,"maxConnections":8,"updated":true})");
  EXPECT_EQ(node.reply(staged), R"(ok: {"staged":true})") << node.log();
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "snapshots" / model.revision() / kWeights), model.files[1].second);
}

struct ContentFailureCase {
  std::string name;
  bool engine_names_repo;  // a running engine container names the repository
};

void PrintTo(const ContentFailureCase& c, std::ostream* os) { *os << c.name; }

class NewRevisionFailingOnItsContent : public ::testing::TestWithParam<ContentFailureCase> {};

// R1 is on the node and owned; R2 is fetched whole (the plan's digests are
// right) but differs from its manifest. R1 stays and refs/main names it
// again; R2's files go only when no workload names the repository.
TEST_P(NewRevisionFailingOnItsContent, LeavesTheServedRevisionInPlace) {
  const auto& c = GetParam();
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  if (c.engine_names_repo) {
    testing::FakeContainer engine;
    engine.id = std::string(64, 'c');
    engine.name = "recipe-served";
    engine.cmd = {"serve", "--model", std::string(kRepo)};
    engine.env = {"HF_HOME=/models"};
    docker.set_containers({engine});
  }
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision served('s');
  const Revision claimed('c');  // what the manifest says R2 holds
  served.serve(peer, upstream);
  const std::vector<testing::HubFile> r1_files = {{"config.json", "{}"}, {"w.bin", "revision one"}};
  Node node({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string()}, [&](Node& n) {
    testing::HubFixture hub(n.primary());
    hub.add_repo(kRepo, testing::kRevisionA, r1_files);
    hub.mark_owned(kRepo);
  });

  const std::string got = node.stage(stage_payload(claimed.model(), served.plan(peer, upstream), "op-1"));
  EXPECT_TRUE(got.starts_with("Model \"org/model\" failed manifest verification after staging: ")) << got;
  EXPECT_EQ(testing::read_text(node.repo(kRepo) / "refs" / "main"), testing::kRevisionA) << node.log();
  for (const auto& f : r1_files)
    EXPECT_EQ(testing::read_text(node.repo(kRepo) / "snapshots" / testing::kRevisionA / f.path), f.content) << f.path;
  EXPECT_EQ(fs::exists(node.repo(kRepo) / "snapshots" / claimed.revision()), c.engine_names_repo) << node.log();
  EXPECT_TRUE(fs::exists(node.repo(kRepo).string() + ".tlvn.lock")) << "the node held the repository before";
}

// A first staging of a model whose content differs from its manifest leaves
// nothing of the model, its claim included: a marker left behind would make
// the node claim a model it does not hold.
TEST(StagingFaultsE2e, AFirstStagingThatFailsItsManifestLeavesNoClaim) {
  testing::FileServer peer;
  testing::FileServer upstream;
  peer.require_bearer("grant-1");
  const Revision served('s');
  const Revision claimed('c');
  served.serve(peer, upstream);
  Node node({"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"});

  const std::string got = node.stage(stage_payload(claimed.model(), served.plan(peer, upstream), "op-1"));
  EXPECT_TRUE(got.starts_with("Model \"org/model\" failed manifest verification after staging: ")) << got;
  EXPECT_FALSE(fs::exists(node.repo(kRepo))) << node.log();
  EXPECT_FALSE(fs::exists(node.repo(kRepo).string() + ".tlvn.lock")) << node.log();
}

INSTANTIATE_TEST_SUITE_P(Census, NewRevisionFailingOnItsContent,
                         ::testing::Values(ContentFailureCase{"NoWorkloadNamesTheRepository", false},
                                           ContentFailureCase{"AnEngineNamesTheRepository", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::staging_faults_e2e
