// The peer file route over a hub that others can write: a repository entry
// that is a link (to a folder anyone can write, or to a sibling) is no
// repository of this cache and serves nothing, whatever the grant names, nor
// does a user's repository that not every local user may read or reach (a
// readable one below a folder others may not enter); a link on the way
// below the snapshot is never followed; the hub's own layout
// (snapshot files linked into the blobs, a snapshot folder linked inside the
// repository) is served as ever.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "model_transfer_harness.hpp"
#include "transfer/serve/peer_file_server.hpp"

namespace tlvn::transfer {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;
using testing::TransferHarness;

constexpr std::string_view kSecret = "another user's private bytes";

struct PeerLinkCase {
  std::string name;
  // Lays the hub below `cache` (the harness's primary root) and what lies
  // beside it in `dir`; gives the file to ask for.
  std::function<std::string(const fs::path& cache, const fs::path& dir)> plant;
  int status;
  std::string body = {};  // for a file served
};

void PrintTo(const PeerLinkCase& c, std::ostream* os) { *os << c.name; }

// A repository in a folder anyone can write, its one file another user's
// and readable by that user alone.
fs::path lay_foreign_repo(const fs::path& dir) {
  const fs::path shared = dir / "shared";
  const fs::path repo =
      testing::HubFixture(shared).add_repo("org/model", kRevisionA, {{"secret.bin", std::string(kSecret)}});
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    if (!e.is_symlink() && e.is_regular_file()) {
      EXPECT_EQ(::chown(e.path().c_str(), 2000, 2000), 0);
      EXPECT_EQ(::chmod(e.path().c_str(), 0600), 0);
    }
  }
  EXPECT_EQ(::chmod(shared.c_str(), 01777), 0);
  return repo;
}

// The repository "org/model" of uid 1001 in the hub, its folders and files
// at these modes.
std::string lay_users_repo(const fs::path& cache, std::string_view content, mode_t folders, mode_t files) {
  const fs::path repo =
      testing::HubFixture(cache).add_repo("org/model", kRevisionA, {{"weights.bin", std::string(content)}});
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    EXPECT_EQ(::lchown(e.path().c_str(), 1001, 1001), 0);
    if (!e.is_symlink()) {
      EXPECT_EQ(::chmod(e.path().c_str(), e.is_directory() ? folders : files), 0);
    }
  }
  EXPECT_EQ(::lchown(repo.c_str(), 1001, 1001), 0);
  EXPECT_EQ(::chmod(repo.c_str(), folders), 0);
  return "weights.bin";
}

class PeerFileLinks : public ::testing::TestWithParam<PeerLinkCase> {};

