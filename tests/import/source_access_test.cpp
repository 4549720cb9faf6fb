#include "import/source_access.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;

// Runs `plant` in a child that is another local user (uid 2000), as someone
// who can write a shared hub would. Whether it succeeded.
bool as_other_user(const std::function<bool()>& plant) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool ok = ::setresgid(2000, 2000, 2000) == 0 && ::setresuid(2000, 2000, 2000) == 0 && plant();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replaces `entry` by a link to `target`, keeping the entry under another name.
bool swap_for_link(const fs::path& entry, const fs::path& target) {
  const fs::path kept = entry.native() + ".kept";
  return ::rename(entry.c_str(), kept.c_str()) == 0 && ::symlink(target.c_str(), entry.c_str()) == 0;
}

// A move of an import source into the node's staging renames the folder into
// the folder it reached without a link: one planted in the hub by another
// user on the way to the destination stops the move, and the source folder
// never lands where the link leads (a folder that user can read).
TEST(SourceAccess, AMoveIntoTheHubFollowsNoLinkPlantedOnTheDestinationsWay) {
  struct Case {
    const char* name;
    const char* swapped;  // below the hub: what the other user replaces by a link
    const char* lure;     // below the other user's folder: where the link leads
  };
  const Case cases[] = {
      {"the staging folder", "staging", "."},
      {"the snapshots folder inside it", "staging/snapshots", "snapshots"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path hub = base / "hub";
    const fs::path source = base / "src" / "model";
    const fs::path lure = hub / "lure";  // the other user's own folder
    fs::create_directories(hub / "staging" / "snapshots");
    fs::create_directories(source);
    testing::write_text(source / "w.bin", "weights");
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(hub.c_str(), 0777), 0);  // a shared hub
    ASSERT_EQ(::chmod((hub / "staging").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((base / "src").c_str(), 0700), 0);
    struct stat st {};
    ASSERT_EQ(::stat(source.c_str(), &st), 0);
    const SourceIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                                  std::nullopt};
    ASSERT_TRUE(as_other_user([&] {
      return ::mkdir(lure.c_str(), 0777) == 0 && ::mkdir((lure / "snapshots").c_str(), 0777) == 0 &&
             swap_for_link(hub / c.swapped, (lure / c.lure).lexically_normal());
    })) << c.name;

    auto moved = rename_source_dir(source, identity, hub / "staging" / "snapshots" / "rev");
    EXPECT_FALSE(moved) << c.name;
    EXPECT_TRUE(fs::exists(source / "w.bin")) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(lure / "snapshots" / "rev"))) << c.name;
  }
}

}  // namespace
}  // namespace tlvn::import
