/*
 * Checks how an import decides whether its destination on disk can be reused, and how
 * per-repository results become one outcome record. The tests build real directory trees in
 * temporary directories, run `check_import_destination` or `verify_destination_tree` on them, and
 * compare the result, flattened to text by `describe`, with exact messages. Hub targets are judged
 * by ownership, completeness, revision and byte volume, while private ones also need metadata and
 * a current verification proof. Several cases break more than one rule or build on earlier damage,
 * so the expected text also pins which check reports first. The outcome test needs no file system.
 */
#include "import/import_destination.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <functional>

#include "cache/private_model_metadata.hpp"
#include "cache/weights_verification.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;
using testing::kRevisionB;

// Contents are 2 and 8 bytes long, which are the first two terms of the total below; changing
// either string means changing that sum. The second path has a subdirectory, so nested snapshot
// files are covered too.
const std::vector<testing::HubFile> kDestFiles = {{"config.json", "{}"}, {"w/model.safetensors", "weights!"}};
// The blobs and refs/main; the snapshot's links add nothing.
constexpr std::uint64_t kDestTreeBytes = 2 + 8 + 40;

ProbeRepository expected_repo(std::string_view hf_repo, std::string_view revision, std::uint64_t size) {
  ProbeRepository r;
  r.hf_repo = std::string(hf_repo);
  r.revision = std::string(revision);
  r.size_bytes = size;
  return r;
}

// Flattens the error and the three variant alternatives into one string, so a table row can state
// its outcome as text and a mismatch prints readably. The error test must come first, because
// dereferencing an `expected` that holds an error is undefined.
std::string describe(const ImportResult<DestinationState>& state) {
  if (!state) return "error: " + state.error().display();
  if (std::holds_alternative<DestinationAbsent>(*state)) return "absent";
  if (const auto* p = std::get_if<DestinationPresent>(&*state)) return "present " + std::to_string(p->size);
  return "conflict: " + std::get<DestinationConflict>(*state).message;
}

