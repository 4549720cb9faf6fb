// Repository naming, revisions, completeness and sizes on real hub trees;
// the folder policy; the ownership marker; the repository-id check.
#include "cache/hub_layout.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cache/cache_repositories.hpp"
#include "cache/folder_policy.hpp"
#include "cache/relative_path.hpp"
#include "cache/write_transaction.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::HubFixture;
using testing::kRevisionA;
using testing::kRevisionB;

// One repository tree and what both readers must say of it. The two results are separate: a valid
// ref with no snapshot folder still gives its revision, while complete is false.
struct RevisionCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> refs;  // ref name -> text; "/" ending: a directory
  std::vector<std::string> snapshots;
  std::optional<std::string> revision;
  bool complete;
};

void PrintTo(const RevisionCase& c, std::ostream* os) { *os << c.name; }

class RepoRevision : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(RepoRevision, ReadFromRefsAndCheckedAgainstSnapshots) {
  const auto& c = GetParam();
  testing::TempDir dir;
  HubFixture hub(dir.path());
  const fs::path repo = hub.repo_dir("org/name");
  // The refs folder is made for every row, so "no_refs" covers an empty folder, not an absent one.
  fs::create_directories(repo / "refs");
  for (const auto& [ref, text] : c.refs) {
    if (ref.ends_with("/"))
      fs::create_directories(repo / "refs" / ref);
    else
      hub.write_ref("org/name", ref, text);
  }
  // Snapshot folders stay empty: completeness here depends on the folder for the revision being
  // there, not on files in it.
  for (const auto& s : c.snapshots) fs::create_directories(repo / "snapshots" / s);
  EXPECT_EQ(read_repo_revision(repo), c.revision);
  EXPECT_EQ(repo_snapshot_complete(repo), c.complete);
}

const std::string A(kRevisionA);
const std::string B(kRevisionB);
// A revision may have 64 digits as well as 40, and upper-case digits are accepted and returned
// unchanged.
const std::string kDigest64 = std::string(64, 'F');

// The rows fix the order of choice: main wins whenever it exists, and an invalid main ends the
// search instead of falling back to release. Without main the first name in sorted order is taken,
// so beta (B) beats zeta (A) although zeta was written first. A directory can be that first name:
// "pr" sorts before "release", and the result is no revision. Blanks around the text are trimmed
// before the digits are counted.
INSTANTIATE_TEST_SUITE_P(
    Table, RepoRevision,
    ::testing::Values(
        RevisionCase{"main_over_release", {{"release", B}, {"main", A}}, {A, B}, A, true},
        RevisionCase{"main_invalid_release_not_tried", {{"release", B}, {"main", "nope"}}, {B}, std::nullopt, false},
        RevisionCase{"pr_directory_chosen_first", {{"pr/", ""}, {"release", B}}, {B}, std::nullopt, false},
        RevisionCase{"first_name_without_main", {{"zeta", A}, {"beta", B}}, {A, B}, B, true},
        RevisionCase{"trailing_newline", {{"main", A + "\n"}}, {A}, A, true},
        RevisionCase{"surrounding_blanks", {{"main", "  " + A + " \t\n"}}, {A}, A, true},
        RevisionCase{"upper_case_digest", {{"main", kDigest64}}, {kDigest64}, kDigest64, true},
        RevisionCase{"forty_one_digits", {{"main", A + "0"}}, {A}, std::nullopt, false},
        RevisionCase{"letter_g", {{"main", A.substr(0, 39) + "g"}}, {A}, std::nullopt, false},
        RevisionCase{"no_snapshot", {{"main", A}}, {}, A, false},
        RevisionCase{"no_refs", {}, {A}, std::nullopt, false}),
    [](const auto& info) { return info.param.name; });

// The node's write of a repository whose target its caller holds: how the
// cache's ownership marker is read, written and removed from outside.
CacheWriteTransaction write_of(const fs::path& repo, std::string repo_id, std::string node_id = "node-1") {
  // This context serves only to run begin; the returned write is used after it is gone.
  // target_held tells begin that the caller already holds the target, so an empty lock registry is
  // enough.
  boost::asio::io_context io;
  auto begun = boost::asio::co_spawn(io,
                                     CacheWriteTransaction::begin(ModelTargetLockRegistry{}, WriteScope{.repo_id = std::move(repo_id),
                                                                             .repo_dir = repo,
                                                                             .target_held = true,
                                                                             .node_id = std::move(node_id),
                                                                             .state = std::make_shared<CommandState>()}),
                                     boost::asio::use_future);
  // run returns once the coroutine has finished, so the get below finds its result ready and does
  // not block this thread.
  io.run();
  auto write = begun.get();
  EXPECT_TRUE(write);
  // The write moves to the caller, who ends it; the tests below do so with commit().
  return std::move(*write);
}

