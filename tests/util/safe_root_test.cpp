#include "util/safe_root.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.hpp"

namespace tlvn::util {
namespace {

namespace fs = std::filesystem;

// A folder of another user's: the node is root, or the user it runs as.
constexpr uid_t kOtherUid = 1001;
constexpr gid_t kOtherGid = 1001;

struct RootRow {
  const char* name;
  // Where the odd folder is: the root itself, or the folder above it.
  bool above;
  mode_t mode;
  uid_t owner;  // 0: the node's own (root, or the user the test runs as)
  gid_t group;
  // The fix the refusal names; empty when the root is allowed.
  const char* fix;
};

// The folders from "/" down to ROOT/hub, each as the row says: the node
// writes there only when nobody but root and the node can move its entries.
TEST(SafeRoot, TableOfRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  const RootRow rows[] = {
      {"root 0755", false, 0755, 0, 0, ""},
      {"root 1777 (sticky, as /tmp)", false, 01777, 0, 0, ""},
      {"root:group 3775 (setgid and sticky)", false, 03775, 0, kOtherGid, ""},
      {"0777", false, 0777, 0, 0, "chmod +t {}` or `chmod go-w {}"},
      {"0775, writable by its group", false, 0775, 0, kOtherGid, "chmod +t {}` or `chmod go-w {}"},
      {"owned by another uid", false, 0755, kOtherUid, kOtherGid, "chown root {}"},
      {"a folder above the hub at 0777", true, 0777, 0, 0, "chmod +t {}` or `chmod go-w {}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    const fs::path above = tmp / "shared";
    const fs::path root = above / "models";
    const fs::path hub = root / "hub";
    fs::create_directories(hub);
    for (const auto& dir : {above, root, hub}) ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path odd = row.above ? above : root;
    ASSERT_EQ(::chown(odd.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(::chmod(odd.c_str(), row.mode), 0);

    const auto checked = check_safe_root(hub);
    if (*row.fix == '\0') {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().code(), std::errc::operation_not_permitted);
    const std::string text = checked.error().display();
    EXPECT_NE(text.find("\"" + hub.string() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("the folder \"" + odd.string() + "\""), std::string::npos) << text;
    EXPECT_NE(text.find(fmt::format("owner uid {}, mode {:04o}", row.owner, row.mode)), std::string::npos) << text;
    const std::string fix = fmt::format(fmt::runtime(row.fix), odd.string(), odd.string());
    EXPECT_NE(text.find("`" + fix + "`"), std::string::npos) << text;
  }
}

// The hub not made yet is made by the node below folders just checked; a
// root reached through a link the operator configured is judged where it
// leads.
TEST(SafeRoot, AMissingHubAndAConfiguredLinkAreJudgedByWhatStands) {
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  fs::create_directories(tmp / "real");
  ASSERT_EQ(::chmod((tmp / "real").c_str(), 0755), 0);
  fs::create_directory_symlink(tmp / "real", tmp / "configured");
  EXPECT_TRUE(check_safe_root(tmp / "configured" / "hub"));
  ASSERT_EQ(::chmod((tmp / "real").c_str(), 0777), 0);
  const auto checked = check_safe_root(tmp / "configured" / "hub");
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().display().find("the folder \"" + (tmp / "real").string() + "\""), std::string::npos)
      << checked.error().display();
}

struct LinkRow {
  const char* name;
  // The folder holding the configured link, its mode, and the link's owner.
  mode_t holder_mode;
  uid_t link_owner;  // 0: the node's own
  // The configured root, below the test's folder; {} is where the link is.
  const char* configured;
  // The entry the refusal names (below the test's folder) and what it says;
  // empty when the root is allowed.
  const char* named;
  const char* says;
};

// A root reached through a link is judged as the kernel reaches it: the
// folder holding the link must meet the rule as much as the folders the link
// leads to, the link must be root's or the node's, and a ".." (which a writer
// could collapse where the kernel climbs out of a link) is refused.
TEST(SafeRoot, LinksAndParentStepsOnTheWay) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give links to other users";
  const LinkRow rows[] = {
      {"root's link in a 0755 folder", 0755, 0, "shared/cache/hub", "", ""},
      {"root's link in a 0777 folder", 0777, 0, "shared/cache/hub", "shared", "owner uid 0, mode 0777"},
      {"another uid's link in a 1777 folder", 01777, kOtherUid, "shared/cache/hub", "shared/cache",
       "the link \"{}\" (owner uid 1001)"},
      {"a \"..\" after a link", 0755, 0, "shared/cache/../hubroot/hub", "", "holds \"..\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testing::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const fs::path safe = tmp / "safe" / "dir";
    fs::create_directories(safe / "hub");
    fs::create_directories(tmp / "shared" / "hubroot" / "hub");
    for (const auto& dir : {tmp / "safe", safe, safe / "hub", tmp / "shared" / "hubroot", tmp / "shared" / "hubroot" / "hub"})
      ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((tmp / "shared").c_str(), row.holder_mode), 0);
    fs::create_directory_symlink(safe, tmp / "shared" / "cache");
    ASSERT_EQ(::lchown((tmp / "shared" / "cache").c_str(), row.link_owner, row.link_owner), 0);
    const fs::path root = tmp / row.configured;

    const auto checked = check_safe_root(root);
    if (*row.says == '\0') {
      EXPECT_TRUE(checked) << checked.error().display();
      continue;
    }
    EXPECT_FALSE(checked);
    if (checked) continue;
    EXPECT_EQ(checked.error().code(), std::errc::operation_not_permitted);
    const std::string text = checked.error().display();
    EXPECT_NE(text.find("Not writing in \"" + root.string() + "\""), std::string::npos) << text;
    const std::string named = (tmp / row.named).string();
    EXPECT_NE(text.find(fmt::format(fmt::runtime(row.says), named)), std::string::npos) << text;
    if (*row.named != '\0') {
      EXPECT_NE(text.find(named), std::string::npos) << text;
    }
    EXPECT_NE(text.find("fix it with"), std::string::npos) << text;
    EXPECT_FALSE(ensure_safe_root(root));
  }
}

// The gate of a write makes a missing hub itself; a hub another user made
// after a first look found none is refused, not written in.
TEST(SafeRoot, AHubMadeByAnotherUserAfterTheFirstLookIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other users";
  testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path root = tmp / "models";
  fs::create_directory(root);
  ASSERT_EQ(::chmod(root.c_str(), 01777), 0);
  const fs::path hub = root / "hub";
  ASSERT_TRUE(check_safe_root(hub));

  ASSERT_EQ(::mkdir(hub.c_str(), 0777), 0);
  ASSERT_EQ(::chown(hub.c_str(), kOtherUid, kOtherGid), 0);
  ASSERT_EQ(::chmod(hub.c_str(), 0777), 0);
  const auto gated = ensure_safe_root(hub);
  ASSERT_FALSE(gated);
  EXPECT_NE(gated.error().display().find("the folder \"" + hub.string() + "\" (owner uid 1001, mode 0777)"),
            std::string::npos)
      << gated.error().display();

  // Missing at the gate: the node's own folder stands at the name after it.
  fs::remove(hub);
  ASSERT_TRUE(ensure_safe_root(hub / "deeper"));
  struct stat st {};
  ASSERT_EQ(::lstat((hub / "deeper").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 022, 0u);
}

}  // namespace
}  // namespace tlvn::util
