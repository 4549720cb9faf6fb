// A model of the node's own cache seeded into the NFS shared origin through
// the built worker and the fake controller, beside a real NFS server
// (ganesha): the published tree on the export's backing folder, the
// ownership marker, the activity, and a second seed that finds it there;
// two workers seeding one revision at once, one of them killed mid-seed;
// two workers seeding and deleting one repository while one of them is
// killed at random points.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "../nfs/nfs_fixture.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs_server/nfs_server.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using SeedJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

class NfsOriginSeedE2e : public testing::NfsServerTest {};

TEST_F(NfsOriginSeedE2e, ASeededModelIsPublishedWholeWithItsMarkerAndASecondSeedFindsItThere) {
  testing::EnrolledWorker worker;
  const fs::path primary = worker.dir() / "primary";
  const fs::path local = testing::HubFixture(primary).add_repo(
      "o/m", testing::kRevisionA,
      {{"config.json", R"({"s":1})"}, {"w.gguf", std::string(200'000, 's')}, {"sub/extra.bin", "nested"}});
  const fs::path backing = case_dir("seed-e2e");
  const std::string export_path = server().export_dir().string();
  testing::write_text(worker.node().host_path("/etc/tolvane/manifest.json"),
                      R"({"image":"i","dataRoot":"/data","peerServe":{"aggregateMiBps":200},)"
                      R"("sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                          export_path + R"(","subpath":"seed-e2e"}})");
  ASSERT_TRUE(worker.start({"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string()}))
      << worker.log();

  const SeedJson reply = worker.command("cmd:seed_model_to_origin", {{"hfRepo", " o/m "}}, 120s);
  ASSERT_TRUE(reply.value("success", false)) << reply.dump() << worker.log();
  EXPECT_EQ(reply["data"], (SeedJson{{"seeded", true},
                                     {"hfRepo", "o/m"},
                                     {"revision", testing::kRevisionA},
                                     {"originPath", "nfs://127.0.0.1/" + export_path.substr(1) + "/seed-e2e"}}));

  const fs::path hub = backing / "hub";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hub)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--o--m", "models--o--m.tlvn.lock"}));
  std::string differences;
  if (FILE* pipe = ::popen(
          ("diff -r --no-dereference '" + local.string() + "' '" + (hub / "models--o--m").string() + "' 2>&1").c_str(),
          "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) differences.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << differences;
  }
  const auto marker = SeedJson::parse(testing::read_text(hub / "models--o--m.tlvn.lock"));
  EXPECT_EQ(marker["source"], "seed");
  EXPECT_EQ(marker["repo"], "o/m");
  EXPECT_EQ(marker["revision"], testing::kRevisionA);

  // The seed showed as a model activity while it published, and ended it.
  const auto activity = worker.payloads("worker:activity");
  const bool publishing = std::any_of(activity.begin(), activity.end(), [](const SeedJson& a) {
    return a["activity"].is_object() && a["activity"].value("detail", "") == "publishing to shared cache" &&
           a["activity"].value("name", "") == "o/m";
  });
  EXPECT_TRUE(publishing) << SeedJson(activity).dump();
  ASSERT_FALSE(activity.empty());
  EXPECT_EQ(activity.back()["activity"], nullptr);

  const SeedJson again = worker.command("cmd:seed_model_to_origin", {{"hfRepo", "o/m"}}, 60s);
  ASSERT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_EQ(again["data"],
            (SeedJson{{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "o/m"}}));
}

// The command's text output, or none when it could not run or failed.
std::optional<std::string> output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// Every entry below `repo`, relative to it: "d" for a directory, the size of
// a regular file, and for a link "l", its target and the size of the file it
// leads to; none when `repo` is missing.
using RepoTree = std::map<std::string, std::string>;
std::optional<RepoTree> tree_of(const fs::path& repo) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(repo, ec))) return std::nullopt;
  RepoTree tree;
  for (fs::recursive_directory_iterator it(repo, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string rel = path.lexically_relative(repo).string();
    std::error_code size_ec;
    const auto size = fs::file_size(path, size_ec);
    const std::string sized = size_ec ? "missing" : std::to_string(size);
    if (it->is_symlink(ec)) {
      tree[rel] = "l " + fs::read_symlink(path, ec).string() + " " + sized;
    } else {
      tree[rel] = it->is_directory(ec) ? "d" : sized;
    }
  }
  if (ec) tree["walk"] = ec.message();
  return tree;
}

// The same through the NFS server, from nfs-ls ("MODE NLINK UID GID SIZE
// PATH"), a link without its target.
RepoTree nfs_tree_of(const std::string& url, bool recursive = true) {
  RepoTree tree;
  const auto listed = output_of(std::string("nfs-ls ") + (recursive ? "-R '" : "'") + url + "' 2>&1");
  if (!listed) return {{"nfs-ls", "failed"}};
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string mode, nlink, uid, gid, size, path;
    if (!(fields >> mode >> nlink >> uid >> gid >> size >> path)) continue;
    while (path.starts_with('/')) path.erase(0, 1);
    if (path.empty() || path == "." || path == ".." || path.ends_with("/.") || path.ends_with("/..")) continue;
    if (mode.starts_with('l')) {
      tree[path] = "l";
    } else if (mode.starts_with('d')) {
      tree[path] = "d";
    } else {
      tree[path] = size;
    }
  }
  return tree;
}

// Two workers seed one revision into the origin at once, at a pace that
// lets the one killed be caught mid-upload (its staging directory holds
// bytes of the large file). The live one's seed succeeds at its first
// attempt, so nothing of its upload was taken; the origin holds the one
// whole revision, equal to the source, and beside it no staging directory
// but the killed node's own, which it alone may resume. Restarted, the
// killed worker finds the revision published.
TEST_F(NfsOriginSeedE2e, TwoWorkersSeedingOneRevisionOneKilledMidSeedLeaveOneWholeRevisionAndTheLiveOnesUploadAlone) {
  std::string weights(3u << 20, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>('a' + (i * 13 + i / 4093) % 26);
  const std::vector<testing::HubFile> files = {
      {"config.json", R"({"s":2})"}, {"w.gguf", weights}, {"sub/a.bin", "nested-a"}};
  const fs::path backing = case_dir("killed-mid-seed");
  const std::string export_path = server().export_dir().string();
  const std::string manifest = R"({"image":"i","dataRoot":"/data","peerServe":{"aggregateMiBps":1},)"
                               R"("sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                               export_path + R"(","subpath":"killed-mid-seed"}})";
  std::array<testing::EnrolledWorker, 2> workers;
  std::array<std::vector<std::string>, 2> env;
  const std::array<std::string, 2> node_ids = {"node-killed", "node-live"};
  fs::path local;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const fs::path primary = workers[i].dir() / "primary";
    local = testing::HubFixture(primary).add_repo("o/m", testing::kRevisionA, files);
    testing::write_text(workers[i].node().host_path("/etc/tolvane/manifest.json"), manifest);
    env[i] = {"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string(), "NODE_ID=" + node_ids[i]};
    ASSERT_TRUE(workers[i].start(env[i])) << workers[i].log();
  }
  const RepoTree whole = tree_of(local).value();
  const std::string staging_of_killed =
      "models--o--m.staging-tmp-" + std::string(testing::kRevisionA) + "." + node_ids[0] + ".";
  const fs::path hub = backing / "hub";
  for (std::size_t i = 0; i < workers.size(); ++i) {
    workers[i].controller().send_json({{"type", "cmd:seed_model_to_origin"},
                                       {"requestId", "seed-" + std::to_string(i)},
                                       {"payload", {{"hfRepo", "o/m"}}},
                                       {"timestamp", 0}});
  }
  // Killed once its upload of the large file is under way.
  std::set<std::string> seen;
  const bool uploading = testing::eventually(
      [&] {
        for (const auto& name : testing::names_in(hub)) {
          seen.insert(name);
          if (!name.starts_with(staging_of_killed)) continue;
          std::error_code ec;
          for (fs::recursive_directory_iterator it(hub / name, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code size_ec;
            if (it->is_regular_file(size_ec) && fs::file_size(it->path(), size_ec) > 4096 && !size_ec) return true;
          }
        }
        return false;
      },
      120s);
  ASSERT_TRUE(uploading) << SeedJson(seen).dump() << workers[0].response_to("seed-0", 1s).dump()
                         << workers[0].log();
  workers[0].kill();

  const SeedJson live = workers[1].response_to("seed-1", 120s);
  ASSERT_TRUE(live.value("success", false)) << live.dump() << workers[1].log();
  EXPECT_EQ(live["data"].value("seeded", false), true) << live.dump();
  EXPECT_EQ(workers[1].log().find("nfs origin: seed interrupted"), std::string::npos) << workers[1].log();
  EXPECT_EQ(tree_of(hub / "models--o--m"), whole);
  EXPECT_EQ(output_of("diff -r --no-dereference '" + local.string() + "' '" + (hub / "models--o--m").string() + "'"),
            std::optional<std::string>(""));
  for (const auto& name : testing::names_in(hub)) {
    EXPECT_TRUE(name == "models--o--m" || name == "models--o--m.tlvn.lock" || name.starts_with(staging_of_killed))
        << name;
  }

  ASSERT_TRUE(workers[0].start(env[0])) << workers[0].log();
  const SeedJson again = workers[0].command("cmd:seed_model_to_origin", {{"hfRepo", "o/m"}}, 60s);
  ASSERT_TRUE(again.value("success", false)) << again.dump();
  EXPECT_EQ(again["data"],
            (SeedJson{{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "o/m"}}));
  EXPECT_EQ(tree_of(hub / "models--o--m"), whole);
}

// Two workers seed and delete one repository at once, round after round,
// and one of them is killed at a random point of each round (then started
// again). After every round the origin holds the repository whole or not at
// all, and beside it nothing but the names a killed worker may leave: its
// staging directory, a removal taken aside, the ownership marker alone, a
// write probe in the root.
TEST_F(NfsOriginSeedE2e, SeedsAndDeletionsOfTwoWorkersKilledAtRandomNeverLeaveAPartialRepository) {
  const std::vector<testing::HubFile> files = {{"config.json", R"({"s":1})"},
                                               {"tokenizer.json", std::string(3'000, 't')},
                                               {"w.gguf", std::string(150'000, 'w')},
                                               {"sub/a.bin", "nested-a"},
                                               {"sub/b.bin", std::string(20'000, 'b')}};
  const fs::path backing = case_dir("churn");
  const std::string export_path = server().export_dir().string();
  const std::string manifest = R"({"image":"i","dataRoot":"/data","peerServe":{"aggregateMiBps":100000},)"
                               R"("sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":")" +
                               export_path + R"(","subpath":"churn"}})";
  std::array<testing::EnrolledWorker, 2> workers;
  std::array<std::vector<std::string>, 2> env;
  fs::path local;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    const fs::path primary = workers[i].dir() / "primary";
    local = testing::HubFixture(primary).add_repo("o/m", testing::kRevisionA, files);
    testing::write_text(workers[i].node().host_path("/etc/tolvane/manifest.json"), manifest);
    env[i] = {"TLVN_ENGINE_RUNTIME=process", "TLVN_CACHE_HOST_PATH=" + primary.string()};
    ASSERT_TRUE(workers[i].start(env[i])) << workers[i].log();
  }
  const RepoTree whole = tree_of(local).value();
  const bool have_nfs_ls = output_of("command -v nfs-ls >/dev/null 2>&1").has_value();
  const std::string hub_url = "nfs://127.0.0.1" + export_path + "/churn/hub";
  const std::string repo_url = hub_url + "/models--o--m";

  // TLVN_CHURN_SEED repeats a failed run's choices.
  const char* given = std::getenv("TLVN_CHURN_SEED");
  const auto seed = given != nullptr ? static_cast<std::uint32_t>(std::stoul(given)) : std::random_device{}();
  std::mt19937 random(seed);
  std::cout << "random seed " << seed << "\n";
  // A seed's staging directory is its node's own: node id, machine id and
  // random part.
  const std::regex staging("models--o--m\\.staging-tmp-" + std::string(testing::kRevisionA) +
                           R"(\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[0-9a-f]{16}\.staging-tmp)");
  const std::regex reserved_in_hub(R"(models--o--m|models--o--m\.tlvn\.lock|\.tlvn-removing-[0-9a-f]{16})");
  const std::regex reserved_in_root(R"(hub|\.tlvn-write-probe-[0-9]+-[0-9a-f]{16})");
  std::chrono::milliseconds longest{400};
  const int kRounds = std::getenv("TLVN_CHURN_ROUNDS") != nullptr ? std::stoi(std::getenv("TLVN_CHURN_ROUNDS")) : 10;
  int sent = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round << ", random seed " << seed);
    // Each worker seeds, or deletes, at random: seed against seed meets at
    // the RENAME, seed against deletion races the RENAMEs.
    std::array<std::string, 2> ids;
    std::array<std::string, 2> kinds;
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const bool seeding = random() % 3 != 0;
      kinds[i] = seeding ? "cmd:seed_model_to_origin" : "cmd:delete_origin_model";
      ids[i] = "churn-" + std::to_string(++sent);
      const SeedJson payload = seeding ? SeedJson{{"hfRepo", "o/m"}} : SeedJson{{"repoId", "o/m"}};
      workers[i].controller().send_json(
          {{"type", kinds[i]}, {"requestId", ids[i]}, {"payload", payload}, {"timestamp", 0}});
    }
    // The first round runs to its end and sets the span the kills fall in.
    const std::size_t victim = random() % 2;
    const auto kill_after = std::chrono::milliseconds(random() % (longest.count() + 1));
    if (round > 0) {
      std::this_thread::sleep_for(kill_after);
      workers[victim].kill();
      std::cout << "round " << round << ": " << kinds[0] << " / " << kinds[1] << ", worker " << victim
                << " killed after " << kill_after.count() << " ms\n";
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
      if (round > 0 && i == victim) continue;
      const SeedJson reply = workers[i].response_to(ids[i], 120s);
      ASSERT_FALSE(reply.is_null()) << kinds[i] << " got no reply\n" << workers[i].log();
      // A seed may lose its repository to the other worker's deletion.
      if (!reply.value("success", false)) std::cout << kinds[i] << ": " << reply.dump() << "\n";
    }
    if (round == 0)
      longest = std::max(
          longest, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began));
    if (round > 0) {
      ASSERT_TRUE(workers[victim].start(env[victim])) << workers[victim].log();
    }

    // A request the killed worker sent just before it died may still land:
    // the origin is looked at until two looks agree.
    struct Look {
      std::vector<std::string> root, hub;
      std::optional<RepoTree> repo;
      bool operator==(const Look&) const = default;
    };
    const auto look = [&] {
      return Look{testing::names_in(backing), testing::names_in(backing / "hub"), tree_of(backing / "hub" / "models--o--m")};
    };
    Look seen = look();
    for (int again = 0; again < 50; ++again) {
      std::this_thread::sleep_for(100ms);
      Look next = look();
      if (next == seen) break;
      seen = std::move(next);
    }
    for (const auto& name : seen.root) {
      EXPECT_TRUE(std::regex_match(name, reserved_in_root)) << name;
    }
    for (const auto& name : seen.hub) {
      // A seed killed before its RENAME leaves its staging directory (which
      // the next seed resumes or, without its marker, takes aside).
      EXPECT_TRUE(std::regex_match(name, reserved_in_hub) || (round > 0 && std::regex_match(name, staging))) << name;
    }
    if (seen.repo) {
      EXPECT_EQ(*seen.repo, whole) << "the published repository is not whole";
    }
    if (have_nfs_ls) {
      // The export is looked at again beside each listing: a late request
      // of the killed worker may still land after the looks above agreed.
      RepoTree expected;
      RepoTree listed;
      std::optional<RepoTree> now;
      const bool agree = testing::eventually(
          [&] {
            now = tree_of(backing / "hub" / "models--o--m");
            expected.clear();
            for (const auto& [rel, kind] : now.value_or(RepoTree{}))
              expected[rel] = kind.starts_with("l ") ? "l" : kind;
            listed = nfs_tree_of(hub_url, false).contains("models--o--m") ? nfs_tree_of(repo_url) : RepoTree{};
            return listed == expected;
          },
          10s);
      EXPECT_TRUE(agree) << "through nfs-ls: " << SeedJson(listed).dump()
                         << "\non the export: " << SeedJson(expected).dump();
      if (now) {
        EXPECT_EQ(*now, whole) << "the published repository is not whole";
      }
    }
  }
  if (!have_nfs_ls) std::cout << "nfs-ls is not installed: the origin was checked on the export's folder only\n";
}

}  // namespace
}  // namespace tlvn
