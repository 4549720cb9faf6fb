// Purge of an interrupted staging's leftovers on a real hub, run as the job
// on the blocking pool.
#include "cache/purge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cache/hub_layout.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/cache_watcher.hpp"
#include "fake_clock/fake_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::HubFixture;
using testing::kRevisionA;

// Runs the purge coroutine on real hub trees in temporary directories and compares its result and
// the files left behind. Each test fills a hub through HubFixture, calls run_purge with the cache
// root and a repo id, then checks what went and what stayed. A caller that wants to inspect the
// command state afterwards passes its own; otherwise each run gets a fresh one. The last test
// checks the rounding of byte counts to GiB on its own.
std::expected<PurgeResult, std::string> run_purge(const fs::path& root, const std::string& id,
                                                  CommandStatePtr state = std::make_shared<CommandState>()) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, purge_partial_state_task(state, root, id), boost::asio::use_future);
  io.run();
  return result.get();
}

TEST(Purge, CompleteRepositoryKeepsItselfLosesItsStaging) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  const auto repo = hub.add_repo("org/name", kRevisionA, {{"m.gguf", "weights"}});
  hub.mark_owned("org/name");
  const auto staging =
      hub.add_sibling_dir("org/name", ".staging-tmp-" + std::string(kRevisionA), {{"part", std::string(3 << 20, 'x')}});
  // A second staging layout, one folder per revision below a shared .staging-tmp. The purge has to
  // clear both.
  const auto planned = hub.hub() / ".staging-tmp/models--org--name" / std::string(kRevisionA);
  testing::write_file(planned / "f", std::string(2 << 20, 'y'));
  const auto state = std::make_shared<CommandState>();
  // The quiet window after the purge stays open while the test looks.
  measure_watch_quiet_windows_on(*state, std::make_shared<testing::FakeClock>(0));
  const auto r = run_purge(dir.path(), "org/name", state);
  ASSERT_TRUE(r.has_value()) << r.error();
  // The first flag is set when staging was removed, the second when the repository itself was. The
  // next test has them the other way round.
  EXPECT_EQ(*r, (PurgeResult{0.0, true, false}));  // 5 MiB is 0.00 GiB
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(planned));
  EXPECT_TRUE(repo_snapshot_complete(repo));
  EXPECT_TRUE(repo_owned_by_node(repo));
  EXPECT_FALSE(watch_batch_is_external(*state, hub.hub(), std::vector<fs::path>{hub.hub() / "models--org--name"}))
      << "the purge's own removals are in their quiet window";
}

TEST(Purge, IncompleteRepositoryGoesWithItsMarkerOthersStay) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  // With only a snapshot added the repository is incomplete, so the purge takes it whole, although
  // it carries the node's marker.
  const auto repo = hub.add_snapshot("org/name", kRevisionA, {{"m.gguf", std::string(1 << 20, 'w')}});
  hub.mark_owned("org/name");
  // Leftovers of one name that are not directories, and repositories whose
  // names merely begin with the name, stay.
  testing::write_file(hub.hub() / "models--org--name.staging-tmp", "a file");
  // The link leads to the hub itself, so a removal that followed it would empty the whole hub.
  fs::create_directory_symlink(hub.hub(), hub.hub() / "models--org--name.staging-tmp-link");
  const auto extra = hub.add_repo("org/name-extra", kRevisionA, {{"m", "x"}});
  // Incomplete as well, so matching by name prefix instead of the exact name would remove it.
  const auto extra_incomplete = hub.add_snapshot("org/name-extra2", kRevisionA, {{"m", "x"}});
  const auto r = run_purge(dir.path(), "org/name");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (PurgeResult{0.0, false, true}));
  EXPECT_FALSE(fs::exists(repo));
  EXPECT_FALSE(repo_owned_by_node(repo));
  EXPECT_TRUE(fs::is_regular_file(hub.hub() / "models--org--name.staging-tmp"));
  EXPECT_TRUE(fs::is_symlink(hub.hub() / "models--org--name.staging-tmp-link"));
  EXPECT_TRUE(repo_snapshot_complete(extra));
  EXPECT_TRUE(fs::exists(extra_incomplete));
}

TEST(Purge, FreedSizeAndNothingToRemove) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  // 0.015 GiB is 16106127.36 bytes, so this is the first whole byte count above the half and
  // rounds up to 0.02.
  hub.add_sibling_dir("org/big", ".staging-tmp", {{"part", std::string(16106128, 'z')}});
  const auto r = run_purge(dir.path(), "org/big");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, (PurgeResult{0.02, true, false}));  // just over 0.015 GiB

  // A second purge finds nothing, and that is a plain zero result, not an error. The same holds
  // for a root that does not exist.
  EXPECT_EQ(run_purge(dir.path(), "org/big"), (PurgeResult{0.0, false, false}));
  EXPECT_EQ(run_purge(dir / "no-such-root", "org/big"), (PurgeResult{0.0, false, false}));
  // An id of blanks alone counts as missing.
  EXPECT_EQ(run_purge(dir.path(), " \t "), std::unexpected(std::string("purge_repo_required: a repo id is required")));
}

TEST(GbRounding, TwoDecimalsHalvesAwayFromZero) {
  EXPECT_EQ(bytes_to_gb_2dp(0), 0.0);
  EXPECT_EQ(bytes_to_gb_2dp(1ull << 30), 1.0);
  // 0.125 is exact in binary, so this is a true tie: away from zero gives 0.13, where rounding
  // half to even would give 0.12.
  EXPECT_EQ(bytes_to_gb_2dp((1ull << 30) / 8), 0.13);  // 0.125
  // The half lies at 5368709.12 bytes, so this count is just above it and the next one just below.
  EXPECT_EQ(bytes_to_gb_2dp(5368710), 0.01);           // 0.005 and a little
  EXPECT_EQ(bytes_to_gb_2dp(5368708), 0.0);
  EXPECT_EQ(bytes_to_gb_2dp(1'207'959'552), 1.13);  // 1.125
  EXPECT_EQ(bytes_to_gb_2dp(1'610'612'736), 1.5);
  // One byte short of 1 GiB still rounds up to 1.0.
  EXPECT_EQ(bytes_to_gb_2dp(1'073'741'823), 1.0);
}

}  // namespace
}  // namespace tlvn::cache
