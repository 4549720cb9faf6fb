// The cache audit and the removals it leads to, on real hub folders: the
// coded refusals, the whole-repository removals with their markers, the
// removal of one GGUF group with its blobs and the refs repair, the listing
// of repositories the node does not own, and the scan for other caches.
#include "cache/cache_audit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <functional>
#include <tuple>

#include "cache/hub_layout.hpp"
#include "cache/purge.hpp"
#include "cache/weights_verification.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::HubFixture;
using Census = std::vector<std::string>;

// lutimes changes a link itself and not what it points to. Times are whole seconds, and access and
// modification time get the same value. The assertion inside ends only this helper, not the
// calling test.
void audit_set_mtime(const fs::path& p, std::time_t when) {
  const struct timeval times[2] = {{when, 0}, {when, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

// Counts apparent bytes, folders included, as a measure independent of the code under test. stoull
// stops at the tab that du prints before the path.
std::uint64_t du_sb(const fs::path& p) {
  const auto r = testing::run_process({"du", "-sb", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return std::stoull(r.out);
}

// Members are initialised in the order they are declared, each from the ones above it: the scratch
// folder, the primary root inside it, the fixture on that root, then the hub path. Moving one up
// would build it from an unset path. The hub folder is created even for tests that add no
// repository.
struct AuditHub {
  testing::TempDir dir;
  fs::path primary = dir.path() / "primary";
  HubFixture hub{primary};
  fs::path hub_dir = primary / "hub";
  CommandState state;  // the worker process's, whose watcher the removals keep quiet
  AuditHub() { fs::create_directories(hub_dir); }
};

// One row of the table below: the path handed to the deletion, the workload texts it is checked
// against, and the expected outcome.
struct UnownedCase {
  std::string name;
  std::string path;  // relative to the scratch folder
  Census census;
  std::string error;  // empty: removed
};

// gtest finds this by argument type and prints the case's name in a failure instead of the raw
// bytes of the struct.
void PrintTo(const UnownedCase& c, std::ostream* os) { *os << c.name; }

class UnownedDeletion : public ::testing::TestWithParam<UnownedCase> {};

// Each case gets a fresh hub with the same contents, so a row differs from the others only in its
// path and census. A refused case must leave org/free in place; a removed one must take its
// markers along and report the measured size.
TEST_P(UnownedDeletion, RefusesWithItsCodedTextOrRemovesTheRepositoryAndItsMarkers) {
  const auto& c = GetParam();
  AuditHub a;
  a.hub.add_repo("org/free", testing::kRevisionA, {{"config.json", "{}"}, {"w.bin", std::string(3000, 'w')}});
  testing::write_text(manifest_ok_marker_path(a.hub.repo_dir("org/free")), "{}");
  a.hub.add_repo("org/owned", testing::kRevisionA, {{"config.json", "{}"}});
  a.hub.mark_owned("org/owned");
  // Carries an ownership marker like org/owned, yet its case expects a removal: for this private
  // name the marker alone does not make it count as owned.
  a.hub.add_repo("tlvn/broken", testing::kRevisionA, {{"config.json", "{}"}});
  a.hub.mark_owned("tlvn/broken");
  fs::create_directories(a.hub_dir / "notes");
  // Leads to a repository that could be removed, so the refusal of this path comes from its being
  // a link and not from its target.
  fs::create_symlink(a.hub.repo_dir("org/free"), a.dir.path() / "link");

  // Blank paths are passed on as they are; joined to the scratch folder they would no longer be
  // blank.
  const std::string path = c.path.empty() || c.path == "   " ? c.path : (a.dir.path() / c.path).string();
  // Measured before the deletion, since afterwards there is nothing left to measure.
  const std::uint64_t size = c.error.empty() ? dir_size_bytes(path) : 0;
  const auto r = delete_unowned_model(a.state, a.hub_dir, path, c.census);
  if (!c.error.empty()) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_TRUE(fs::exists(a.hub.repo_dir("org/free")));
    return;
  }
  ASSERT_TRUE(r) << r.error();
  // Only the scratch folder is resolved: canonical() fails on a path that no longer exists, and
  // the repository is gone by now.
  const fs::path removed = fs::canonical(a.dir.path()) / c.path;
  EXPECT_EQ(r->path, removed);
  EXPECT_FALSE(fs::exists(removed));
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(removed)));
  // The two removed cases complement each other: org/free started with a verification marker,
  // tlvn/broken with an ownership marker.
  EXPECT_FALSE(fs::exists(manifest_ok_marker_path(removed)));
  EXPECT_EQ(r->freed_bytes, size);
  // Keeps the equality above from passing as 0 == 0.
  EXPECT_GT(size, 0u);
}

// Taken from the standard library so that the expected text follows the platform's wording.
const std::string kNoEntry = std::make_error_code(std::errc::no_such_file_or_directory).message();

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnownedDeletion,
    ::testing::Values(
        UnownedCase{"unowned", "primary/hub/models--org--free", {"serve org/other"}, ""},
        UnownedCase{"broken_private_identity", "primary/hub/models--tlvn--broken", {}, ""},
        UnownedCase{"blank", "   ", {}, "unowned_path_required: path is required"},
        UnownedCase{"missing", "primary/hub/models--org--none", {}, "unowned_path_unavailable: " + kNoEntry},
        UnownedCase{"inside_a_repository", "primary/hub/models--org--free/snapshots", {},
                    "unowned_path_outside_primary: selected path is not in the primary hub"},
        UnownedCase{"link_to_a_repository", "link", {},
                    "unowned_path_not_directory: selected path is not a model directory"},
        UnownedCase{"not_a_models_entry", "primary/hub/notes", {},
                    "unowned_path_not_model: selected directory is not a models--* entry"},
        UnownedCase{"owned", "primary/hub/models--org--owned", {}, "unowned_model_owned: model has a .tlvn.lock marker"},
        UnownedCase{"in_use_by_id", "primary/hub/models--org--free", {"vllm serve org/free --port 1"},
                    "unowned_model_in_use: model is referenced by a running workload"},
        UnownedCase{"in_use_by_dir_name", "primary/hub/models--org--free", {"HF=/m/models--org--free"},
                    "unowned_model_in_use: model is referenced by a running workload"}),
    [](const auto& info) { return info.param.name; });

TEST(WorkloadCensus, ARepositoryIsInUseOnlyWhereAWorkloadNamesItWhole) {
  // Both texts contain shorter names as plain substrings: "org/m" is in "org/m-large", and so is
  // "rg/m-large". A bare substring search would call those repositories in use as well.
  const std::vector<std::string> large = {"vllm serve org/m-large --port 1",
                                          "HF=/cache/hub/models--org--m-large/snapshots/x"};
  // What stands next to the name decides. In "org/m-large" the name org/m is followed by '-', so
  // it is only part of a longer one; a space, a slash, the end of the text, or '=' in front leaves
  // it whole. Both the id and the folder name count as naming the repository.
  const std::vector<std::tuple<std::string, std::vector<std::string>, bool>> cases = {
      {"models--org--m-large", large, true},
      {"models--org--m", large, false},
      {"models--org--m-l", large, false},
      {"models--rg--m-large", large, false},
      {"models--org--m", {"vllm serve org/m --port 1"}, true},
      {"models--org--m", {"--model=org/m"}, true},
      {"models--org--m", {"/cache/hub/models--org--m/snapshots/x"}, true},
      {"models--org--m", {"launch of models--org--m"}, true},
      {"models--org--m", {"launch of models--org--m-large"}, false},
  };
  for (const auto& [dir, census, used] : cases)
    EXPECT_EQ(repo_in_use_by_workloads(dir, census), used) << dir << " in " << census.front();
}

TEST(CachedDeletion, RefusalsAndAnAbsentRepositoryWithAStaleMarker) {
  AuditHub a;
  a.hub.add_repo("org/free", testing::kRevisionA, {{"config.json", "{}"}});
  a.hub.add_repo("org/owned", testing::kRevisionA, {{"w.bin", std::string(5000, 'w')}});
  a.hub.mark_owned("org/owned");
  // A plain file at a repository's name, with an ownership marker beside it, so that the refusal
  // can only be about the missing folder and not about the marker.
  testing::write_text(a.hub_dir / "models--org--file", "x");
  a.hub.mark_owned("org/file");
  const std::vector<std::tuple<std::string, Census, std::string>> refusals = {
      {"   ", {}, "cached_repo_required: a repo id is required"},
      {"org/file", {}, "cached_path_not_directory: not a model directory"},
      {"org/free", {}, "cached_model_unowned: model has no .tlvn.lock marker; use the unowned-model audit"},
      {"org/owned", {"x org/owned"}, "cached_model_in_use: model is referenced by a running workload"},
  };
  for (const auto& [id, census, text] : refusals) {
    const auto r = delete_cached_model(a.state, a.hub_dir, id, census);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), text);
  }
  // The repository is owned and not in use, so the blank group key is the only thing left to
  // refuse. The call can be repeated to read its text because a refusal changes nothing.
  EXPECT_FALSE(delete_cached_model_files(a.state, a.hub_dir, "org/owned", " ", {}).has_value());
  EXPECT_EQ(delete_cached_model_files(a.state, a.hub_dir, "org/owned", " ", {}).error(),
            "group_key_required: a GGUF quant group key is required");

  // Whether the repository is there or already gone, no marker of it stays:
  // neither the ownership marker nor the verification marker (nor a crashed
  // write's temporary file of it).
  const auto leave_markers = [&](std::string_view id) {
    a.hub.mark_owned(id);
    const fs::path verification = manifest_ok_marker_path(a.hub.repo_dir(id));
    testing::write_text(verification, "{}");
    testing::write_text(fs::path(verification.string() + ".tmp"), "{");
  };
  // Matches by prefix because the markers lie beside the repository and start with its folder
  // name; an empty list therefore covers the folder, both markers and the temporary file.
  const auto entries_of = [&](std::string_view id) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(a.hub_dir))
      if (e.path().filename().string().starts_with(hf_repo_dir_name(id))) names.push_back(e.path().filename().string());
    return names;
  };
  leave_markers("org/absent");
  const auto absent = delete_cached_model(a.state, a.hub_dir, "org/absent", {});
  ASSERT_TRUE(absent) << absent.error();
  // An absent repository is a success, not an error, and the removed markers do not count as freed
  // bytes.
  EXPECT_EQ(absent->freed_bytes, 0u);
  EXPECT_EQ(entries_of("org/absent"), std::vector<std::string>{});

  leave_markers("org/owned");
  const auto owned = delete_cached_model(a.state, a.hub_dir, "org/owned", {"serve org/other"});
  ASSERT_TRUE(owned) << owned.error();
  // A lower bound, since the 5000 bytes are the weights alone and the repository holds more than
  // its weights.
  EXPECT_GE(owned->freed_bytes, 5000u);
  EXPECT_EQ(entries_of("org/owned"), std::vector<std::string>{});
}

