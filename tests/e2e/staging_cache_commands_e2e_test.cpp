// The cache audit and deletion commands through the built worker and the fake
// controller: the workload census from a Docker daemon and from the process
// runtime guards every deletion, a failed census changes nothing, and the
// scan for other caches inside a node whose /home and /root/.cache are fresh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "enrolled_worker/cache_node.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Drives a started worker through its cache deletion and scan commands and checks three things:
// the one-line outcome of each command, what is left on disk, and the worker:models_event frames.
// Each test fills a hub under the worker's own directory first, then starts the worker with that
// folder as TLVN_CACHE_HOST_PATH. The parameterised test runs the same deletions with and without
// a Docker engine that names org/used. The other two break the container listing after startup,
// and plant caches inside the running node for the scan to find.
struct DeletionCensusCase {
  std::string name;
  bool docker;  // a Docker daemon whose engine names org/used, else the process runtime
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct; without it a failure would print the parameter as raw bytes.
void PrintTo(const DeletionCensusCase& c, std::ostream* os) { *os << c.name; }

// The leading :: is needed: inside tlvn, a plain testing:: means the project's own helpers.
class DeletionsE2e : public ::testing::TestWithParam<DeletionCensusCase> {};

TEST_P(DeletionsE2e, TheCensusGuardsDeletionsAndEachRemovalIsReportedAsRemoved) {
  const auto& c = GetParam();
  testing::TempDir scratch;
  // Declared after scratch, so it is destroyed first, while the folder holding its socket still
  // exists.
  std::optional<testing::FakeDockerServer> docker;
  std::vector<std::string> env;
  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  if (c.docker) {
    docker.emplace(scratch.path() / "docker.sock");
    testing::FakeContainer engine;
    engine.id = std::string(64, 'c');
    engine.name = "recipe-used";
    // The repository is named only in the argument after --model, and that alone has to count as a
    // use of it.
    engine.cmd = {"serve", "--model", "org/used"};
    docker->set_containers({engine});
    env.push_back("DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string());
  } else {
    // The socket path does not exist, so this case cannot lean on a Docker daemon of the host.
    env = {"TLVN_ENGINE_RUNTIME=process", "DOCKER_HOST=unix:///nonexistent/docker.sock"};
  }
  env.push_back("TLVN_CACHE_HOST_PATH=" + primary.string());
  testing::HubFixture hub(primary);
  for (const std::string id : {"org/used", "org/free"}) {
    // One MiB is about 0.001 GB, which is why the replies below expect freedGb to be 0.0.
    hub.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(1 << 20, 'w')}});
    hub.mark_owned(id);
  }
  // Verification markers, as a staging leaves them; org/gone's files are
  // already gone, its markers not.
  testing::write_text(fs::path(hub.repo_dir("org/free").string() + ".tlvn.manifest.ok"), "{}");
  hub.mark_owned("org/gone");
  testing::write_text(fs::path(hub.repo_dir("org/gone").string() + ".tlvn.manifest.ok"), "{}");
  // Left without mark_owned, so it is the one removed by path through cmd:delete_unowned_model.
  hub.add_repo("org/stray", testing::kRevisionA, {{"config.json", "{}"}});
  ASSERT_TRUE(worker.start(env)) << worker.log();

  EXPECT_EQ(testing::outcome(worker.command("cmd:delete_cached_model", OJson::object())),
            "bad payload: repoId is required");
  // Without the Docker engine nothing in this test names org/used, so there is no refusal to
  // check.
  if (c.docker) {
    EXPECT_EQ(testing::outcome(worker.command("cmd:delete_cached_model", {{"repoId", "org/used"}})),
              "cached_model_in_use: model is referenced by a running workload");
    EXPECT_TRUE(fs::exists(hub.repo_dir("org/used")));
  }
  EXPECT_EQ(testing::outcome(worker.command("cmd:delete_cached_model", {{"repoId", "org/free"}})),
            R"(ok: {"path":")" + hub.repo_dir("org/free").string() + R"(","freedGb":0.0})");
  // Matches by prefix, so it lists the repository directory and also the markers beside it, whose
  // names add a suffix such as .tlvn.manifest.ok.
  const auto entries_of = [&](const std::string& dir_name) {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(primary / "hub"))
      if (e.path().filename().string().starts_with(dir_name)) left.push_back(e.path().filename().string());
    return left;
  };
  EXPECT_EQ(entries_of("models--org--free"), std::vector<std::string>{}) << "no marker of a deleted repository stays";
  // Resolved before the deletion, because fs::canonical throws once the directory is gone.
  const std::string stray = fs::canonical(hub.repo_dir("org/stray")).string();
  EXPECT_EQ(
      testing::outcome(worker.command("cmd:delete_unowned_model", {{"path", hub.repo_dir("org/stray").string()}})),
      R"(ok: {"path":")" + stray + R"(","freedGb":0.0})");

  ASSERT_TRUE(worker.wait_for_frames("worker:models_event", 2, 30s)) << worker.log();
  std::vector<std::string> removed;
  for (const auto& e : worker.payloads("worker:models_event")) {
    EXPECT_EQ(e["reason"], "removed") << e.dump();
    for (const auto& r : e["removed"]) removed.push_back(r["hfRepo"]);
  }
  // Exactly the two successful deletions, in command order; the request without repoId and the
  // refused org/used must add nothing.
  EXPECT_EQ(removed, (std::vector<std::string>{"org/free", "org/stray"}));

  // Comes after the event check, so this deletion cannot disturb the two removals expected there.
  EXPECT_EQ(testing::outcome(worker.command("cmd:delete_cached_model", {{"repoId", "org/gone"}})),
            R"(ok: {"path":")" + hub.repo_dir("org/gone").string() + R"(","freedGb":0.0})");
  EXPECT_EQ(entries_of("models--org--gone"), std::vector<std::string>{});
}

