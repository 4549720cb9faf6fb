// The read-mostly cache commands: the inventory pull from published state,
// the description of a cached revision, the shared-origin probe and the
// status refresh.
#include "staging/cache_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "modules/staging/staging_commands.hpp"
#include "../cache/cache_link_support.hpp"
#include "cache/inventory_events.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/weights_verification.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "util/digest.hpp"

namespace tlvn::staging {
namespace {

namespace fs = std::filesystem;
using cache::read_mbps;
using link::Json;
using testing::CacheLink;
using testing::HubFixture;

// Runs the cache commands against scratch folders and compares their replies down to the JSON text
// or the exact error. The inventory pull is an ordinary call that answers from what the
// CommandState holds, while describing, probing and refreshing are coroutines that a CommandNode's
// link runs to completion. HubFixture lays out the repositories, for the primary cache as well as
// for a shared origin. Expected manifests are computed apart from the command, with the sha256sum
// program, so that an error in the command's own hashing cannot hide.
struct PullCase {
  std::string name;
  std::string payload;
  std::string outcome;  // the reply's keys joined by ",", or the error's display
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// PullCase; failures then show the case name instead of raw bytes.
void PrintTo(const PullCase& c, std::ostream* os) { *os << c.name; }

class InventoryPull : public ::testing::TestWithParam<PullCase> {};

TEST_P(InventoryPull, AnswersKindsInOrderOfFirstMentionOrRefusesThePayload) {
  const auto& c = GetParam();
  // The temporary link lives until the end of this statement, and the pull needs it no longer than
  // that.
  const auto r = modules::pull_inventory_command(Json::parse(c.payload), *CacheLink().ctx);
  std::string outcome;
  if (r) {
    // The keys are joined in the order the reply holds them, so the comparison checks the order of
    // first mention too: cache, 5, models, cache gives "cache,models".
    for (const auto& [key, value] : r->items()) outcome += (outcome.empty() ? "" : ",") + key;
  } else {
    outcome = r.error().display();
  }
  EXPECT_EQ(outcome, c.outcome);
}

// Entries that are not text are skipped, and a list with nothing else in it is refused like an
// empty one. An unknown name refuses the whole request, even beside a known kind.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InventoryPull,
    ::testing::Values(PullCase{"repeated_and_non_text", R"({"kinds":["cache",5,"models","cache"]})", "cache,models"},
                      PullCase{"all_three", R"({"kinds":["containers","models","cache"]})", "containers,models,cache"},
                      PullCase{"empty", R"({"kinds":[]})", "bad payload: kinds must be a non-empty array"},
                      PullCase{"no_text", R"({"kinds":[1,2]})", "bad payload: kinds must be a non-empty array"},
                      PullCase{"missing", R"({})", "bad payload: kinds must be a non-empty array"},
                      PullCase{"not_array", R"({"kinds":"models"})", "bad payload: kinds must be a non-empty array"},
                      PullCase{"unknown_kind", R"({"kinds":["models","gpus"]})",
                               "bad payload: unknown inventory kind: gpus"}),
    [](const auto& info) { return info.param.name; });

TEST(InventoryPullValues, CacheIsEmptyBeforeTheFirstStatusPassThenTheLastPublishedReport) {
  CacheLink link;
  const auto& ctx = link.ctx;
  CommandState& state = *ctx->state;
  // With nothing published yet each kind still answers in its full shape, with empty lists and
  // empty digests; only cacheReady is null.
  const auto before = modules::pull_inventory_command(Json::parse(R"({"kinds":["cache","models","containers"]})"), *ctx);
  ASSERT_TRUE(before);
  EXPECT_EQ((*before)["cache"].dump(), R"({"cacheStatus":[],"cacheReady":null,"cacheCritical":false,"digest":""})");
  EXPECT_EQ((*before)["models"].dump(), R"({"models":[],"digest":"","truncated":false})");
  EXPECT_EQ((*before)["containers"].dump(), R"({"containers":[],"digest":""})");

  // Only the second of the two roots is critical, which is enough to make the whole report
  // critical.
  cache::publish_cache_status_report(state, Json::parse(R"([{"id":0,"critical":false},{"id":1,"critical":true}])"),
                                     Json::parse(R"({"local_ok":true})"));
  const auto after = modules::pull_inventory_command(Json::parse(R"({"kinds":["cache"]})"), *ctx);
  ASSERT_TRUE(after);
  const Json& cache = (*after)["cache"];
  EXPECT_EQ(cache["cacheStatus"].size(), 2u);
  EXPECT_EQ(cache["cacheReady"], Json::parse(R"({"local_ok":true})"));
  EXPECT_TRUE(cache["cacheCritical"].get<bool>());
  // The pull passes on the digest stored with the published report, so both readers see the same
  // value.
  EXPECT_EQ(cache["digest"], cache::cache_report_snapshot(state)->digest);
}

// A worker's connection over a primary cache in a scratch folder.
struct CommandNode {
  // The order of the members matters: primary is formed from dir and hub from primary, and the
  // folder is removed only after everything that uses it is gone.
  testing::TempDir dir;
  fs::path primary = dir.path() / "primary";
  HubFixture hub{primary};
  // A pointer, because the link needs the manifest's path and the manifest is written only in the
  // constructor's body.
  std::unique_ptr<CacheLink> link;

