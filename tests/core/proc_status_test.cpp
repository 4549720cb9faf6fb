/*
 * Checks that read_proc_status_uid answers true just when the second number on the `Uid:` line is
 * exactly `0`.
 */
#include "core/proc_status.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace {

using namespace tlvn::core;

TEST(ProcStatus, RootIsTheEffectiveUserIdZero) {
  tlvn::testing::TempDir dir;
  const auto file = dir / "status";
  // Zeros on a `Gid:` line do not count, and a `Uid:` line that ends before its second number
  // gives false, as does a missing file.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Name:\tw\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n", true},
      {"Uid:\t1000\t0\t1000\t1000\n", true},
      {"Uid:\t0\t1000\t0\t0\n", false},
      {"Uid:\t0\n", false},
      {"Uid:\t0\t00\t0\t0\n", false},  // exactly "0"
      {"Gid:\t0\t0\t0\t0\n", false},
  };
  for (const auto& [text, root] : cases) {
    tlvn::testing::write_text(file, text);
    EXPECT_EQ(read_proc_status_uid(file), root) << text;
  }
  EXPECT_FALSE(read_proc_status_uid(dir / "missing"));
}

TEST(ProcStatus, MatchesThisProcess) { EXPECT_EQ(read_proc_status_uid(), ::geteuid() == 0); }

}  // namespace
