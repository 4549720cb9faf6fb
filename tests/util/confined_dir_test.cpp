#include "util/confined_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/test_support.hpp"

namespace tlvn::util {
namespace {

namespace fs = std::filesystem;

// A tree `inside` that the operations may touch and a sentinel tree
// `outside` that a planted link points to and nothing may change.
struct Planted {
  testing::TempDir dir;
  fs::path inside = dir / "inside";
  fs::path outside = dir / "outside";
  Planted() {
    fs::create_directories(inside);
    fs::create_directories(outside / "deep");
    testing::write_text(outside / "passwd", "root:x:0:0");
    testing::write_text(outside / "deep" / "main", "kept");
  }
  std::string sentinel() const {
    std::string seen;
    for (const auto& e : fs::recursive_directory_iterator(outside)) {
      seen += e.path().lexically_relative(outside).string() + "=";
      if (e.is_regular_file()) seen += testing::read_text(e.path());
      seen += ";";
    }
    return seen;
  }
};

struct LinkCase {
  const char* name;
  const char* link_at;  // below inside, pointing to outside
  std::function<bool(const DirFd&)> operation;  // true when it succeeded
  bool done = false;  // replacing or removing the link itself is fine
};

TEST(ConfinedDir, NoOperationFollowsAPlantedLink) {
  const LinkCase cases[] = {
      {"open a directory through a link", "a",
       [](const DirFd& d) { return d.open_dir("a/deep").has_value(); }},
      {"create directories through a link", "a",
       [](const DirFd& d) { return d.make_dirs("a/new/sub").has_value(); }},
      {"private directory through a link", "a",
       [](const DirFd& d) { return d.make_private_dirs("a").has_value(); }},
      {"truncate a file through a final link", "f",
       [](const DirFd& d) { return d.open_file("f", O_WRONLY | O_CREAT | O_TRUNC).has_value(); }},
      {"create a file through a directory link", "a",
       [](const DirFd& d) { return d.open_file("a/ld.so.preload", O_WRONLY | O_CREAT).has_value(); }},
      {"atomic write over a link", "f",
       [](const DirFd& d) { return write_file_atomic_at(d, "f", "x").has_value(); }, true},
      {"remove a link to a tree", "a", [](const DirFd& d) { return d.remove_tree("a").has_value(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Planted t;
    const std::string before = t.sentinel();
    const fs::path target = std::string(c.link_at) == "f" ? t.outside / "passwd" : t.outside;
    fs::create_symlink(target, t.inside / c.link_at);
    auto inside = DirFd::open_trusted(t.inside);
    ASSERT_TRUE(inside);
    EXPECT_EQ(c.operation(*inside), c.done);
    EXPECT_EQ(t.sentinel(), before);
  }
}

TEST(ConfinedDir, RemoveTreeRemovesLinksButNotTheirTargets) {
  Planted t;
  const std::string before = t.sentinel();
  fs::create_directories(t.inside / "repo" / "snapshots" / "rev");
  testing::write_text(t.inside / "repo" / "blob", "b");
  fs::create_symlink(t.outside, t.inside / "repo" / "snapshots" / "rev" / "dir-link");
  fs::create_symlink(t.outside / "passwd", t.inside / "repo" / "snapshots" / "rev" / "file-link");
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(inside->remove_tree("repo"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.inside / "repo")));
  EXPECT_EQ(t.sentinel(), before);
  EXPECT_TRUE(inside->remove_tree("missing"));
}

// The marker removals of eviction, purge and deletion take a marker's path
// below a configured root: a hub swapped for a link to another tree refuses
// them, and nothing of that tree goes.
TEST(ConfinedDir, PathRemovalsNeverReachThroughALinkedParent) {
  Planted t;
  fs::create_directories(t.outside / "models--org--m" / "snapshots");
  testing::write_text(t.outside / "models--org--m.tlvn.lock", "{}");
  const std::string before = t.sentinel();
  fs::create_symlink(t.outside, t.inside / "hub");
  EXPECT_FALSE(unlink_entry_confined(t.inside / "hub" / "models--org--m.tlvn.lock"));
  EXPECT_EQ(t.sentinel(), before);

  // Below a real hub it removes what is there; what is missing is no error.
  fs::remove(t.inside / "hub");
  fs::create_directories(t.inside / "hub" / "models--org--m" / "snapshots");
  fs::create_symlink(t.outside, t.inside / "hub" / "models--org--m" / "snapshots" / "link");
  testing::write_text(t.inside / "hub" / "models--org--m.tlvn.lock", "{}");
  EXPECT_TRUE(unlink_entry_confined(t.inside / "hub" / "models--org--m.tlvn.lock"));
  EXPECT_EQ(testing::names_in(t.inside / "hub"), std::vector<std::string>{"models--org--m"});
  EXPECT_TRUE(unlink_entry_confined(t.inside / "hub" / "gone.tlvn.lock"));
  EXPECT_EQ(t.sentinel(), before);
}

TEST(ConfinedDir, RefusesClimbingPaths) {
  Planted t;
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  for (const char* rel : {"..", "../outside", "a/../..", "/etc", "a//b", "."}) {
    SCOPED_TRACE(rel);
    EXPECT_FALSE(inside->open_dir(rel));
    EXPECT_FALSE(inside->make_dirs(rel));
    EXPECT_FALSE(inside->open_file(rel, O_RDONLY));
  }
}

TEST(ConfinedDir, PrivateDirectoryIsTheNodesOwnAndClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a directory of another uid";
  Planted t;
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  // One of the node's own, left open by an older version: closed down.
  ASSERT_EQ(::mkdir((t.inside / "mine").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((t.inside / "mine").c_str(), 0777), 0);
  auto mine = inside->make_private_dirs("mine/sub");
  ASSERT_TRUE(mine) << mine.error().display();
  struct stat st {};
  ASSERT_EQ(::stat((t.inside / "mine").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // One that another uid made: refused, with the reason.
  ASSERT_EQ(::mkdir((t.inside / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((t.inside / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = inside->make_private_dirs("theirs/sub");
  ASSERT_FALSE(theirs);
  EXPECT_NE(theirs.error().display().find("belongs to uid 65534"), std::string::npos) << theirs.error().display();
  EXPECT_FALSE(fs::exists(t.inside / "theirs" / "sub"));
}

// A folder made for one operation is the one this call made: a folder of
// the node's already at the name (a published repository renamed there) is
// neither taken for it nor closed to its readers, and a link is not followed.
TEST(ConfinedDir, ANewPrivateDirectoryIsNeverOneFoundAtItsName) {
  Planted t;
  const std::string before = t.sentinel();
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  ASSERT_EQ(::mkdir((t.inside / "published").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((t.inside / "published").c_str(), 0755), 0);
  auto taken = inside->make_new_private_dir("published");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().raw_os_error(), EEXIST);
  struct stat st {};
  ASSERT_EQ(::stat((t.inside / "published").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::create_directory_symlink(t.outside, t.inside / "link");
  EXPECT_FALSE(inside->make_new_private_dir("link"));
  EXPECT_FALSE(inside->make_new_private_dir("a/b"));
  auto made = inside->make_new_private_dir("fresh");
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(t.sentinel(), before);
}

TEST(ConfinedDir, OwnershipIsReadFromTheDescriptor) {
  Planted t;
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  ASSERT_TRUE(write_file_atomic_at(*inside, "own", "x"));
  EXPECT_EQ(testing::read_text(t.inside / "own"), "x");
  EXPECT_TRUE(is_regular_file_owned_by(*inside, "own", ::geteuid()));
  fs::create_symlink(t.inside / "own", t.inside / "link");
  EXPECT_FALSE(is_regular_file_owned_by(*inside, "link", ::geteuid()));
  if (::geteuid() == 0) {
    testing::write_text(t.inside / "planted", "x");
    ASSERT_EQ(::chown((t.inside / "planted").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(is_regular_file_owned_by(*inside, "planted", 0));
  }
}

TEST(ConfinedDir, FdPathReachesTheOpenedDirectoryAfterASwap) {
  Planted t;
  fs::create_directories(t.inside / "staging");
  auto inside = DirFd::open_trusted(t.inside);
  ASSERT_TRUE(inside);
  auto staging = inside->open_dir("staging");
  ASSERT_TRUE(staging);
  fs::rename(t.inside / "staging", t.inside / "aside");
  fs::create_symlink(t.outside, t.inside / "staging");
  testing::write_text(staging->fd_path() / "file", "here");
  EXPECT_EQ(testing::read_text(t.inside / "aside" / "file"), "here");
  EXPECT_FALSE(fs::exists(t.outside / "file"));
}

}  // namespace
}  // namespace tlvn::util
