// A copy of a model in a shared hub (01777) that the node does not own alone:
// another user's, or one any user may write. The node takes it for a source
// only: it stages a copy of its own from it, vouches for nothing of the
// other's, and launches from its own copy; the other user's rewrite of the
// weights in place, with the modification time put back, changes nothing the
// node stages, verifies or launches. The built worker, the fake controller,
// and a fake Docker Engine API that records what the node asks it to create.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "enrolled_worker/cache_node.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "staging_e2e_support.hpp"
#include "util/digest.hpp"

namespace tlvn::foreign_copy_e2e {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kRepo = "org/model";
const std::string kWeights = "weights/model.safetensors";

using staging_e2e::outcome;

// A model revision with its weights manifest (whose root is the revision).
struct Model {
  std::vector<std::pair<std::string, std::string>> files = {{"config.json", R"({"arch":"x"})"},
                                                            {kWeights, std::string(40000, 'w')}};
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
};

// Every entry below `dir`, and `dir` itself, links not followed.
std::vector<fs::path> entries_of(const fs::path& dir) {
  std::vector<fs::path> out{dir};
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// Rewrites the file at `path` in place (the same inode, the same size) and
// puts its access and modification times back, as its owner may.
void rewrite_in_place(const fs::path& path, const std::string& bytes) {
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0) << path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// How the copy in the hub is not the node's alone.
struct ForeignCase {
  const char* name;
  uid_t owner;  // of the repository, its folders and files
  mode_t file_mode;
  mode_t folder_mode;
};

class AnotherUsersCopy : public ::testing::TestWithParam<ForeignCase> {};

TEST_P(AnotherUsersCopy, IsCopiedAndOnlyTheNodesOwnCopyIsVerifiedAndLaunched) {
  const ForeignCase c = GetParam();
  const Model model;
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  docker.on("GET", "/images/*/json",
            testing::FakeReply::json(200, {{"Id", "sha256:" + std::string(64, '1')},
                                           {"RepoTags", {"tlvn-engine:v0.26.0"}},
                                           {"RepoDigests", OJson::array()}}));
  // What the node asks for is recorded; no engine ever starts here.
  docker.on("POST", "/containers/create", testing::FakeReply::error(500, "no engines in this test"));

  testing::CacheNode node({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string()},
                          [&](testing::CacheNode& n) {
                            std::vector<testing::HubFile> files;
                            for (const auto& [path, content] : model.files) files.push_back({path, content});
                            testing::HubFixture(n.primary()).add_repo(kRepo, model.revision(), files);
                            for (const auto& p : entries_of(n.repo(kRepo))) {
                              ASSERT_EQ(::lchown(p.c_str(), c.owner, c.owner), 0) << p;
                              if (fs::is_symlink(p)) continue;
                              ASSERT_EQ(::chmod(p.c_str(), fs::is_directory(p) ? c.folder_mode : c.file_mode), 0);
                            }
                            // A hub every user writes, each only their own entries.
                            ASSERT_EQ(::chmod((n.primary() / "hub").c_str(), 01777), 0);
                          });
  const fs::path theirs = node.repo(kRepo);
  const fs::path their_marker = theirs.string() + ".tlvn.manifest.ok";
  const fs::path own_root = node.primary() / "hub" / ".tlvn-own-copies";
  const fs::path own = own_root / "hub" / "models--org--model";
  const fs::path own_snapshot = own / "snapshots" / model.revision();
  const OJson payload = {{"model", model.model()}, {"targetStorage", "primary"}, {"operationId", "op-1"}};

  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  // Nothing of the other's is vouched for; the node's own copy is, and it
  // is the node's alone: its folders and files root's, writable by nobody else.
  EXPECT_FALSE(fs::exists(their_marker));
  ASSERT_TRUE(fs::exists(own_snapshot)) << node.log();
  EXPECT_TRUE(fs::exists(own.string() + ".tlvn.manifest.ok"));
  for (const auto& p : entries_of(own)) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_uid, 0u) << p;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p;
  }
  for (const auto& [path, content] : model.files) EXPECT_EQ(testing::read_text(own_snapshot / path), content) << path;
  // Copied, never linked: no inode of theirs is in the node's copy.
  struct stat their_weights {};
  struct stat own_weights {};
  ASSERT_EQ(::stat((theirs / "snapshots" / model.revision() / kWeights).c_str(), &their_weights), 0);
  ASSERT_EQ(::stat((own_snapshot / kWeights).c_str(), &own_weights), 0);
  EXPECT_NE(their_weights.st_ino, own_weights.st_ino);

  // Their weights rewritten in place, the modification time put back.
  rewrite_in_place(theirs / "snapshots" / model.revision() / kWeights, std::string(40000, 'X'));
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  EXPECT_FALSE(fs::exists(their_marker));
  EXPECT_EQ(testing::read_text(own_snapshot / kWeights), std::string(40000, 'w'));