// Anyone who can write the hub can create a file of the marker's name: only
// a regular file of the node's own uid is its ownership.
TEST(RepoLayout, AMarkerCountsOnlyWhenTheNodesUidOwnsItAndItIsNoLink) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  const auto repo = hub.add_repo("org/name", kRevisionA, {{"config.json", "{}"}});
  const auto marker = hub.mark_owned("org/name");
  auto write = write_of(repo, "org/name");
  // Ownership has two readers, the free function and the open write. Both are asked after each
  // change of the marker, since they must agree.
  EXPECT_TRUE(repo_owned_by_node(repo));
  EXPECT_TRUE(write.repo_owned());
  // A link to a file of the node's is not a marker.
  const auto own_file = dir.path() / "own";
  testing::write_file(own_file, "{}");
  // The real marker has to go first, as a symlink cannot be created over an existing name.
  fs::remove(marker);
  fs::create_symlink(own_file, marker);
  EXPECT_FALSE(repo_owned_by_node(repo));
  EXPECT_FALSE(write.repo_owned());
  // Only root may give a file to another uid, so this part is passed over when the tests run as an
  // ordinary user.
  if (::geteuid() == 0) {
    // The link is removed before the file is written: chown follows links, so with it in place the
    // owner would change on own_file and not on the marker.
    fs::remove(marker);
    testing::write_file(marker, "{}");
    ASSERT_EQ(::chown(marker.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(repo_owned_by_node(repo));
    EXPECT_FALSE(write.repo_owned());
    // Written again by the node, it is the node's.
    ASSERT_TRUE(write.mark_owned("import", std::nullopt));
    EXPECT_TRUE(repo_owned_by_node(repo));
  }
  write.commit();
}

TEST(RepoLayout, MarkerFilesAndLinkedSnapshots) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  const auto repo = hub.add_repo("org/name", kRevisionA, {{"config.json", "{}"}, {"q4/model.gguf", "weights"}});
  EXPECT_EQ(repo, dir.path() / "hub" / "models--org--name");
  EXPECT_TRUE(repo_snapshot_complete(repo));
  // The marker beside the repository has a name like a repository's, but is a file.
  const auto marker = hub.mark_owned("org/name");
  EXPECT_EQ(marker.filename(), "models--org--name.tlvn.lock");
  // The marker's name also starts with "models--", so a scan of the hub meets it; having no
  // snapshots, it must not pass for a complete repository.
  EXPECT_FALSE(repo_snapshot_complete(marker));
  EXPECT_TRUE(repo_owned_by_node(repo));
  // A marker that holds no record naming the repository marks nothing (a
  // name proves nothing); removal ignores a missing file.
  testing::write_file(marker, "not json");
  EXPECT_FALSE(repo_owned_by_node(repo));
  hub.mark_owned("org/name");
  EXPECT_TRUE(repo_owned_by_node(repo));
  {
    // The write has its own scope, so it is committed and gone before the repository's folders are
    // moved about below.
    auto write = write_of(repo, "org/name");
    write.disown();
    EXPECT_FALSE(repo_owned_by_node(repo));
    write.disown();
    write.commit();
  }

  // A snapshot reached through a directory link counts as complete.
  fs::rename(repo / "snapshots" / std::string(kRevisionA), repo / "real");
  // The snapshot's name is now only a link to a folder outside snapshots, so the check has to
  // follow it.
  fs::create_directory_symlink(repo / "real", repo / "snapshots" / std::string(kRevisionA));
  EXPECT_TRUE(repo_snapshot_complete(repo));
  EXPECT_FALSE(repo_snapshot_complete(dir / "hub" / "models--missing"));
}

