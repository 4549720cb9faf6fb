// testing/ns/ns-run, which every test process runs under: whatever the
// command leaves running ends with it, however the command ends, so a test
// that dies fails at once instead of leaving its children holding its output
// open (and ctest waiting out its limit), and a test that forgets one leaves
// nothing behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::testing {
namespace {

struct Ending {
  const char* name;
  const char* last_step;  // what the command does after starting its child
  int status;             // ns-run's exit status
};

TEST(NsRun, EveryProcessTheCommandStartedEndsWithIt) {
  const Ending endings[] = {
      {"aborts", "kill -ABRT $$", 128 + SIGABRT},
      {"returns", "exit 0", 0},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const TempDir dir;
    const auto lock = dir / "held";
    // The child holds a lock on `lock` and the command's output for as long as it lives.
    const std::string script =
        std::string("exec 9>\"$0\"; flock 9; sleep 600 & echo started; ") + ending.last_step;
    const auto result = run_process({ns_run_script().string(), "sh", "-c", script, lock.string()});
    // Read to its end: nothing holds the output any longer.
    EXPECT_EQ(result.out, "started\n");
    EXPECT_EQ(result.exit_code, ending.status);
    const util::UniqueFd fd(::open(lock.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(::flock(fd.get(), LOCK_EX | LOCK_NB), 0) << "the child still runs";
  }
}

}  // namespace
}  // namespace tlvn::testing