TEST(ImportDestination, StatesOfHubTargets) {
  struct Case {
    const char* name;
    std::function<void(testing::HubFixture&)> build;
    std::uint64_t expected_size;
    std::string outcome;
  };
  const std::string rev_a(kRevisionA);
  // Ownership is judged on its own: the tree copied in by hand has the same files as the complete
  // case and lacks only the `mark_owned` call. That call adds nothing to the byte count, since the
  // owned tree still totals 50.
  const Case cases[] = {
      {"nothing there", [](testing::HubFixture&) {}, kDestTreeBytes, "absent"},
      {"copied in by hand", [](testing::HubFixture& hub) { hub.add_repo("org/x", kRevisionA, kDestFiles); },
       kDestTreeBytes, "conflict: org/x is not owned by Tolvane"},
      {"no refs/main",
       [](testing::HubFixture& hub) {
         // Only the snapshot is written here, so no `refs/main` says which revision is current.
         hub.add_snapshot("org/x", kRevisionA, kDestFiles);
         hub.mark_owned("org/x");
       },
       kDestTreeBytes, "conflict: org/x is present but incomplete"},
      {"no snapshot for refs/main",
       [](testing::HubFixture& hub) {
         // The ref names revision A while only B has a snapshot. Even though the ref matches the
         // expected revision, the result is incomplete.
         hub.add_snapshot("org/x", kRevisionB, kDestFiles);
         hub.write_ref("org/x", "main", kRevisionA);
         hub.mark_owned("org/x");
       },
       kDestTreeBytes, "conflict: org/x is present but incomplete"},
      {"another revision",
       [](testing::HubFixture& hub) {
         // This tree is consistent in itself, with ref and snapshot both at B, so the conflict is
         // about the revision and not about completeness.
         hub.add_repo("org/x", kRevisionB, kDestFiles);
         hub.mark_owned("org/x");
       },
       kDestTreeBytes, "conflict: org/x holds revision " + std::string(kRevisionB) + ", expected " + rev_a},
      {"complete and owned",
       [](testing::HubFixture& hub) {
         hub.add_repo("org/x", kRevisionA, kDestFiles);
         hub.mark_owned("org/x");
       },
       kDestTreeBytes, "present " + std::to_string(kDestTreeBytes)},
      {"one extra blob",
       [](testing::HubFixture& hub) {
         hub.add_repo("org/x", kRevisionA, kDestFiles);
         hub.mark_owned("org/x");
         // Five stray bytes that no snapshot refers to raise the total from 50 to 55. The volume
         // must match exactly, so a surplus is a conflict as well.
         testing::write_file(hub.repo_dir("org/x") / "blobs" / "extra", "12345");
       },
       kDestTreeBytes,
       "conflict: org/x has an unexpected volume: " + std::to_string(kDestTreeBytes + 5) + " bytes, expected " +
           std::to_string(kDestTreeBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each row keeps one case's tree from leaking into the next.
    testing::TempDir tmp;
    testing::HubFixture hub(tmp.path());
    c.build(hub);
    const auto state =
        check_import_destination(hub.repo_dir("org/x"), expected_repo("org/x", kRevisionA, c.expected_size), false);
    EXPECT_EQ(describe(state), c.outcome);
  }
}

TEST(ImportDestination, TreeWalkIgnoresLinksAndStopsBelowSixteenLevels) {
  testing::TempDir tmp;
  const fs::path repo = tmp.path() / "repo";
  testing::write_file(repo / "a.bin", "1234");
  testing::write_file(tmp.path() / "outside.bin", std::string(1000, 'x'));
  fs::create_symlink(tmp.path() / "outside.bin", repo / "link.bin");
  // This link leads back to the parent of `repo`, so a walk that followed it would re-enter the
  // tree, and following the file link would add 1000 bytes.
  fs::create_symlink(tmp.path(), repo / "dir-link");
  fs::path deep = repo;
  for (int level = 1; level <= 16; ++level) deep /= "d";
  testing::write_file(deep / "leaf", "56");
  // 4 bytes from `a.bin` plus 2 from the leaf inside the sixteenth nested directory give 6. The
  // outer parentheses keep the comma in the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ(verify_destination_tree(repo), (std::expected<std::uint64_t, std::string>(6)));

  // A seventeenth level fails the walk even though the directory is empty, so the limit depends on
  // depth and not on files found.
  fs::create_directories(deep / "d");
  const auto too_deep = verify_destination_tree(repo);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "destination tree is too deep to verify");
  // The tree is both unowned and too deep; the ownership conflict is the one reported.
  EXPECT_EQ(describe(check_import_destination(repo, expected_repo("org/x", kRevisionA, 6), false)),
            "conflict: org/x is not owned by Tolvane");
}

// A private model as the private engine publishes it: metadata, snapshot
// files, refs/main, the ownership marker and the verification marker.
struct PrivateTarget {
  // Declaration order matters: `hub` is initialised from `tmp`, and `repo` from `hub`.
  testing::TempDir tmp;
  testing::HubFixture hub{tmp.path()};
  fs::path repo = hub.repo_dir("tlvn/my-model");
  cache::WeightsManifest manifest;

  PrivateTarget() {
    const std::vector<testing::HubFile> files = {{"config.json", "{\"a\":1}"}, {"model.safetensors", "tensor-bytes"}};
    for (const auto& f : files) {
      manifest.files.push_back({f.path, util::sha256_hex(f.content), f.content.size()});
      manifest.total_size += f.content.size();
    }
    // The root hash names the snapshot directory, so it must be set before the first `snapshot()`
    // call below. It also serves as the revision in `refs/main`.
    manifest.root_sha256 = cache::compute_weights_root_sha256(manifest.files);
    for (const auto& f : files) testing::write_file(snapshot() / f.path, f.content);
    hub.write_ref("tlvn/my-model", "main", manifest.root_sha256);
    hub.mark_owned("tlvn/my-model");
    cache::PrivateModelMetadata metadata;
    metadata.handle = "tlvn/my-model";
    metadata.manifest = manifest;
    nlohmann::ordered_json j = metadata;
    testing::write_file(repo / ".tlvn-private.json", j.dump());
    // Written after the snapshot files, because the proof records their modification times. A
    // constructor cannot use the fatal `ASSERT_` macros, hence `EXPECT_TRUE`.
    EXPECT_TRUE(cache::write_verification_marker(repo, manifest, snapshot(), "node-1"));
  }
  [[nodiscard]] fs::path snapshot() const { return repo / "snapshots" / manifest.root_sha256; }
};

TEST(ImportDestination, PrivateTargetNeedsItsMetadataAndACurrentProof) {
  PrivateTarget target;
  // The manifest total is 7 + 12 = 19 bytes, so the first check yields "present 19".
  const auto expected = expected_repo("tlvn/my-model", target.manifest.root_sha256, target.manifest.total_size);
  EXPECT_EQ(describe(check_import_destination(target.repo, expected, true)),
            "present " + std::to_string(target.manifest.total_size));

  // 64 characters, the length of a SHA-256 in hex. The expected size of 1 is wrong too, yet the
  // revision conflict is what gets reported.
  const std::string other(64, 'e');
  EXPECT_EQ(describe(check_import_destination(target.repo, expected_repo("tlvn/my-model", other, 1), true)),
            "conflict: tlvn/my-model holds revision " + target.manifest.root_sha256 + ", expected " + other +
                ". Choose a new slug, or delete the existing model and import it again");

  // A touch changes the modification time the proof recorded.
  const fs::path weights = target.snapshot() / "model.safetensors";
  // The first entry is the access time, set to now; the second is the modification time, set to
  // 12345 seconds after the epoch. The bytes stay the same, so only the timestamp makes the proof
  // stale.
  struct timespec times[2] = {{0, UTIME_NOW}, {12345, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, weights.c_str(), times, 0), 0);
  EXPECT_EQ(describe(check_import_destination(target.repo, expected, true)),
            "conflict: tlvn/my-model has no current manifest verification proof");

  // The proof is still stale from the step above, so this result also shows that the metadata
  // conflict takes precedence over the missing proof.
  fs::remove(target.repo / ".tlvn-private.json");
  EXPECT_EQ(describe(check_import_destination(target.repo, expected, true)),
            "conflict: tlvn/my-model has absent or incoherent private metadata");
}

TEST(ImportOutcomeRecord, StatusFollowsTheCountsAndSummaryListsFailuresLast) {
  struct Case {
    const char* name;
    std::vector<ImportedRepository> imported;
    std::vector<FailedRepository> failed;
    ImportStatus status;
    std::string summary;
  };
  // The last field picks the wording: false reads as published, true as already present. The sizes
  // 10 and 20 do not appear in the summary.
  const ImportedRepository a{"a/x", "r1", 10, false};
  const ImportedRepository b{"b/y", "r2", 20, true};
  const FailedRepository c{"c/z", "disk full"};
  // Partial needs entries in both lists, and Failed needs failures with nothing imported. An empty
  // import counts as Completed with an empty summary, and a repeated failure is listed twice, not
  // merged.
  const Case cases[] = {
      {"mixed",
       {a, b},
       {c},
       ImportStatus::Partial,
       "a/x@r1 \u2014 published; b/y@r2 \u2014 already present; c/z \u2014 failed: disk full"},
      {"nothing at all", {}, {}, ImportStatus::Completed, ""},
      {"only imported", {a}, {}, ImportStatus::Completed, "a/x@r1 \u2014 published"},
      {"only failed", {}, {c, c}, ImportStatus::Failed, "c/z \u2014 failed: disk full; c/z \u2014 failed: disk full"},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.name);
    const auto outcome = import_outcome("op-7", c2.imported, c2.failed);
    EXPECT_EQ(outcome.operation_id, "op-7");
    EXPECT_EQ(outcome.status, c2.status);
    EXPECT_EQ(outcome.summary, c2.summary);
    EXPECT_EQ(outcome.imported, c2.imported);
    EXPECT_EQ(outcome.failed, c2.failed);
  }
}

}  // namespace
}  // namespace tlvn::import
