// The watcher's check against the node's own writes, on a clock the test moves.
#include "cache/watch_suppression.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Suppression : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  CacheWatchSuppression record{[this] { return now; }};
  const fs::path hub = "/cache/hub";

  bool external(std::initializer_list<fs::path> paths) {
    const std::vector<fs::path> list(paths);
    return record.batch_is_external(hub, list);
  }
};

TEST_F(Suppression, OverlappingWritesStayQuietUntilTwoSecondsAfterTheLast) {
  const fs::path file = hub / "models--org--name/blobs/abc";
  std::optional<CacheWatchGuard> first = record.suppress("org/name");
  std::optional<CacheWatchGuard> second = record.suppress("org/name");
  EXPECT_EQ(record.snapshot_for_tests().active.at("models--org--name"), 2u);
  first.reset();
  now += 10s;
  EXPECT_FALSE(external({file}));
  second.reset();
  now += 1999ms;
  EXPECT_FALSE(external({file}));
  now += 1ms;  // the window's end is no longer inside it
  EXPECT_TRUE(external({file}));
  EXPECT_TRUE(record.snapshot_for_tests().quiet_until.empty());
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
  std::optional<CacheWatchGuard> guard = record.suppress("org/name");
  for (const auto& name : own) EXPECT_FALSE(external({hub / name})) << name;
  guard.reset();
  now += 2s;
  for (const auto& name : own) EXPECT_TRUE(external({hub / name})) << name;
  // The per-file staging folder itself is the node's and holds no model.
  EXPECT_FALSE(external({hub / ".staging-tmp"}));
  // A suffix that only looks like a staging one names a repository of its own.
  guard.emplace(record.suppress("org/name"));
  EXPECT_TRUE(external({hub / "models--org--name.staging-tmp-1/x"}));
  EXPECT_TRUE(external({hub / "models--org--other.tlvn.lock"}));
}

TEST_F(Suppression, BatchesTouchingAnyOtherRepositoryOrNoneAreHandled) {
  const auto guard = record.suppress("org/name");
  EXPECT_TRUE(external({hub / "models--org--name/refs/main", hub / "models--org--other/refs/main"}));
  EXPECT_TRUE(external({hub / ".staging-tmp/models--org--other/x", hub / "version.txt"}));
  EXPECT_TRUE(external({hub / ".staging-tmp", hub / "version.txt"}));
  EXPECT_TRUE(external({hub}));
  // Outside the hub is ignored; a batch with one suppressed repository besides is suppressed.
  EXPECT_FALSE(external({"/elsewhere/models--x--y", hub / "models--org--name"}));
  EXPECT_FALSE(record.batch_is_external("/cache/hub/", std::vector<fs::path>{hub / "models--org--name/x"}));
}

TEST_F(Suppression, ANewWriteInsideTheQuietWindowIsActiveAgain) {
  std::optional<CacheWatchGuard> guard = record.suppress("org/name");
  guard.reset();
  EXPECT_EQ(record.snapshot_for_tests().quiet_until.at("models--org--name"), now + 2s);
  now += 1s;
  guard.emplace(record.suppress("org/name"));
  auto snap = record.snapshot_for_tests();
  EXPECT_TRUE(snap.quiet_until.empty());
  EXPECT_EQ(snap.active.at("models--org--name"), 1u);
  now += 1h;
  EXPECT_FALSE(external({hub / "models--org--name/x"}));
  // A moved guard releases once.
  CacheWatchGuard moved = std::move(*guard);
  guard.reset();
  EXPECT_EQ(record.snapshot_for_tests().active.size(), 1u);
}

}  // namespace
}  // namespace tlvn::cache