TEST(RepoLayout, SizeCountsBlobsOnceAndStopsSixLevelsDown) {
  testing::TempDir dir;
  HubFixture hub(dir.path());
  const auto repo = hub.add_repo("org/name", kRevisionA, {{"a.bin", std::string(1000, 'a')}, {"b/c.bin", "xyz"}});
  // Writing the ref here fixes its size: the bare revision with no newline.
  hub.write_ref("org/name", "main", kRevisionA);  // 40 bytes
  // Each file's bytes count once, in blobs; the snapshot entries that lead to them add nothing.
  // That gives 1000 + 3 for the files and 40 for the ref.
  EXPECT_EQ(dir_size_bytes(repo), 1000u + 3u + 40u);
  // Files at levels 0..6 below the directory count; level 7 does not.
  fs::path deep = dir / "deep";
  // The file at each level is twice the size of the one above, so the total tells which levels
  // were counted. Levels 0 to 6 give 1 + 2 + 4 + ... + 64 = 127, and level 7 would add 128.
  for (int level = 0; level <= 7; ++level) {
    testing::write_file(deep / "f", std::string(1u << level, 'x'));
    deep /= "d";
  }
  EXPECT_EQ(dir_size_bytes(dir / "deep"), 127u);
  // A missing folder has size 0; it is not an error.
  EXPECT_EQ(dir_size_bytes(dir / "absent"), 0u);
}

TEST(RepoNames, DirectoryNamesBothWaysAndSnapshotFilePaths) {
  EXPECT_EQ(hf_repo_dir_name("org/name"), "models--org--name");
  EXPECT_EQ(hf_repo_dir_name("gpt2"), "models--gpt2");
  EXPECT_EQ(join_hub_dir("/r"), fs::path("/r/hub"));
  EXPECT_EQ(hf_cache_dir_to_repo_id("models--org--name"), "org/name");
  EXPECT_EQ(hf_cache_dir_to_repo_id("models--gpt2"), "gpt2");
  // The first "--" after the prefix is the separator, so "a---b" splits into "a" and "-b", and the
  // third dash stays with the name.
  EXPECT_EQ(hf_cache_dir_to_repo_id("models--a---b"), "a/-b");
  EXPECT_EQ(hf_cache_dir_to_repo_id("models--"), std::nullopt);
  EXPECT_EQ(hf_cache_dir_to_repo_id("datasets--x"), std::nullopt);
  EXPECT_EQ(hub_snapshot_file_path("org/model", "r1", "a/b.gguf"), "hub/models--org--model/snapshots/r1/a/b.gguf");

  // The node's own names beside a repository belong to it and are none themselves.
  const std::string rev(64, 'F');
  // The node's names are these fixed suffixes, or the staging one followed by a full revision of
  // 40 or 64 digits.
  for (const std::string& suffix : std::vector<std::string>{".tlvn.lock", ".tlvn.manifest.ok", ".tlvn.manifest.ok.tmp",
                                                            ".staging-tmp", ".staging-tmp-" + rev,
                                                            ".staging-tmp-" + std::string(40, '0')}) {
    EXPECT_EQ(repo_dir_of_node_name("models--org--name" + suffix), "models--org--name") << suffix;
    // Were these read as repositories, a marker or a staging folder would be listed as a model of
    // its own.
    EXPECT_EQ(hf_cache_dir_to_repo_id("models--org--name" + suffix), std::nullopt) << suffix;
  }
  // "1" is no full revision, so ".staging-tmp-1" is not taken for one of the node's names.
  for (const std::string_view other : {"models--org--name", "models--org--name.staging-tmp-1", "models--org--name.v2"})
    EXPECT_EQ(repo_dir_of_node_name(other), std::nullopt) << other;

  // All shards of one model must give one key: the "-00001-of-00002" part is cut out and the rest
  // put in lower case, with the extension matched in either case.
  EXPECT_EQ(parse_gguf_shard_name("Q4/Model-Q4_K_M-00001-of-00002.gguf"), "q4/model-q4_k_m.gguf");
  EXPECT_EQ(parse_gguf_shard_name("Q4/Model-Q4_K_M-00002-of-00002.GGUF"), "q4/model-q4_k_m.gguf");
  // A name that is not a shard comes back as it is, capitals included.
  EXPECT_EQ(parse_gguf_shard_name("Model-Q8_0.gguf"), "Model-Q8_0.gguf");
  // Only the form of the numbers is checked, not their range: shard 9 of 2 is accepted, and
  // nothing but the extension is left of the name.
  EXPECT_EQ(parse_gguf_shard_name("-00009-of-00002.gguf"), ".gguf");
  // The index needs five digits; with four the name is no shard and stays whole.
  EXPECT_EQ(parse_gguf_shard_name("m-0001-of-00002.gguf"), "m-0001-of-00002.gguf");
  EXPECT_EQ(parse_gguf_shard_name("M-00001-of-00002.bin"), "M-00001-of-00002.bin");
}