TEST(CachedFilesDeletion, RemovesTheGroupFromEverySnapshotWithItsBlobsAndRepairsRefs) {
  AuditHub a;
  const std::string rev_a(testing::kRevisionA);
  const std::string rev_b(testing::kRevisionB);
  // About 12 MB a shard, large enough to show in sizes rounded to hundredths of a GB. The digit
  // appended below makes the three contents differ, so each shard has a blob of its own.
  const std::string shard(12'000'000, 's');
  std::vector<testing::HubFile> shards;
  for (int i = 1; i <= 3; ++i)
    shards.push_back({"model-0000" + std::to_string(i) + "-of-00003.gguf", shard + std::to_string(i)});
  // The older snapshot has the same three shards plus one file of another group. Their blobs are
  // shared between the two snapshots and may go only because the group leaves both.
  auto older = shards;
  older.push_back({"other-q8_0.gguf", std::string(2'000'000, 'o')});
  a.hub.add_repo("org/quant", rev_a, older);
  const auto repo = a.hub.add_repo("org/quant", rev_b, shards);
  a.hub.mark_owned("org/quant");
  audit_set_mtime(repo / "snapshots" / rev_a, 1000);
  audit_set_mtime(repo / "snapshots" / rev_b, 2000);
  // A snapshot entry linking to a folder outside the repository.
  const fs::path outside = a.dir.path() / "outside";
  // Has the name of a shard in the group, so a deletion that followed the link under snapshots
  // would remove it.
  testing::write_file(outside / "model-00001-of-00003.gguf", "not the repository's");
  audit_set_mtime(outside, 500);
  fs::create_symlink(outside, repo / "snapshots" / "elsewhere");

  const auto before = du_sb(repo);
  // The key names the second shard only, and with a capital M: any member stands for the whole
  // group, and case does not matter.
  const auto r = delete_cached_model_files(a.state, a.hub_dir, "org/quant", "Model-00002-of-00003.gguf", {});
  ASSERT_TRUE(r) << r.error();
  const auto after = du_sb(repo);
  // Compared after rounding because freed_bytes need not match du to the byte. Counting the shared
  // blobs once per snapshot would give about 72 MB instead of 36 MB, which rounding does not hide.
  EXPECT_EQ(bytes_to_gb_2dp(r->freed_bytes), bytes_to_gb_2dp(before - after)) << r->freed_bytes << " vs " << before - after;
  // The shards come to 3 * 12,000,001 = 36,000,003 bytes, so the total passes this bound only if
  // all three blobs were counted.
  EXPECT_GT(r->freed_bytes, 36'000'000u);

  EXPECT_FALSE(fs::exists(repo / "snapshots" / rev_b)) << "emptied, so removed";
  EXPECT_TRUE(fs::exists(repo / "snapshots" / rev_a / "other-q8_0.gguf"));
  // symlink_status looks at the entry itself. A plain exists() would follow the link and also
  // report false for an entry left dangling after its blob went.
  for (const auto& f : shards) EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / rev_a / f.path)));
  EXPECT_EQ(std::distance(fs::directory_iterator(repo / "blobs"), fs::directory_iterator()), 1) << "only other's blob";
  EXPECT_EQ(testing::read_text(outside / "model-00001-of-00003.gguf"), "not the repository's");
  // The ref must move to the snapshot that is left, as the newer revision was emptied and removed.
  EXPECT_EQ(testing::read_text(repo / "refs" / "main"), rev_a);

  // The last snapshot goes with its last group: refs/main goes too.
  fs::remove(repo / "snapshots" / "elsewhere");
  // With the outside link taken away first, rev_a is the last entry under snapshots, so nothing is
  // left for refs/main to name.
  const auto last = delete_cached_model_files(a.state, a.hub_dir, "org/quant", "other-q8_0.gguf", {});
  ASSERT_TRUE(last) << last.error();
  EXPECT_FALSE(fs::exists(repo / "snapshots" / rev_a));
  EXPECT_FALSE(fs::exists(repo / "refs" / "main"));
}

