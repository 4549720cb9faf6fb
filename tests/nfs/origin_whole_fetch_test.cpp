// The whole-repository fetch from an NFS origin into a cache that already
// holds another revision, and its cancel.
#include "staging/origin_whole_fetch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cache/hub_layout.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::nfs {
namespace {

namespace fs = std::filesystem;
using testing::HubFixture;
using testing::kRevisionA;
using testing::kRevisionB;

constexpr std::string_view kWholeRevisionC = "fedcba9876543210fedcba9876543210fedcba98";

// Counts the copied bytes and cancels the operation at the first of them.
class CancelAtFirstBytes : public cache::CopyProgressObserver {
 public:
  explicit CancelAtFirstBytes(std::shared_ptr<staging::StageOperation> op) : op_(std::move(op)) {}
  void on_copy_event(std::uint8_t kind, std::uint64_t bytes) override {
    if (kind != static_cast<std::uint8_t>(cache::CopyEvent::Copied)) return;
    copied += bytes;
    staging::mark_stage_operation_cancelled(*op_);
  }
  std::uint64_t copied = 0;

 private:
  std::shared_ptr<staging::StageOperation> op_;
};

class WholeFetchTest : public testing::NfsServerTest {
 protected:
  std::expected<void, OriginTransferError> fetch(const std::string& name, const fs::path& repo_dir,
                                                 std::optional<std::string> wanted,
                                                 std::shared_ptr<staging::StageOperation> op = nullptr,
                                                 std::shared_ptr<cache::CopyProgressObserver> observer = nullptr) {
    staging::WholeFetchRequest request;
    request.origin = origin_at(name);
    request.repo_id = "org/name";
    request.repo_dir = repo_dir;
    request.wanted_revision = std::move(wanted);
    request.operation = std::move(op);
    request.observer = std::move(observer);
    return run(staging::fetch_origin_repo_whole(std::move(request)));
  }
};

// The node holds revision A (an engine may serve it). Staging B from an
// origin that holds B adds B beside A and points refs/main at it; staging B
// from an origin that holds only C fails at once and changes nothing.
// Every entry below `dir`, a file by its inode and bytes.
std::map<std::string, std::string> whole_fetch_state(const fs::path& dir) {
  return tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::InodeAndDigest);
}

