// The watcher's check against the node's own writes, each held by a write
// transaction, on a clock the test moves.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

#include "cache/cache_watcher.hpp"
#include "cache/write_transaction.hpp"
#include "fake_clock/fake_clock.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Suppression : public ::testing::Test {
 protected:
  void SetUp() override { measure_watch_quiet_windows_on(*state, clock); }

  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(3'600'000);
  CommandStatePtr state = std::make_shared<CommandState>();
  const fs::path hub = "/cache/hub";

  bool external(std::initializer_list<fs::path> paths) {
    const std::vector<fs::path> list(paths);
    return watch_batch_is_external(*state, hub, list);
  }
  // A write of the repository, its target held by the caller (as a stage
  // operation's is), so that two may overlap.
  std::optional<CacheWriteTransaction> write(std::string repo_id) {
    boost::asio::io_context io;
    auto begun = boost::asio::co_spawn(
        io, CacheWriteTransaction::begin(state->part<ModelTargetLockRegistry>(), WriteScope{.repo_id = std::move(repo_id), .target_held = true, .state = state}),
        boost::asio::use_future);
    io.run();
    auto write = begun.get();
    EXPECT_TRUE(write);
    return write;
  }
};

TEST_F(Suppression, OverlappingWritesStayQuietUntilTwoSecondsAfterTheLast) {
  const fs::path file = hub / "models--org--name/blobs/abc";
  std::optional<CacheWriteTransaction> first = write("org/name");
  std::optional<CacheWriteTransaction> second = write("org/name");
  // Both writes count: the end of one leaves the other holding the repository.
  first.reset();
  clock->advance(10s);
  EXPECT_FALSE(external({file}));
  second.reset();
  clock->advance(1999ms);
  EXPECT_FALSE(external({file}));
  clock->advance(1ms);  // the window's end is no longer inside it
  EXPECT_TRUE(external({file}));
  EXPECT_TRUE(external({file})) << "an ended window stays ended";
}

// Every name the node keeps beside a repository, and its per-file staging,
// belongs to that repository: suppressed while it is written, someone
// else's change otherwise.
TEST_F(Suppression, TheNodesOwnNamesBelongToTheirRepository) {
  const std::string rev(40, 'a');
  const std::vector<std::string> own = {"models--org--name.tlvn.lock",
                                        "models--org--name.tlvn.manifest.ok",
                                        "models--org--name.tlvn.manifest.ok.tmp",
                                        "models--org--name.staging-tmp/blobs/x",
                                        "models--org--name.staging-tmp-" + rev + "/.tlvn-staging-revision",
                                        ".staging-tmp/models--org--name/" + rev + "/w.bin",
                                        ".staging-tmp/models--org--name"};
  std::optional<CacheWriteTransaction> writing = write("org/name");
  for (const auto& name : own) EXPECT_FALSE(external({hub / name})) << name;
  writing.reset();
  clock->advance(2s);
  for (const auto& name : own) EXPECT_TRUE(external({hub / name})) << name;
  // The per-file staging folder itself is the node's and holds no model,
  // nor does a folder under a removal name, where a copy into the hub makes
  // and marks its staging folder before it takes the staging name.
  EXPECT_FALSE(external({hub / ".staging-tmp"}));
  EXPECT_FALSE(external({hub / ".tlvn-removing-0123abcd", hub / ".tlvn-removing-0123abcd/.tlvn-staging-revision"}));
  // A suffix that only looks like a staging one names a repository of its own.
  writing.emplace(std::move(*write("org/name")));
  EXPECT_TRUE(external({hub / "models--org--name.staging-tmp-1/x"}));
  EXPECT_TRUE(external({hub / "models--org--other.tlvn.lock"}));
}

TEST_F(Suppression, BatchesTouchingAnyOtherRepositoryOrNoneAreHandled) {
  const auto writing = write("org/name");
  EXPECT_TRUE(external({hub / "models--org--name/refs/main", hub / "models--org--other/refs/main"}));
  EXPECT_TRUE(external({hub / ".staging-tmp/models--org--other/x", hub / "version.txt"}));
  EXPECT_TRUE(external({hub / ".staging-tmp", hub / "version.txt"}));
  EXPECT_TRUE(external({hub}));
  // Outside the hub is ignored; a batch with one suppressed repository besides is suppressed.
  EXPECT_FALSE(external({"/elsewhere/models--x--y", hub / "models--org--name"}));
  EXPECT_FALSE(watch_batch_is_external(*state, "/cache/hub/", std::vector<fs::path>{hub / "models--org--name/x"}));
}

TEST_F(Suppression, ANewWriteInsideTheQuietWindowIsActiveAgain) {
  std::optional<CacheWriteTransaction> writing = write("org/name");
  writing.reset();
  clock->advance(1s);
  EXPECT_FALSE(external({hub / "models--org--name/x"})) << "inside the quiet window";
  writing.emplace(std::move(*write("org/name")));
  clock->advance(1h);
  EXPECT_FALSE(external({hub / "models--org--name/x"}));
  // A moved write releases once: the shell it leaves behind holds nothing.
  CacheWriteTransaction moved = std::move(*writing);
  writing.reset();
  clock->advance(1h);
  EXPECT_FALSE(external({hub / "models--org--name/x"}));
}

}  // namespace
}  // namespace tlvn::cache