TEST(RepoIdCheck, RefusesIdsThatNameAnotherRepositorysFiles) {
  // The last id holds "tlvn.lock" without the leading dot and not at the end, so it clashes with
  // no marker name.
  for (std::string_view ok : {"org/name", "gpt2", "tlvn/my-private-slug", "org/name.v2", "org/tlvn.lock-x"})
    EXPECT_TRUE(check_repo_id(ok, "repoId").has_value()) << ok;
  // Marker suffixes are refused at the end of an id, but ".staging-tmp" anywhere in it, the
  // organisation part included. An id of blanks counts as empty. The NUL row gives its length, 9,
  // because a plain literal would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "`repoId` is empty: give a repository id such as org/name"},
      {"   ", "`repoId` is empty: give a repository id such as org/name"},
      {std::string("org/na\0me", 9), "`repoId` contains a NUL character, which no repository id may hold"},
      {"org/name.tlvn.lock",
       "`repoId` ends with \".tlvn.lock\", a name the node keeps for the marker files of its cache"},
      {"org/name.tlvn.manifest.ok",
       "`repoId` ends with \".tlvn.manifest.ok\", a name the node keeps for the marker files of its cache"},
      {"org/name.tlvn.manifest.ok.tmp",
       "`repoId` ends with \".tlvn.manifest.ok.tmp\", a name the node keeps for the marker files of its cache"},
      {"org/name.staging-tmp",
       "`repoId` contains \".staging-tmp\", a name the node keeps for the staging directories of its cache"},
      {"org/name.staging-tmp-" + A,
       "`repoId` contains \".staging-tmp\", a name the node keeps for the staging directories of its cache"},
      {"o/n.staging-tmp-x",
       "`repoId` contains \".staging-tmp\", a name the node keeps for the staging directories of its cache"},
      {"org.staging-tmp/name",
       "`repoId` contains \".staging-tmp\", a name the node keeps for the staging directories of its cache"},
  };
  for (const auto& [id, text] : refused) EXPECT_EQ(check_repo_id(id, "repoId"), std::unexpected(text)) << id;
}

// Two ids must never share one directory: each must come back from its own.
TEST(RepoIdCheck, RefusesIdsThatDoNotMapBackFromTheirDirectory) {
  // A single dash at an edge is harmless where the first "--" is still the separator: "org/-b"
  // becomes "models--org---b", which reads back as "org/-b".
  for (std::string_view ok : {"org/-b", "org/b-", "-org/b", "org/a-b"}) {
    EXPECT_TRUE(check_repo_id(ok, "repoId").has_value()) << ok;
    EXPECT_TRUE(is_safe_repo_id(ok)) << ok;
  }
  // These do not come back. "org/a--b" and "org--a/b" both become "models--org--a--b", which reads
  // as "org/a--b", yet both are refused because neither may hold "--". "org-/b" becomes
  // "models--org---b", the directory of "org/-b".
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"org/a--b", "models--org--a--b"}, {"org--a/b", "models--org--a--b"},
      {"org-/b", "models--org---b"},     {"a--b", "models--a--b"}};
  for (const auto& [id, dir] : refused) {
    EXPECT_EQ(check_repo_id(id, "repoId"),
              std::unexpected("`repoId` \"" + id + "\" would share its cache directory \"" + dir +
                              "\" with another id: a repository id may hold neither \"--\" nor \"-/\""))
        << id;
    // The yes-or-no check must refuse the same ids as the one that gives a reason.
    EXPECT_FALSE(is_safe_repo_id(id)) << id;
  }
}