  // The extra text is spliced into the manifest's JSON, so it must begin with a comma and hold
  // complete members.
  explicit CommandNode(const std::string& manifest_extra = "") {
    fs::create_directories(primary / "hub");
    link = std::make_unique<CacheLink>(testing::write_cache_manifest(dir.path(), primary, manifest_extra));
  }
  // Blocks until the command's coroutine has answered, so a test that must see it waiting spawns
  // it instead.
  link::ModuleResult describe(const std::string& repo, const std::string& revision) {
    return link->run(modules::describe_model_files_command(link->ctx, DescribeModelFilesPayload{repo, revision}));
  }
};

// The manifest sha256sum gives for the snapshot's files.
Json manifest_by_sha256sum(const fs::path& snapshot) {
  std::vector<std::string> paths;
  // is_regular_file follows symbolic links, so a snapshot entry that links to a file elsewhere is
  // listed under its own path in the snapshot.
  for (fs::recursive_directory_iterator it(snapshot), end; it != end; ++it)
    if (fs::is_regular_file(it->path())) paths.push_back(it->path().lexically_relative(snapshot).string());
  // Directory iteration has no fixed order, and the root hash depends on the order of the files.
  std::sort(paths.begin(), paths.end());
  Json files = Json::array();
  std::string lines;
  std::uint64_t total = 0;
  for (const auto& p : paths) {
    const auto r = testing::run_process({"sha256sum", (snapshot / p).string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // sha256sum prints the 64 hex digits first and the file's name after them.
    const std::string digest = r.out.substr(0, 64);
    const auto size = fs::file_size(snapshot / p);
    files.push_back({{"path", p}, {"sha256", digest}, {"size", size}});
    // Each file adds three lines: path, digest and size in decimal. A two-byte config.json
    // therefore ends its part with a line reading 2, and the hash over all parts is root_sha256.
    lines += p + "\n" + digest + "\n" + std::to_string(size) + "\n";
    total += size;
  }
  return {{"version", 1}, {"files", files}, {"total_size", total}, {"root_sha256", util::sha256_hex(lines)}};
}

// The snapshot's folder is named by the revision in lower case, so an upper-case request succeeds
// only if its case is evened out before the lookup. The manifest covers 2 + 70,000 bytes.
TEST(DescribeModelFiles, ListsTheSnapshotAsSha256sumSeesItAlsoForAnUpperCaseRevision) {
  CommandNode node;
  const auto repo = node.hub.add_repo("org/model", testing::kRevisionA,
                                      {{"config.json", "{}"}, {"w/model.safetensors", std::string(70000, 'x')}});
  std::string upper(testing::kRevisionA);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const auto described = node.describe("org/model", upper);
  ASSERT_TRUE(described) << described.error().display();
  EXPECT_EQ(*described, manifest_by_sha256sum(repo / "snapshots" / std::string(testing::kRevisionA)));
}

// A hub others may move entries in is described all the same, and nothing
// is recorded in it; made sticky, the same description leaves the node's
// verification marker beside the repository.
TEST(DescribeModelFiles, AnswersInAHubOthersMayMoveEntriesInButLeavesItsMarkerOnlyInASafeOne) {
  // Both modes let every user write; the sticky bit in 01777 limits renaming and removing an entry
  // to its owner, the folder's owner and root.
  for (const mode_t mode : {0777, 01777}) {
    SCOPED_TRACE(mode);
    CommandNode node;
    const auto repo = node.hub.add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
    ASSERT_EQ(::chmod(node.hub.hub().c_str(), mode), 0);
    const auto described = node.describe("org/model", std::string(testing::kRevisionA));
    ASSERT_TRUE(described) << described.error().display();
    EXPECT_EQ(*described, manifest_by_sha256sum(repo / "snapshots" / std::string(testing::kRevisionA)));
    // The description is the same in both rounds; only the marker differs, present under 01777 and
    // missing under 0777.
    EXPECT_EQ(fs::exists(cache::manifest_ok_marker_path(repo)), mode == 01777);
  }
}

TEST(DescribeModelFiles, RefusalsNameTheRepositoryAndWhatIsWrong) {
  CommandNode node;
  const std::string rev_a(testing::kRevisionA);
  const std::string rev_b(testing::kRevisionB);
  node.hub.add_repo("org/model", rev_a, {{"config.json", "{}"}});
  // A repository directory that is a link to a complete repository outside the hub.
  HubFixture elsewhere(node.dir.path() / "elsewhere");
  const auto outside = elsewhere.add_repo("org/out", rev_a, {{"config.json", "{}"}});
  // The repository behind the link is complete and holds the requested revision, so only its place
  // outside the hub can cause the refusal.
  fs::create_symlink(outside, node.hub.repo_dir("org/linked"));
  // This one has a snapshot but no ref naming it, and org/gone below has a ref but no snapshot;
  // the two halves give different errors.
  node.hub.add_snapshot("org/partial", rev_a, {{"config.json", "{}"}});
  node.hub.write_ref("org/gone", "main", rev_a);

  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"org/linked", rev_a}, "model repository resolves outside the primary cache"},
      {{"org/model", rev_b}, "model org/model holds revision " + rev_a + ", not " + rev_b},
      {{"org/partial", rev_a}, "model org/partial has no complete exact revision"},
      {{"org/gone", rev_a}, "model org/gone revision " + rev_a + " is incomplete"},
      {{"org/absent", rev_a},
       "model org/absent is not present in the primary cache: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
  };
  for (const auto& [request, text] : cases) {
    const auto r = node.describe(request.first, request.second);
    ASSERT_FALSE(r) << request.first;
    // The whole error is compared, its kind as well as its text, so a change of wording in the
    // command has to be made here too.
    EXPECT_EQ(r.error(), link::ModuleError::other(text)) << request.first;
  }
  // The primary hub itself swapped for a link to that other hub.
  fs::rename(node.primary / "hub", node.dir.path() / "hub-aside");
  // Comes after the cases above because it replaces the hub they use. The other hub holds a
  // complete org/out, so following the link would have answered the request.
  fs::create_directory_symlink(elsewhere.hub(), node.primary / "hub");
  const auto through = node.describe("org/out", rev_a);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error(),
            link::ModuleError::other("resolve primary model hub: " +
                                     std::make_error_code(std::errc::too_many_symbolic_link_levels).message()));
}

// What is described is offered to peers: a model of uid 1001 that not
// every local user may read, or reach (a readable one below a folder only
// its owner enters), is refused and nothing is written beside it; one they
// may read and reach is described.
TEST(DescribeModelFiles, AUsersPrivateModelIsRefused) {
  // Changing a file's owner needs root, so other runs skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give repositories to another user";
  struct Case {
    const char* name;
    mode_t folders, files, above;
    bool described;
  };
  // The modes are those of the repository's folders, its files and the primary folder above. The
  // second case has readable files but a 0700 folder over them, so other users cannot reach them.
  // In the third, 0711 lets others pass through without listing, and that is enough.
  for (const auto& c : {Case{"private", 0700, 0600, 0755, false}, Case{"below a closed folder", 0755, 0644, 0700, false},
                        Case{"readable", 0755, 0644, 0711, true}}) {
    SCOPED_TRACE(c.name);
    CommandNode node;
    const auto repo = node.hub.add_repo("user/model", testing::kRevisionA, {{"w.bin", "the user's weights"}});
    testing::give_to_user(repo, 1001, c.folders, c.files);
    // Set after the repository is written and handed over, so that the fixture works with ordinary
    // modes.
    ASSERT_EQ(::chmod(node.primary.c_str(), c.above), 0);
    const auto described = node.describe("user/model", std::string(testing::kRevisionA));
    if (c.described) {
      ASSERT_TRUE(described) << described.error().display();
      EXPECT_EQ(*described, manifest_by_sha256sum(repo / "snapshots" / std::string(testing::kRevisionA)));
    } else {
      ASSERT_FALSE(described);
      EXPECT_EQ(described.error(), link::ModuleError::other("model user/model: the repository is private to a user"));
      // A refused repository must stay untouched, so no marker may appear beside it.
      EXPECT_FALSE(fs::exists(cache::manifest_ok_marker_path(repo)));
    }
  }
}

TEST(DescribeModelFiles, WaitsBehindAHeldTargetLock) {
  CommandNode node;
  node.hub.add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
  // The lock comes from the registry in the link's own state, the one the command uses; a separate
  // registry would not make it wait.
  auto lock = node.link->ctx->state->part<ModelTargetLockRegistry>().lock({"org/model", ModelTargetKind::Primary});
  auto held = try_acquire_model_target_lock(lock);
  ASSERT_TRUE(held);
  auto reply = node.link->spawn(modules::describe_model_files_command(node.link->ctx, {"org/model", std::string(testing::kRevisionA)}));
  // Running the context for 300 ms without an answer shows that the command is waiting and has not
  // failed, since an error would also make the reply ready.
  EXPECT_FALSE(node.link->run_until([&] { return testing::is_ready(reply); }, std::chrono::milliseconds(300)));
  held.reset();
  ASSERT_TRUE(node.link->run_until([&] { return testing::is_ready(reply); }));
  EXPECT_TRUE(reply.get());
}

// Starts with a comma because CommandNode splices it in behind the manifest's other members.
std::string origin_member(const fs::path& origin) {
  return R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin.string() + R"("})";
}