TEST_P(PeerFileLinks, ServeOnlyWhatTheRepositoryItselfHolds) {
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  const auto rel = GetParam().plant(mt.dir() / "cache", mt.dir().path());
  const auto answer = mt.fetch(rel, mt.grant());
  EXPECT_EQ(answer.status, GetParam().status) << answer.received;
  EXPECT_EQ(answer.body.find(kSecret), std::string::npos) << "another user's file was served";
  if (GetParam().status == 200) {
    EXPECT_EQ(answer.body, GetParam().body);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerFileLinks,
    ::testing::Values(
        PeerLinkCase{"RepositoryEntryLinkedToAWritableFolder",
                     [](const fs::path& cache, const fs::path& dir) {
                       const fs::path foreign = lay_foreign_repo(dir);
                       fs::create_directories(cache / "hub");
                       fs::create_directory_symlink(foreign, cache / "hub" / "models--org--model");
                       return std::string("secret.bin");
                     },
                     403},
        PeerLinkCase{"RepositoryEntryLinkedToASibling",
                     [](const fs::path& cache, const fs::path&) {
                       testing::HubFixture(cache).add_repo("org/other", kRevisionA, {{"secret.bin", "sibling"}});
                       fs::create_directory_symlink("models--org--other", cache / "hub" / "models--org--model");
                       return std::string("secret.bin");
                     },
                     403},
        PeerLinkCase{
            "FolderLinkOutBelowTheSnapshot",
            [](const fs::path& cache, const fs::path& dir) {
              const fs::path foreign = lay_foreign_repo(dir);
              const fs::path repo = testing::HubFixture(cache).add_repo("org/model", kRevisionA, {{"own.bin", "own"}});
              fs::create_directory_symlink(foreign / "snapshots" / std::string(kRevisionA),
                                           repo / "snapshots" / std::string(kRevisionA) / "sub");
              return std::string("sub/secret.bin");
            },
            403},
        PeerLinkCase{"SnapshotLinkedInsideTheRepository",
                     [](const fs::path& cache, const fs::path&) {
                       const fs::path repo =
                           testing::HubFixture(cache).add_repo("org/model", "main-copy", {{"own.bin", "own bytes"}});
                       fs::create_directory_symlink("main-copy", repo / "snapshots" / std::string(kRevisionA));
                       return std::string("own.bin");
                     },
                     200, "own bytes"},
        // A user's model that no other local user may read is theirs alone,
        // whatever the grant names; one every user may read is served.
        PeerLinkCase{"AUsersPrivateRepository",
                     [](const fs::path& cache, const fs::path&) {
                       return lay_users_repo(cache, kSecret, 0700, 0600);
                     },
                     403},
        PeerLinkCase{"AUsersRepositoryEveryUserMayRead",
                     [](const fs::path& cache, const fs::path&) {
                       return lay_users_repo(cache, "open weights", 0755, 0644);
                     },
                     200, "open weights"},
        // Readable itself, but below a folder only its owner enters: no
        // other local user reaches it. A folder others may pass without
        // listing it (0711) is enough to share it.
        PeerLinkCase{"AReadableRepositoryBelowAFolderOthersMayNotEnter",
                     [](const fs::path& cache, const fs::path&) {
                       const auto rel = lay_users_repo(cache, kSecret, 0755, 0644);
                       EXPECT_EQ(::chmod(cache.c_str(), 0700), 0);
                       return rel;
                     },
                     403},
        PeerLinkCase{"AReadableRepositoryBelowAFolderOthersMayPass",
                     [](const fs::path& cache, const fs::path&) {
                       const auto rel = lay_users_repo(cache, "open weights", 0755, 0644);
                       EXPECT_EQ(::chmod(cache.c_str(), 0711), 0);
                       return rel;
                     },
                     200, "open weights"}),
    [](const auto& info) { return info.param.name; });

// A file of the node's uid that others may not read, renamed into a user's
// readable repository after the repository's look (as a hard link or a
// rename of theirs would place it), is no file of the node's repository:
// the route refuses it rather than serve it as the node's own.
TEST(PeerFileLinks, ANodeFileRenamedIntoAUsersRepositoryAfterTheLookIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the repository to another user";
  TransferHarness mt({});
  ASSERT_TRUE(mt.wait_ready());
  const auto rel = lay_users_repo(mt.dir() / "cache", "open weights", 0755, 0644);
  static fs::path served;
  static fs::path planted;
  served = fs::canonical(mt.dir() / "cache" / "hub" / "models--org--model" / "snapshots" / std::string(kRevisionA) / rel);
  planted = mt.dir() / "planted";
  testing::write_text(planted, std::string(kSecret));
  ASSERT_EQ(::chmod(planted.c_str(), 0600), 0);
  g_after_peer_repo_judged = [](const std::string&) { fs::rename(planted, served); };
  const auto answer = mt.fetch(rel, mt.grant());
  g_after_peer_repo_judged = nullptr;
  ASSERT_FALSE(fs::exists(planted)) << "the swap took place";
  EXPECT_EQ(answer.status, 403) << answer.received;
  EXPECT_EQ(answer.body.find(kSecret), std::string::npos) << "a private file was served";
}

}  // namespace
}  // namespace tlvn::transfer