// A repository a hub writer took over (the node's marker still beside it):
// each planted link leads out of the repository; a group deletion removes the
// group's entries and its own blob, and nothing outside is removed or changed.
TEST(CachedFilesDeletion, FollowsNoLinkAHubWriterPlantedInTheRepository) {
  const std::string rev(testing::kRevisionA);
  const std::string shard_a = "model-00001-of-00002.gguf";
  const std::string shard_b = "model-00002-of-00002.gguf";
  using Plant = std::function<void(const fs::path& repo, const fs::path& outside)>;
  // Each plant changes a finished repository in one way. The outside folder it links to holds
  // files named like the ones a deletion handles (main, blob and both shards), so following the
  // link would show up as a change there.
  const std::vector<std::pair<std::string, Plant>> plants = {
      {"refs_link_to_a_folder_with_main",
       [](const fs::path& repo, const fs::path& outside) {
         // Repairing the ref through this link would rewrite or remove the main file of the
         // outside folder.
         fs::remove_all(repo / "refs");
         fs::create_symlink(outside, repo / "refs");
       }},
      {"blobs_link_and_an_entry_naming_a_file_there",
       [&](const fs::path& repo, const fs::path& outside) {
         // The real blobs are moved aside and the name now leads outside, so the entry's ordinary
         // looking target "../../blobs/blob" ends at outside/blob.
         fs::rename(repo / "blobs", repo / "blobs-aside");
         fs::create_symlink(outside, repo / "blobs");
         fs::create_symlink("../../blobs/blob", repo / "snapshots" / rev / shard_b);
       }},
      {"snapshot_subfolder_link",
       [&](const fs::path& repo, const fs::path& outside) {
         // Searching the snapshot's subfolders through this link would come upon files with the
         // group's own names.
         fs::create_symlink(outside, repo / "snapshots" / rev / "sub");
       }},
      {"snapshot_link",
       [](const fs::path& repo, const fs::path& outside) {
         // Looks like a second revision that contains the whole group, so removing the group from
         // every snapshot must pass it by.
         fs::create_symlink(outside, repo / "snapshots" / std::string(testing::kRevisionB));
       }},
      {"entry_link_detouring_out_of_blobs",
       [&](const fs::path& repo, const fs::path& outside) {
         // Starts like an ordinary blob link, then climbs: from blobs the four ".." lead to the
         // repository, the hub, the primary root and the scratch folder, and from there to
         // outside/blob. A check of the first path parts alone would accept it.
         fs::create_symlink("../../blobs/../../../../outside/blob", repo / "snapshots" / rev / shard_b);
         // Makes sure that the detour really arrives; a link that led nowhere would prove nothing
         // about the deletion.
         ASSERT_TRUE(fs::exists(repo / "snapshots" / rev / shard_b)) << outside;
       }},
      {"entry_link_with_an_absolute_target",
       [&](const fs::path& repo, const fs::path& outside) {
         fs::create_symlink(outside / "blob", repo / "snapshots" / rev / shard_b);
       }},
  };
  for (const auto& [name, plant] : plants) {
    SCOPED_TRACE(name);
    AuditHub a;
    const fs::path outside = a.dir.path() / "outside";
    fs::create_directories(outside);
    testing::write_text(outside / "main", "not a revision");
    testing::write_text(outside / "blob", "someone else's");
    testing::write_text(outside / shard_a, "someone else's shard");
    testing::write_text(outside / shard_b, "someone else's shard");
    // Holds only the first shard; where the second exists in the snapshot, a plant put it there as
    // a link.
    const auto repo = a.hub.add_repo("org/planted", rev, {{shard_a, std::string(1000, 'q')}});
    a.hub.mark_owned("org/planted");
    plant(repo, outside);
    // Digests are part of the listing, so a file whose content was rewritten shows up as well as
    // one that was removed or added.
    const auto before = testing::tree_listing(outside, testing::TreeFileDetail::Digest);

    const auto r = delete_cached_model_files(a.state, a.hub_dir, "org/planted", shard_a, {});
    // The plant does not turn the deletion into a refusal: the group is still removed, only
    // without going outside.
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(testing::tree_listing(outside, testing::TreeFileDetail::Digest), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / rev / shard_a)));
    // The planted entry goes too, as it belongs to the group by its name; what it points to stays,
    // as the listing above shows.
    EXPECT_FALSE(fs::exists(fs::symlink_status(repo / "snapshots" / rev / shard_b)));
    // Skipped where blobs is itself the planted link, because the repository's own blob then lies
    // in blobs-aside.
    if (fs::is_directory(fs::symlink_status(repo / "blobs"))) {
      EXPECT_TRUE(fs::is_empty(repo / "blobs")) << "its own blob goes";
    }
  }
}

