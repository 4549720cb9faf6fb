/*
 * Checks that an atomic write replaces the whole file with the requested mode, and that it fails
 * rather than write through a planted link.
 */
#include "util/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.hpp"

namespace tlvn::util {
namespace {

TEST(AtomicFile, ReplacesWithExactModeAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto target = dir / "state.json";
  testing::write_text(target, "old");
  // This umask would cut 0640 to 0600 if the mode were only passed at creation. It is restored
  // before the first assertion, which could return early.
  const mode_t old_umask = ::umask(077);
  auto r = write_file_atomic(target, "new", {.mode = 0640});
  ::umask(old_umask);
  ASSERT_TRUE(r);
  EXPECT_EQ(testing::read_text(target), "new");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(AtomicFile, RefusesATemporaryNameThatIsALink) {
  testing::TempDir dir;
  const auto target = dir / "f";
  // The link dangles, so following it would create "elsewhere".
  std::filesystem::create_symlink(dir / "elsewhere", dir / ".f.tmp");
  auto r = write_file_atomic(target, "x", {.temp_name = ".f.tmp"});
  EXPECT_FALSE(r);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_FALSE(std::filesystem::exists(target));
}

}  // namespace
}  // namespace tlvn::util