// Without an origin the request's other fields change nothing: neither a rate nor a repository
// entry appears in the reply.
TEST(ProbeOrigin, WithoutAnOriginOnlyConfiguredFalse) {
  CommandNode node;
  const auto reply = node.link->run(modules::probe_origin_command(node.link->ctx, Json::parse(R"({"measure":true,"hfRepo":"o/m"})")));
  EXPECT_EQ(reply.dump(), R"({"configured":false})");
}

TEST(ProbeOrigin, MeasuresOnlyForTrueAndOnlyNonEmptyBlobsAndComparesRevisionsExactly) {
  testing::TempDir scratch;
  const fs::path origin = scratch.path() / "origin";
  HubFixture origin_hub(origin);
  // The only blob is empty, so there is nothing to time and the first probe reports a null rate
  // though the origin is fine.
  origin_hub.add_repo("org/empty", testing::kRevisionA, {{"empty.bin", ""}});
  CommandNode node(origin_member(origin));
  const std::string label = origin.string();

  auto probe = [&](const std::string& payload) { return node.link->run(modules::probe_origin_command(node.link->ctx, Json::parse(payload))); };
  const auto empty_blobs = probe(R"({"measure":true})");
  EXPECT_EQ(empty_blobs.dump(), R"({"configured":true,"ok":true,"detail":null,"origin":")" + label +
                                    R"(","readMbps":null,"repo":null})");

  origin_hub.add_repo("org/model", testing::kRevisionA, {{"w.bin", std::string(300000, 'w')}});
  const auto measured = probe(R"({"measure":true})");
  ASSERT_TRUE(measured["readMbps"].is_number()) << measured.dump();
  EXPECT_GT(measured["readMbps"].get<double>(), 0);
  // Only the JSON value true asks for a measurement; the text "true" does not, even with a blob
  // there to read.
  EXPECT_TRUE(probe(R"({"measure":"true"})")["readMbps"].is_null());

  std::string upper(testing::kRevisionA);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::string rev(testing::kRevisionA);
  // An upper-case revision is not matched, unlike in the description of a model, yet the reply
  // names the revision that the origin does hold.
  EXPECT_EQ(probe(R"({"hfRepo":"org/model","revision":")" + upper + R"("})")["repo"].dump(),
            R"({"present":false,"revision":")" + rev + R"("})");
  EXPECT_EQ(probe(R"({"hfRepo":"org/model","revision":")" + rev + R"("})")["repo"].dump(),
            R"({"present":true,"revision":")" + rev + R"("})");
  // A revision that is not text counts as not given, so any held revision will do and the reply is
  // present.
  EXPECT_EQ(probe(R"({"hfRepo":"org/model","revision":5})")["repo"].dump(),
            R"({"present":true,"revision":")" + rev + R"("})");
  // An absent repository is an ordinary answer, with present false and a null revision, and not a
  // failed probe.
  EXPECT_EQ(probe(R"({"hfRepo":"org/none"})")["repo"].dump(), R"({"present":false,"revision":null})");

  // With the folder gone the probe still answers: ok turns false, detail carries a text, and the
  // rate and the repository are null even though both were asked for.
  fs::remove_all(origin);
  const auto down = probe(R"({"measure":true,"hfRepo":"org/model"})");
  EXPECT_FALSE(down["ok"].get<bool>());
  EXPECT_TRUE(down["detail"].is_string());
  EXPECT_TRUE(down["readMbps"].is_null());
  EXPECT_TRUE(down["repo"].is_null());
}