TEST(UnownedListing, ListsUnownedAndBrokenPrivateRepositoriesOnly) {
  AuditHub a;
  a.hub.add_repo("org/b-free", testing::kRevisionA, {{"w.bin", std::string(4000, 'w')}});
  a.hub.add_repo("org/a-owned", testing::kRevisionA, {{"config.json", "{}"}});
  a.hub.mark_owned("org/a-owned");
  a.hub.add_repo("tlvn/c-private", testing::kRevisionA, {{"config.json", "{}"}});
  a.hub.mark_owned("tlvn/c-private");
  // A bare folder with no snapshot in it: it is still listed, with a null revision.
  fs::create_directories(a.hub_dir / "models--org--d-norev");
  audit_set_mtime(a.hub.repo_dir("org/b-free"), 1'700'000'000);
  const auto listed = list_unowned_models(a.hub_dir);
  // Four repositories exist and three are listed: org/a-owned is left out, while tlvn/c-private is
  // listed in spite of its marker, with a reason of its own.
  ASSERT_EQ(listed["models"].size(), 3u) << listed.dump();
  EXPECT_EQ(listed["models"][0]["hfRepo"], "org/b-free");
  EXPECT_EQ(listed["models"][0]["reason"], "unowned");
  // The file time is in seconds and the listing in milliseconds: 1,700,000,000 s becomes
  // 1,700,000,000,000.
  EXPECT_EQ(listed["models"][0]["lastModifiedAt"], 1'700'000'000'000);
  EXPECT_EQ(listed["models"][0]["revision"], std::string(testing::kRevisionA));
  EXPECT_EQ(listed["models"][1]["hfRepo"], "org/d-norev");
  EXPECT_TRUE(listed["models"][1]["revision"].is_null());
  EXPECT_EQ(listed["models"][2]["hfRepo"], "tlvn/c-private");
  EXPECT_EQ(listed["models"][2]["reason"], "private_identity_invalid");
  EXPECT_TRUE(listed["totalGb"].is_number());
}

TEST(NewestSnapshot, LatestModificationWinsAndTiesGoToTheLaterListedEntry) {
  testing::TempDir dir;
  const auto repo = util::DirFd::open_trusted(dir.path());
  ASSERT_TRUE(repo);
  // There is no snapshots folder yet, which gives an empty result and not a failure.
  EXPECT_FALSE(newest_snapshot_dir(*repo));
  const fs::path snapshots = dir.path() / "snapshots";
  for (const char* name : {"a", "b", "c"}) fs::create_directories(snapshots / name);
  testing::write_text(snapshots / "file", "x");
  audit_set_mtime(snapshots / "a", 100);
  audit_set_mtime(snapshots / "b", 300);
  audit_set_mtime(snapshots / "c", 200);
  // The latest time of all, on a plain file: it must not win over b, since only folders are
  // snapshots.
  audit_set_mtime(snapshots / "file", 900);
  EXPECT_EQ(newest_snapshot_dir(*repo), "b");
  const auto listed = repo->open_dir("snapshots");
  ASSERT_TRUE(listed);
  // 300 seconds give 300,000 milliseconds; a name that does not exist gives 0, as the next check
  // shows.
  EXPECT_EQ(modified_millis_at(*listed, "b"), 300'000);
  EXPECT_EQ(modified_millis_at(*listed, "none"), 0);
}

TEST(ModelCacheScan, ReportsOtherCachesOnceSkipsTheNodesOwnAndStopsAt32) {
  testing::TempDir dir;
  // Resolved at the start so that the paths in the results can be compared as text, even if the
  // temporary folder is reached through a link.
  const fs::path base = fs::canonical(dir.path());
  const auto complete_cache = [](const fs::path& root) {
    HubFixture(root).add_repo("org/m", testing::kRevisionA, {{"config.json", "{}"}});
  };
  CacheRoots roots;
  roots.primary.host_path = (base / "primary").string();
  complete_cache(base / "primary");
  complete_cache(base / "extra");
  roots.extra_roots = {(base / "extra").string()};
  // The candidates name the node's own roots only through these links, so skipping them takes a
  // comparison of resolved paths.
  fs::create_symlink(base / "primary", base / "primary-link");
  fs::create_symlink(base / "extra", base / "extra-link");
  // A folder that is itself a hub, a hub of incomplete repositories, a planted probe link.
  complete_cache(base / "u1");
  HubFixture(base / "u2").add_snapshot("org/m", testing::kRevisionA, {{"config.json", "{}"}});
  testing::write_text(base / "target", "keep");
  // Writing a probe through this link would overwrite the target. The checks at the end want the
  // text and the link both unchanged, while u1 is still reported as writable.
  fs::create_symlink(base / "target", base / "u1" / ".tlvn-write-probe");

  // u1 is offered twice, first by its hub folder and then by its root, and must come out once,
  // under the root's path.
  std::vector<fs::path> candidates = {base / "primary-link", base / "extra-link", base / "u1" / "hub", base / "u1",
                                      base / "u2", base / "missing"};
  // With u1 these make 41 caches that could be reported, more than the limit lets through.
  for (int i = 0; i < 40; ++i) {
    const fs::path home = base / "home" / ("user" + std::to_string(100 + i));
    complete_cache(home);
    candidates.push_back(home);
  }
  const auto caches = scan_model_caches(roots, candidates)["caches"];
  ASSERT_EQ(caches.size(), kMaxScannedCaches) << caches.dump();
  EXPECT_EQ(caches[0]["path"], (base / "u1").string());
  EXPECT_EQ(caches[0]["repoCount"], 1);
  EXPECT_EQ(caches[0]["writable"], true);
  EXPECT_EQ(caches[0]["ownerUid"], ::geteuid());
  // The entry right after u1, so u2 with its incomplete repository and the missing folder were
  // both dropped.
  EXPECT_EQ(caches[1]["path"], (base / "home" / "user100").string());
  EXPECT_EQ(testing::read_text(base / "target"), "keep");
  EXPECT_TRUE(fs::is_symlink(base / "u1" / ".tlvn-write-probe"));
}

TEST(ModelCacheCandidates, RootAndNodeCachesThenHomesInByteOrderThenTheEnvironment) {
  testing::TempDir dir;
  // Created out of order. In byte order capitals come before small letters, which gives Amy, bob,
  // zed.
  for (const char* user : {"zed", "Amy", "bob"}) fs::create_directories(dir.path() / user);
  ::setenv("HF_HOME", "/srv/hf", 1);
  ::setenv("HF_HUB_CACHE", "", 1);
  // The environment belongs to the whole process, so both variables are unset right after this
  // call and do not reach later tests.
  const auto candidates = model_cache_candidates(dir.path());
  ::unsetenv("HF_HOME");
  ::unsetenv("HF_HUB_CACHE");
  // HF_HUB_CACHE is set but empty and adds no entry; only the value of HF_HOME follows the homes.
  const std::vector<fs::path> want = {"/root/.cache/huggingface", "/var/lib/tolvane/hf-cache",
                                      dir.path() / "Amy/.cache/huggingface", dir.path() / "bob/.cache/huggingface",
                                      dir.path() / "zed/.cache/huggingface", "/srv/hf"};
  EXPECT_EQ(candidates, want);
}

// The node's own copy of a model whose repository in the hub is another
// user's (HUB/.tlvn-own-copies) is one of the node's repositories of that
// model: the deletion removes it with its markers and leaves the user's
// repository theirs; a workload that names the model keeps it.
TEST(CachedDeletion, RemovesTheNodesOwnCopyAndLeavesAnotherUsersRepository) {
  AuditHub a;
  a.hub.add_repo("org/theirs", testing::kRevisionA, {{"w.bin", std::string(3000, 't')}});
  for (const auto& e : fs::recursive_directory_iterator(a.hub.repo_dir("org/theirs")))
    ASSERT_EQ(::lchown(e.path().c_str(), 2000, 2000), 0);
  // The recursive iterator does not yield the folder it starts from, so the repository's own
  // folder needs this separate call. Giving files to another user takes root rights, which this
  // test therefore needs.
  ASSERT_EQ(::lchown(a.hub.repo_dir("org/theirs").c_str(), 2000, 2000), 0);
  // The own copies have the layout of a cache root of their own inside the hub. org/theirs has a
  // copy beside the other user's repository, org/orphan has a copy and nothing at the hub's name.
  HubFixture own{a.hub_dir / ".tlvn-own-copies"};
  for (const char* id : {"org/theirs", "org/orphan"}) {
    own.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(3000, 'c')}});
    own.mark_owned(id);
    testing::write_text(manifest_ok_marker_path(own.repo_dir(id)), "{}");
  }

  const auto in_use = delete_cached_model(a.state, a.hub_dir, "org/theirs", {"vllm serve org/theirs"});
  ASSERT_FALSE(in_use);
  EXPECT_EQ(in_use.error(), "cached_model_in_use: model is referenced by a running workload");
  // The refusal comes before any removal, so the copy is still whole for the deletion that
  // follows.
  EXPECT_TRUE(fs::exists(own.repo_dir("org/theirs")));

  for (const char* id : {"org/theirs", "org/orphan"}) {
    const auto removed = delete_cached_model(a.state, a.hub_dir, id, {"vllm serve org/other"});
    ASSERT_TRUE(removed) << id << ": " << removed.error();
    // The reported path is the copy's and not the one at the hub's name, which tells which of the
    // two was removed.
    EXPECT_EQ(removed->path, own.repo_dir(id)) << id;
    EXPECT_GE(removed->freed_bytes, 3000u) << id;
    EXPECT_FALSE(fs::exists(own.repo_dir(id))) << id;
    EXPECT_FALSE(fs::exists(testing::ownership_marker_of(own.repo_dir(id)))) << id;
    EXPECT_FALSE(fs::exists(manifest_ok_marker_path(own.repo_dir(id)))) << id;
  }
  EXPECT_TRUE(fs::exists(a.hub.repo_dir("org/theirs") / "snapshots" / testing::kRevisionA / "w.bin"));
}

