// The removal of one revision: its snapshot and the blobs only it used go;
// a listing that fails on the way removes nothing.
#include "cache/revision_removal.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::kRevisionB;
using tlvn::testing::TempDir;

constexpr uid_t kRemovalNobody = 65534;

// The removal as a user whom permission bits bind (root reads any folder):
// whether it succeeded, else its error's text.
std::string remove_as_nobody(const fs::path& repo, std::string_view revision) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kRemovalNobody) != 0 || ::setuid(kRemovalNobody) != 0) ::_exit(2);
    ::_exit(remove_repo_revision(repo, revision) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "killed";
  return WEXITSTATUS(status) == 0 ? "removed" : WEXITSTATUS(status) == 1 ? "refused" : "no nobody";
}

struct RevisionRemovalCase {
  std::string name;
  std::string unreadable;  // a folder of the repository made unreadable, or none
};
void PrintTo(const RevisionRemovalCase& c, std::ostream* os) { *os << c.name; }

class RevisionRemoval : public ::testing::TestWithParam<RevisionRemovalCase> {};

// Revisions A and B share a blob, linked from a subfolder of A's snapshot.
// Every entry below `dir`, a file by its bytes.
std::map<std::string, std::string> removal_state_of(const fs::path& dir) {
  return tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::Digest);
}

TEST_P(RevisionRemoval, RemovesOnlyWhatTheOtherRevisionsDoNotUseAndNothingOnAFailedListing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir tmp;
  HubFixture hub(tmp.path());
  hub.add_repo("org/model", kRevisionA, {{"sub/shared.bin", "shared"}, {"a.bin", "only a"}});
  const fs::path repo = hub.add_repo("org/model", kRevisionB, {{"shared.bin", "shared"}, {"b.bin", "only b"}});
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path()))
    ASSERT_EQ(::lchown(entry.path().c_str(), kRemovalNobody, kRemovalNobody), 0);
  ASSERT_EQ(::chown(tmp.path().c_str(), kRemovalNobody, kRemovalNobody), 0);
  fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const auto before = removal_state_of(repo);
  const RevisionRemovalCase c = GetParam();
  if (!c.unreadable.empty()) fs::permissions(repo / c.unreadable, fs::perms::none);

  const std::string outcome = remove_as_nobody(repo, kRevisionB);
  if (!c.unreadable.empty()) fs::permissions(repo / c.unreadable, fs::perms::owner_all);
  ASSERT_NE(outcome, "no nobody");
  if (!c.unreadable.empty()) {
    EXPECT_EQ(outcome, "refused");
    EXPECT_EQ(removal_state_of(repo), before) << "a failed listing removes nothing";
    return;
  }
  EXPECT_EQ(outcome, "removed");
  EXPECT_FALSE(fs::exists(repo / "snapshots" / std::string(kRevisionB)));
  EXPECT_FALSE(fs::exists(repo / "blobs" / util::sha256_hex("only b")));
  EXPECT_TRUE(fs::exists(repo / "blobs" / util::sha256_hex("shared")));
  EXPECT_TRUE(fs::exists(repo / "blobs" / util::sha256_hex("only a")));
  EXPECT_EQ(tlvn::testing::read_text(repo / "snapshots" / std::string(kRevisionA) / "sub" / "shared.bin"), "shared");
}

INSTANTIATE_TEST_SUITE_P(
    Listings, RevisionRemoval,
    ::testing::Values(RevisionRemovalCase{"AllReadable", ""}, RevisionRemovalCase{"SnapshotsUnreadable", "snapshots"},
                      RevisionRemovalCase{"AnotherSnapshotsFolderUnreadable",
                                  "snapshots/" + std::string(kRevisionA) + "/sub"}),
    [](const auto& info) { return info.param.name; });

// The last revision takes the repository with it.
TEST(RevisionRemovalLast, TheOnlyRevisionTakesTheRepository) {
  TempDir tmp;
  HubFixture hub(tmp.path());
  const fs::path repo = hub.add_repo("org/model", kRevisionA, {{"a.bin", "a"}});
  ASSERT_TRUE(remove_repo_revision(repo, kRevisionA));
  EXPECT_FALSE(fs::exists(repo));
  const fs::path kept = hub.add_repo("org/other", kRevisionA, {{"a.bin", "a"}});
  ASSERT_TRUE(remove_repo_revision(kept, "../../etc"));
  EXPECT_TRUE(fs::exists(kept)) << "a text that is no revision removes nothing";
}

}  // namespace
}  // namespace tlvn::cache

namespace tlvn::cache {
namespace {

// A snapshot entry that is a link out of the repository is no snapshot of
// it: the removal of another revision reads nothing through it (the access
// time of what it points to stays), and the revision still goes.
TEST(RevisionRemovalLinks, ASnapshotLinkedOutOfTheRepositoryIsReadNothingThrough) {
  TempDir tmp;
  HubFixture hub(tmp.path() / "root");
  hub.add_repo("org/model", kRevisionA, {{"a.bin", "only a"}});
  const fs::path repo = hub.add_repo("org/model", kRevisionB, {{"b.bin", "only b"}});
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside / "sub");
  fs::create_symlink(repo / "blobs" / util::sha256_hex("only b"), outside / "sub" / "b.bin");
  fs::create_directory_symlink(outside, repo / "snapshots" / "planted");
  const struct timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const fs::path& p : {outside, outside / "sub"}) ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), old, 0), 0);

  ASSERT_TRUE(remove_repo_revision(repo, kRevisionB));
  for (const fs::path& p : {outside, outside / "sub"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, old[0].tv_sec) << p << " was read through the planted link";
  }
  EXPECT_FALSE(fs::exists(repo / "snapshots" / std::string(kRevisionB)));
  EXPECT_FALSE(fs::exists(repo / "blobs" / util::sha256_hex("only b")));
  EXPECT_TRUE(fs::exists(repo / "blobs" / util::sha256_hex("only a")));
  EXPECT_TRUE(fs::is_directory(outside / "sub")) << "nothing outside the repository is removed";
}

}  // namespace
}  // namespace tlvn::cache