  // A launch hands the engine the node's own copy: its root is what the
  // engine's container mounts.
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}};
  const OJson launch = {
      {"name", "recipe-own"},
      {"gpuIds", OJson::array()},
      {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
      {"model", model.model()}};
  EXPECT_NE(outcome(node.command("cmd:launch_recipe", launch)).substr(0, 3), "ok:");
  const auto creates = docker.requests_for("/containers/create");
  ASSERT_EQ(creates.size(), 1u) << node.log();
  const auto binds = nlohmann::json::parse(creates[0].body)["HostConfig"]["Binds"];
  ASSERT_EQ(binds.size(), 1u) << binds.dump();
  const std::string bind = binds[0];
  EXPECT_EQ(fs::canonical(bind.substr(0, bind.rfind(':'))), fs::canonical(own_root)) << bind;
  EXPECT_EQ(testing::read_text(own_snapshot / kWeights), std::string(40000, 'w'));
  EXPECT_FALSE(fs::exists(their_marker));
}

INSTANTIATE_TEST_SUITE_P(ForeignCopies, AnotherUsersCopy,
                         ::testing::Values(ForeignCase{"AnotherUsers", 2000, 0644, 0755},
                                           ForeignCase{"WritableByOthers", 0, 0666, 0777}),
                         [](const auto& info) { return std::string(info.param.name); });

// Engines load the revision refs/main names: a copy of the node's whose refs
// another user owns (and so may point elsewhere) is no copy of the node's own.
TEST(OwnCopiesRoot, ACopyWhoseRefsAreAUsersIsCopied) {
  const Model model;
  testing::CacheNode node({}, [&](testing::CacheNode& n) {
    std::vector<testing::HubFile> files;
    for (const auto& [path, content] : model.files) files.push_back({path, content});
    testing::HubFixture(n.primary()).add_repo(kRepo, model.revision(), files);
    for (const auto& p : entries_of(n.repo(kRepo) / "refs")) ASSERT_EQ(::lchown(p.c_str(), 2000, 2000), 0) << p;
    ASSERT_EQ(::chmod((n.primary() / "hub").c_str(), 01777), 0);
  });
  const OJson payload = {{"model", model.model()}, {"targetStorage", "primary"}, {"operationId", "op-1"}};
  ASSERT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
  EXPECT_FALSE(fs::exists(node.repo(kRepo).string() + ".tlvn.manifest.ok"));
  const fs::path own = node.primary() / "hub" / ".tlvn-own-copies" / "hub" / "models--org--model";
  EXPECT_TRUE(fs::exists(own / "snapshots" / model.revision() / kWeights)) << node.log();
  struct stat refs {};
  ASSERT_EQ(::stat((own / "refs" / "main").c_str(), &refs), 0);
  EXPECT_EQ(refs.st_uid, 0u);
}

// The node's own copies' root is handed to engines by its path: a link another
// user planted at its name in the hub, to a folder holding a copy that looks
// the node's own, is never looked through, staged into or launched from.
TEST(OwnCopiesRoot, AUsersLinkAtItsNameIsRefused) {
  const Model model;
  testing::TempDir scratch;
  testing::FakeDockerServer docker(scratch.path() / "docker.sock");
  docker.on("GET", "/images/*/json",
            testing::FakeReply::json(200, {{"Id", "sha256:" + std::string(64, '1')},
                                           {"RepoTags", {"tlvn-engine:v0.26.0"}},
                                           {"RepoDigests", OJson::array()}}));
  docker.on("POST", "/containers/create", testing::FakeReply::error(500, "no engines in this test"));
  std::vector<testing::HubFile> files;
  for (const auto& [path, content] : model.files) files.push_back({path, content});
  // Root's own complete copy elsewhere (another root of the node's, say),
  // which the link's owner may repoint to a folder of theirs at any time.
  const fs::path elsewhere = scratch.path() / "elsewhere";
  testing::HubFixture(elsewhere).add_repo(kRepo, model.revision(), files);
  testing::CacheNode node({"DOCKER_HOST=unix://" + (scratch.path() / "docker.sock").string()},
                          [&](testing::CacheNode& n) {
                            testing::HubFixture(n.primary()).add_repo(kRepo, model.revision(), files);
                            for (const auto& p : entries_of(n.repo(kRepo)))
                              ASSERT_EQ(::lchown(p.c_str(), 2000, 2000), 0) << p;
                            ASSERT_EQ(::chmod((n.primary() / "hub").c_str(), 01777), 0);
                            const fs::path link = n.primary() / "hub" / ".tlvn-own-copies";
                            fs::create_directory_symlink(elsewhere, link);
                            ASSERT_EQ(::lchown(link.c_str(), 2000, 2000), 0);
                          });
  const OJson payload = {{"model", model.model()}, {"targetStorage", "primary"}, {"operationId", "op-1"}};
  const std::string staged = node.stage(payload);
  EXPECT_NE(staged, R"(ok: {"staged":true})") << node.log();
  EXPECT_NE(staged.find(".tlvn-own-copies"), std::string::npos) << staged;
  const OJson args_map = {{"port", {{"flag", "--port"}, {"source", "runtime.port"}}}};
  const OJson launch = {
      {"name", "recipe-own"},
      {"gpuIds", OJson::array()},
      {"engine", {{"name", "vllm"}, {"dockerImage", "tlvn-engine:v0.26.0"}, {"argsMap", args_map.dump()}}},
      {"model", model.model()}};
  EXPECT_NE(outcome(node.command("cmd:launch_recipe", launch)).substr(0, 3), "ok:");
  EXPECT_TRUE(docker.requests_for("/containers/create").empty()) << node.log();
  EXPECT_TRUE(fs::is_symlink(node.primary() / "hub" / ".tlvn-own-copies"));
}

}  // namespace
}  // namespace tlvn::foreign_copy_e2e