// What another user keeps at the hub's name of a model the node holds an own
// copy of need not be a folder: a link to where they moved their model, a
// file, a FIFO. The deletion removes the node's copy all the same and leaves
// their entry as it is (followed, opened or removed never).
TEST(CachedDeletion, RemovesTheNodesOwnCopyWhateverAnotherUserKeepsAtTheHubsName) {
  for (const std::string kind : {"link", "file", "fifo"}) {
    AuditHub a;
    // World-writable with the sticky bit, as /tmp is: any user may create entries in the hub, but
    // only the owner of an entry, of the hub, or root may remove it.
    fs::permissions(a.hub_dir, fs::perms(01777));
    const fs::path moved = a.dir.path() / "moved";
    fs::create_directories(moved / "snapshots");
    const fs::path at_name = a.hub_dir / "models--org--theirs";
    if (kind == "link") {
      fs::create_directory_symlink(moved, at_name);
    } else if (kind == "file") {
      testing::write_text(at_name, "theirs");
    } else {
      // Opening a FIFO for reading waits for a writer, and there is none here, so a deletion that
      // opened the entry would hang.
      ASSERT_EQ(::mkfifo(at_name.c_str(), 0666), 0);
    }
    // Changes the owner of the entry itself; for the link kind, the folder it points to keeps its
    // owner.
    ASSERT_EQ(::lchown(at_name.c_str(), 2000, 2000), 0);
    HubFixture own{a.hub_dir / ".tlvn-own-copies"};
    own.add_repo("org/theirs", testing::kRevisionA, {{"w.bin", std::string(3000, 'c')}});
    own.mark_owned("org/theirs");

    const auto removed = delete_cached_model(a.state, a.hub_dir, "org/theirs", {});
    ASSERT_TRUE(removed) << kind << ": " << removed.error();
    EXPECT_EQ(removed->path, own.repo_dir("org/theirs")) << kind;
    EXPECT_GE(removed->freed_bytes, 3000u) << kind;
    EXPECT_FALSE(fs::exists(own.repo_dir("org/theirs"))) << kind;
    EXPECT_FALSE(fs::exists(testing::ownership_marker_of(own.repo_dir("org/theirs")))) << kind;
    struct stat st {};
    // lstat describes the entry and not a link's target, so this proves that the link, file or
    // FIFO itself is still there.
    EXPECT_EQ(::lstat(at_name.c_str(), &st), 0) << kind;
    EXPECT_EQ(st.st_uid, 2000u) << kind;
    // For the link kind this is the folder behind the entry; a removal that followed the link
    // would have emptied it.
    EXPECT_TRUE(fs::exists(moved / "snapshots")) << kind;
  }
  // Without an own copy, a non-folder at the name is refused as before.
  AuditHub a;
  // Has no ownership marker, yet the expected code is the one for a non-folder: what kind of entry
  // it is gets decided before the marker is asked for.
  testing::write_text(a.hub_dir / "models--org--theirs", "theirs");
  const auto refused = delete_cached_model(a.state, a.hub_dir, "org/theirs", {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("cached_path_not_directory")) << refused.error();
}

}  // namespace
}  // namespace tlvn::cache