TEST(CanonicalRelativePath, Rule) {
  // Dots matter only when they make up a whole component, so "a..b" and ".hidden" pass while ".."
  // and "." do not.
  for (std::string_view ok : {"a", "a/b.gguf", ".hidden/x", "dir with space/é", "a..b"})
    EXPECT_TRUE(validate_canonical_relative_path(ok, "model snapshot file path").has_value()) << ok;
  // Empty components are refused wherever they stand, at the start, the end or the middle, and so
  // is a backslash. The last entry carries its length so that the NUL stays in it.
  for (std::string_view bad : std::initializer_list<std::string_view>{"", "/a", "a/", "a//b", "./a", "a/./b", "a/..",
                                                                      "..", "a\\b", std::string_view("a\0b", 3)})
    EXPECT_EQ(validate_canonical_relative_path(bad, "weights manifest file path"),
              std::unexpected(std::string("invalid weights manifest file path: expected a canonical relative path")))
        << bad;
}

TEST(FolderPolicy, FixedOutcomesAndReasons) {
  const std::string allowed = "Allowed by the fixed node policy.";
  const std::string bare = "Browse to a specific subdirectory before selecting a cache folder.";
  // Folders are matched by whole components from the root: "/runner" is not under "/run", nor
  // "/var/lib/dockerd" under "/var/lib/docker", and a relative path matches nothing. "/var" itself
  // is refused as a bare root, while "/var/lib/models" below it is allowed. The reason quotes the
  // path as given, trailing slash included.
  const std::vector<std::pair<std::string, CacheFolderVerdict>> cases = {
      {"/usr/local/models",
       {"\"/usr/local/models\" is at or under the system directory /usr", CacheFolderPolicy::SystemDirectory}},
      {"/run/x", {"\"/run/x\" is at or under the system directory /run", CacheFolderPolicy::SystemDirectory}},
      {"/var/lib/docker/",
       {"\"/var/lib/docker/\" is at or under the system directory /var/lib/docker",
        CacheFolderPolicy::SystemDirectory}},
      {"/runner", {allowed, CacheFolderPolicy::Allowed}},
      {"/var/lib/dockerd", {allowed, CacheFolderPolicy::Allowed}},
      {"/var/lib/models", {allowed, CacheFolderPolicy::Allowed}},
      {"/home/user/models", {allowed, CacheFolderPolicy::Allowed}},
      {"relative/usr", {allowed, CacheFolderPolicy::Allowed}},
      {"/var", {bare, CacheFolderPolicy::BareRoot}},
      {"/var/", {bare, CacheFolderPolicy::BareRoot}},
      {"/", {bare, CacheFolderPolicy::BareRoot}},
  };
  for (const auto& [path, verdict] : cases) EXPECT_EQ(evaluate_cache_folder_policy(path), verdict) << path;
}

TEST(OwnershipMarker, CompactRecordInFixedKeyOrder) {
  // Taken in whole seconds, as the record holds them, and before the write begins, so staged_at
  // can be equal to it but not earlier.
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto write = write_of("/r/hub/models--org--name", "org/name");
  const std::string text = write.ownership_record("stage", std::nullopt);
  const auto record = nlohmann::ordered_json::parse(text);
  const auto staged_at = record["staged_at"].get<std::int64_t>();
  EXPECT_GE(staged_at, before);
  // The time is the one part not known beforehand, so it is read from the record and put back; the
  // rest must match byte for byte, key order included. With no revision the key stays, as null.
  EXPECT_EQ(text, R"({"repo":"org/name","revision":null,"node_id":"node-1","staged_at":)" + std::to_string(staged_at) +
                      R"(,"source":"stage","by":"tolvane-worker"})");
  auto other = write_of("/r/hub/models--o--n", "o/n", "n");
  // A revision that is given is stored as a plain string.
  EXPECT_EQ(nlohmann::json::parse(other.ownership_record("import", std::string(A)))["revision"], A);
  write.commit();
  other.commit();
  EXPECT_EQ(ownership_marker_path("/r/hub/models--o--n"), fs::path("/r/hub/models--o--n.tlvn.lock"));
  // The suffix is added to the path as text: after a trailing slash it becomes a file name inside
  // the folder instead of one beside it.
  EXPECT_EQ(ownership_marker_path("/r/hub/models--o--n/"), fs::path("/r/hub/models--o--n/.tlvn.lock"));
}

}  // namespace
}  // namespace tlvn::cache
