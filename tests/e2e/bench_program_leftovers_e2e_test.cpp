// What the built worker does at start-up with the bench program copies and
// the job files of runs that were cut (SIGTERM, SIGKILL): in the node's own
// folders (here the runtime folder, private to the test's namespace),
// every copy and job file that no running benchmark holds goes, and one that
// another process holds stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "enrolled_worker/enrolled_worker.hpp"
#include "support/test_support.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::bench_program_leftovers_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A copy as a run stages it: the program's bytes, mode 0500, the node's own.
fs::path put_copy(const fs::path& dir, std::int64_t millis) {
  fs::create_directories(dir);
  const auto path = dir / ("tolvane-bench.verified." + std::to_string(millis));
  testing::write_text(path, std::string(900 << 10, 'b'));
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_exec);
  return path;
}

TEST(BenchProgramLeftoversE2e, TheNextStartRemovesTheCopiesOfCutRunsAndKeepsAHeldOne) {
  testing::EnrolledWorker worker;
  // The worker runs in a namespace of its own, with a /var/lib/tolvane that
  // this process does not see: the copies go into the runtime folder named
  // to it, one of the folders a run stages its copy in.
  const fs::path runtime = worker.dir() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string runtime_env = "TLVN_RUNTIME_DIR=" + runtime.string();
  const auto cut_by_sigkill = put_copy(runtime, 1'767'225'600'123);
  const auto cut_by_sigterm = put_copy(runtime, 1'767'225'600'456);
  // The other process of a handover, its benchmark still running.
  const auto running = put_copy(runtime, 1'767'225'600'789);
  util::UniqueFd hold(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(hold);
  ASSERT_EQ(::flock(hold.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_TRUE(worker.start({runtime_env})) << worker.log();
  // The start-up removal runs beside the connection: waited on.
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(cut_by_sigkill); })) << worker.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(cut_by_sigterm); })) << worker.log();
  EXPECT_TRUE(fs::exists(running));
  (void)worker.stop();

  // Once its run is over too (its hold gone with it), the next start takes it.
  hold.reset();
  ASSERT_TRUE(worker.start({runtime_env})) << worker.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(running); })) << worker.log();
  (void)worker.stop();
}

TEST(BenchProgramLeftoversE2e, TheNextStartRemovesTheJobFilesOfCutRunsAndKeepsAHeldOne) {
  testing::EnrolledWorker worker;
  const fs::path runtime = worker.dir() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  const std::string runtime_env = "TLVN_RUNTIME_DIR=" + runtime.string();
  const auto put_job = [&](std::int64_t result_id) {
    const auto path = runtime / ("bench-job-" + std::to_string(result_id) + "-1767225600123.json");
    testing::write_text(path, R"({"baseUrl":"http://127.0.0.1:8011","model":"org/model"})");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    return path;
  };
  const auto cut_by_sigkill = put_job(71);
  const auto cut_by_sigterm = put_job(72);
  // The other process of a handover, its benchmark still running.
  const auto running = put_job(73);
  util::UniqueFd hold(::open(running.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(hold);
  ASSERT_EQ(::flock(hold.get(), LOCK_EX | LOCK_NB), 0);
  // Not a job file's name: the operator's, whatever it looks like.
  const auto other = runtime / "bench-job-notes.json";
  testing::write_text(other, "{}");

  ASSERT_TRUE(worker.start({runtime_env})) << worker.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(cut_by_sigkill); })) << worker.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(cut_by_sigterm); })) << worker.log();
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(other));
  (void)worker.stop();

  hold.reset();
  ASSERT_TRUE(worker.start({runtime_env})) << worker.log();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(running); })) << worker.log();
  EXPECT_TRUE(fs::exists(other));
  (void)worker.stop();
}

}  // namespace
}  // namespace tlvn::bench_program_leftovers_e2e