// The rate is in millions of bytes per second, kept to two decimals: 2,000,000 bytes in 3 s are
// 0.666… and become 0.67, and 8,388,608 bytes in 0.5 s are 16.777216 and become 16.78.
TEST(ProbeOrigin, ReadRateRoundsHalvesAwayFromZero) {
  EXPECT_EQ(read_mbps(1'250'000, 1.0), 1.25);
  EXPECT_EQ(read_mbps(2'000'000, 3.0), 0.67);
  EXPECT_EQ(read_mbps(8'388'608, 0.5), 16.78);
  // A time of zero must not divide by zero. One byte then counts as 1.0, the rate of one byte in a
  // microsecond.
  EXPECT_EQ(read_mbps(1, 0.0), 1.0);
}

TEST(RefreshCacheStatus, AnswersAnArrayAndPublishesItEvenWhenEveryRootIsMissing) {
  testing::TempDir scratch;
  const std::string manifest_extra = R"(,"sharedOrigin":{"kind":"path","hostPath":")" +
                                     (scratch.path() / "no-origin").string() + R"("})";
  CommandNode node(manifest_extra);
  // Removed only after the node is built, since its constructor creates the folder; the origin
  // named in the manifest was never made.
  fs::remove_all(node.primary);
  const auto status = node.link->run(refresh_cache_status(node.link->ctx));
  ASSERT_TRUE(status.is_array()) << status.dump();
  // Two rows for the two roots, the primary and the origin: a missing root is reported with exists
  // false and not left out.
  ASSERT_EQ(status.size(), 2u) << status.dump();
  for (const auto& root : status) EXPECT_FALSE(root["exists"].get<bool>()) << root.dump();
  const auto published = cache::cache_report_snapshot(*node.link->ctx->state);
  ASSERT_TRUE(published);
  // The reply and the published report must be the same, so a later inventory pull shows what the
  // refresh answered.
  EXPECT_EQ(published->status, status);
}

}  // namespace
}  // namespace tlvn::staging
