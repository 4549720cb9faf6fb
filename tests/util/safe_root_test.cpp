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

}  // namespace
}  // namespace tlvn::util