// The generated names become part of the test names, where GoogleTest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Runtimes, DeletionsE2e,
                         ::testing::Values(DeletionCensusCase{"DockerEngine", true}, DeletionCensusCase{"ProcessRuntime", false}),
                         [](const auto& info) { return info.param.name; });

TEST(DeletionsE2e, AFailedCensusDeletesNothing) {
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  testing::HubFixture hub(primary);
  hub.add_repo("org/free", testing::kRevisionA, {{"Model-00001-of-00002.gguf", "a"}});
  hub.mark_owned("org/free");
  ASSERT_TRUE(worker.start({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string(),
                            "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();
  // Set only after the worker is up, so startup does not meet the error and the deletion commands
  // do.
  docker.on("GET", "/containers/json", testing::FakeReply::error(500, "engine is wedged"));
  for (const auto& [kind, payload] : std::vector<std::pair<std::string, OJson>>{
           {"cmd:delete_cached_model", {{"repoId", "org/free"}}},
           {"cmd:delete_cached_model_files", {{"repoId", "org/free"}, {"groupKey", "model-00001-of-00002.gguf"}}},
           {"cmd:delete_unowned_model", {{"path", hub.repo_dir("org/free").string()}}}}) {
    const std::string text = testing::outcome(worker.command(kind, payload));
    EXPECT_TRUE(text.starts_with("workload census unavailable, nothing deleted: cannot list running containers: "))
        << kind << ": " << text;
    EXPECT_NE(text.find("engine is wedged"), std::string::npos) << text;
  }
  // Looks for the file itself, since deleting a file group could leave the repository directory
  // standing.
  EXPECT_TRUE(fs::exists(hub.repo_dir("org/free") / "snapshots" / std::string(testing::kRevisionA) /
                         "Model-00001-of-00002.gguf"));
  EXPECT_TRUE(worker.payloads("worker:models_event").empty());
}

TEST(ModelCacheScanE2e, FindsHomeCachesSkipsTheNodesOwnAndStopsAt32) {
  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  const fs::path hub_only = worker.dir() / "hubonly";
  testing::HubFixture(primary).add_repo("org/own", testing::kRevisionA, {{"config.json", "{}"}});
  testing::HubFixture(hub_only).add_repo("org/h", testing::kRevisionA, {{"config.json", "{}"}});
  // HF_HOME reaches the primary cache through this link, so the scan leaves it out only if it
  // compares resolved paths.
  fs::create_symlink(primary, worker.dir() / "primary-link");
  ASSERT_TRUE(worker.start({"TLVN_CACHE_HOST_PATH=" + primary.string(),
                            "HF_HOME=" + (worker.dir() / "primary-link").string(),
                            "HF_HUB_CACHE=" + (hub_only / "hub").string()}))
      << worker.log();
  // Empty mounts hide whatever the machine keeps there, which makes the exact count of caches
  // below dependable.
  for (const char* where : {"/home", "/root/.cache"}) {
    const auto mounted = worker.node().run({"mount", "-t", "tmpfs", "-o", "size=64m", "tlvn-test", where});
    ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  }
  const auto in_node = [&](const std::string& path) { return worker.node().host_path(path); };
  testing::HubFixture(in_node("/home/u/.cache/huggingface")).add_repo("org/m", testing::kRevisionA, {{"a", "b"}});
  testing::write_text(in_node("/home/u/target"), "keep");
  // The link target is written as the node sees it, because the worker resolves it there. A write
  // probe that followed the link would overwrite "keep".
  fs::create_symlink("/home/u/target", in_node("/home/u/.cache/huggingface/.tlvn-write-probe"));

  auto scan = testing::outcome(worker.command("cmd:scan_model_caches", OJson::object()));
  ASSERT_TRUE(scan.starts_with("ok: ")) << scan;
  auto caches = OJson::parse(scan.substr(4))["caches"];
  ASSERT_EQ(caches.size(), 2u) << caches.dump();
  EXPECT_EQ(caches[0].dump(),
            R"({"path":"/home/u/.cache/huggingface","repoCount":1,"totalGb":0.0,"writable":true,"ownerUid":0})");
  EXPECT_EQ(caches[1]["path"], fs::canonical(hub_only).string()) << "a hub reported as its parent";
  EXPECT_EQ(testing::read_text(in_node("/home/u/target")), "keep");
  EXPECT_TRUE(fs::is_symlink(in_node("/home/u/.cache/huggingface/.tlvn-write-probe")));

  // Adds v10 to v49; with u and hubonly that makes 42 caches to find, well past the 32 reported.
  for (int i = 0; i < 40; ++i)
    testing::HubFixture(in_node("/home/v" + std::to_string(10 + i) + "/.cache/huggingface"))
        .add_repo("org/m", testing::kRevisionA, {{"a", "b"}});
  scan = testing::outcome(worker.command("cmd:scan_model_caches", OJson::object()));
  ASSERT_TRUE(scan.starts_with("ok: ")) << scan;
  EXPECT_EQ(OJson::parse(scan.substr(4))["caches"].size(), 32u);
}

}  // namespace
}  // namespace tlvn