TEST_F(WholeFetchTest, AHeldRevisionStaysBesideTheFetchedOneAndAnOriginWithAnotherTouchesNothing) {
  testing::TempDir local;
  HubFixture node(local.path());
  const fs::path repo = node.add_repo("org/name", kRevisionA, {{"config.json", "{}"}, {"w.bin", "weights a"}});
  const auto held = whole_fetch_state(repo);

  HubFixture origin(case_dir("whole-beside"));
  origin.add_repo("org/name", kWholeRevisionC, {{"old.bin", "old weights"}});
  origin.add_repo("org/name", kRevisionB, {{"config.json", "{}"}, {"w.bin", std::string(9u << 20, 'b')}});
  auto fetched = fetch("whole-beside", repo, std::string(kRevisionB));
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(cache::read_repo_revision(repo), std::string(kRevisionB));
  const auto after = whole_fetch_state(repo);
  for (const auto& [rel, what] : held) {
    if (rel == "refs/main") continue;
    ASSERT_TRUE(after.contains(rel)) << rel;
    EXPECT_EQ(after.at(rel), what) << rel;
  }
  const fs::path b = repo / "snapshots" / std::string(kRevisionB);
  EXPECT_EQ(testing::read_text(b / "w.bin"), std::string(9u << 20, 'b'));
  EXPECT_EQ(testing::read_text(b / "config.json"), "{}");
  EXPECT_FALSE(fs::exists(repo / "snapshots" / std::string(kWholeRevisionC)));
  EXPECT_FALSE(fs::exists(repo / "blobs" / util::sha256_hex("old weights")));
  EXPECT_FALSE(fs::exists(local.path() / "hub" / "models--org--name.staging-tmp"));

  HubFixture only_c(case_dir("whole-only-c"));
  only_c.add_repo("org/name", kWholeRevisionC, {{"w.bin", "weights c"}});
  const auto hub_before = whole_fetch_state(node.hub());
  auto refused = fetch("whole-only-c", repo, std::string(kRevisionB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nfs origin: repo models--org--name holds revision " +
                                           std::string(kWholeRevisionC) + ", not the requested " +
                                           std::string(kRevisionB));
  EXPECT_EQ(refused.error().failure_class(), 9);
  EXPECT_EQ(whole_fetch_state(node.hub()), hub_before);
}

// The whole fetch's staging name in a primary hub every local user may write
// (0777, no sticky bit): uid 2000 renames uid 1001's repository to it, and the
// fetch leaves every file of uid 1001 as it was and says which entry stands
// in its way; the node's own staging of another revision there (its identity
// bound to it) is still removed and the fetch completes.
TEST_F(WholeFetchTest, TheStagingNameClearsOnlyTheNodesOwnLeftover) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  constexpr uid_t kUserUid = 1001;
  const auto owned_tree = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, what] : tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::Digest)) {
      struct stat st {};
      ::lstat((dir / rel).c_str(), &st);
      out.emplace(rel, std::to_string(st.st_uid) + what);
    }
    return out;
  };
  HubFixture origin(case_dir("whole-staging-name"));
  origin.add_repo("org/name", kRevisionB, {{"config.json", "{}"}, {"w.bin", "weights b"}});
  for (const bool own : {false, true}) {
    SCOPED_TRACE(own ? "the node's leftover" : "the user's repository");
    testing::TempDir local;
    HubFixture node(local.path());
    const fs::path hub = node.hub();
    fs::create_directories(hub);
    for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    fs::permissions(hub, fs::perms(0777));
    const fs::path repo = node.repo_dir("org/name");
    const fs::path staging = hub / "models--org--name.staging-tmp";
    if (own) {
      testing::write_file(staging / "partial.bin", "partial");
      ::chmod(staging.c_str(), 0700);
      struct stat st {};
      ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
      testing::write_file(staging / ".tlvn-staging-revision", std::string(kWholeRevisionC) + "\nbound " +
                                                                  std::to_string(st.st_dev) + " " +
                                                                  std::to_string(st.st_ino) + "\n");
      auto fetched = fetch("whole-staging-name", repo, std::string(kRevisionB));
      ASSERT_TRUE(fetched) << fetched.error().display();
      EXPECT_EQ(cache::read_repo_revision(repo), std::string(kRevisionB));
      EXPECT_FALSE(fs::exists(repo / "partial.bin"));
      EXPECT_FALSE(fs::exists(staging));
      continue;
    }
    const fs::path users = node.add_repo("user/weights", kRevisionA,
                                         {{"model.safetensors", std::string(70'000, 'u')}, {"config.json", "{}"}});
    for (const auto& e : fs::recursive_directory_iterator(users)) {
      ASSERT_EQ(::lchown(e.path().c_str(), kUserUid, kUserUid), 0);
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    ASSERT_EQ(::lchown(users.c_str(), kUserUid, kUserUid), 0);
    ::chmod(users.c_str(), 0755);
    const auto before = owned_tree(users);
    ASSERT_EQ(testing::as_hub_writer([&] {
                return ::rename(users.c_str(), staging.c_str()) == 0 ? std::string("renamed")
                                                                     : std::string(std::strerror(errno));
              }),
              "renamed");
    auto fetched = fetch("whole-staging-name", repo, std::string(kRevisionB));
    const std::string done = fetched ? std::string("ok") : fetched.error().display();
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(staging))) << done;
    EXPECT_EQ(owned_tree(staging), before) << done;
    ASSERT_FALSE(fetched);
    EXPECT_NE(done.find(staging.filename().string()), std::string::npos) << done;
    EXPECT_NE(done.find("move it out of the hub or remove it"), std::string::npos) << done;
  }
}

// In a sticky primary hub (01777) uid 2000 makes the repository's folder,
// and its blobs/, before the fetch publishes: the fetch writes nothing into
// them, fails naming the folder and its owner, and keeps its copy in its own
// staging folder, which the next fetch publishes once the folder is gone.
TEST_F(WholeFetchTest, AFolderAnotherUserMadeAtTheRepositorysNameIsNeverJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  HubFixture origin(case_dir("whole-foreign-folder"));
  origin.add_repo("org/name", kRevisionB, {{"config.json", "{}"}, {"w.bin", "weights b"}});
  testing::TempDir local;
  HubFixture node(local.path());
  const fs::path hub = node.hub();
  fs::create_directories(hub);
  for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  ASSERT_EQ(::chmod(hub.c_str(), 01777), 0);
  const fs::path repo = node.repo_dir("org/name");
  const auto as_writer = [](const std::function<int()>& call) {
    return testing::as_hub_writer(
        [&] { return call() == 0 ? std::string("done") : std::string(std::strerror(errno)); });
  };
  ASSERT_EQ(as_writer([&] {
              return ::mkdir(repo.c_str(), 0777) | ::chmod(repo.c_str(), 0777) |
                     ::mkdir((repo / "blobs").c_str(), 0777) | ::chmod((repo / "blobs").c_str(), 0777);
            }),
            "done");
  auto fetched = fetch("whole-foreign-folder", repo, std::string(kRevisionB));
  ASSERT_FALSE(fetched);
  const std::string done = fetched.error().display();
  EXPECT_NE(done.find(repo.string() + " belongs to uid 2000"), std::string::npos) << done;
  EXPECT_EQ(tlvn::testing::names_in(repo), std::vector<std::string>{"blobs"}) << done;
  EXPECT_TRUE(tlvn::testing::names_in(repo / "blobs").empty()) << done;
  ASSERT_EQ(as_writer([&] { return ::rmdir((repo / "blobs").c_str()) | ::rmdir(repo.c_str()); }), "done");
  auto again = fetch("whole-foreign-folder", repo, std::string(kRevisionB));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(cache::read_repo_revision(repo), std::string(kRevisionB));
  struct stat st {};
  ASSERT_EQ(::lstat(repo.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A cancel is seen before each file and between the reads of a large one.
// The primary cache's hub swapped for a link to another folder (whoever can
// write the cache root can do it): the fetch writes nothing there.
TEST_F(WholeFetchTest, APrimaryHubThatIsALinkTakesNothing) {
  testing::TempDir local;
  const fs::path outside = local.path() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, local.path() / "hub");
  HubFixture origin(case_dir("whole-hub-link"));
  origin.add_repo("org/name", kRevisionB, {{"config.json", "{}"}, {"w.bin", "weights b"}});
  auto fetched = fetch("whole-hub-link", local.path() / "hub" / "models--org--name", std::string(kRevisionB));
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(fs::is_empty(outside)) << "the fetch wrote through the hub link";
}

TEST_F(WholeFetchTest, ACancelStopsTheFetchWithinTheFilesItHasBegun) {
  struct Case {
    std::string name;
    std::vector<testing::HubFile> files;
  };
  std::vector<testing::HubFile> many;
  for (int i = 0; i < 200; ++i) many.push_back({"f" + std::to_string(i) + ".bin", std::string(4096, 'm') + std::to_string(i)});
  const std::string large(64u << 20, 'L');
  for (const Case& c : {Case{"whole-cancel-many", many}, Case{"whole-cancel-large", {{"large.bin", large}}}}) {
    SCOPED_TRACE(c.name);
    HubFixture origin(case_dir(c.name));
    origin.add_repo("org/name", kRevisionA, c.files);
    testing::TempDir local;
    const fs::path repo = local.path() / "hub" / "models--org--name";
    fs::create_directories(repo.parent_path());
    auto op = staging::StageOperation::create({"org/name", staging::TargetStorage::Primary}, nullptr, 0);
    auto observer = std::make_shared<CancelAtFirstBytes>(op);
    auto fetched = fetch(c.name, repo, std::nullopt, op, observer);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().display(), "Model transfer cancelled by the operator");
    EXPECT_FALSE(fs::exists(repo));
    std::size_t begun = 0;
    const fs::path blobs = local.path() / "hub" / "models--org--name.staging-tmp" / "blobs";
    for (const auto& entry : fs::directory_iterator(blobs)) begun += entry.is_regular_file() ? 1 : 0;
    EXPECT_LE(begun, staging::kWholeFetchFilesAtOnce);
    EXPECT_LT(observer->copied, large.size() / 2);
  }
}

}  // namespace
}  // namespace tlvn::nfs
