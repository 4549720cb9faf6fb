#include "import/engine/import_publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <stdexcept>

#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import/import_engine_routines.hpp"
#include "import/source_access.hpp"
#include "import_engine_fixtures.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using engine_fixtures::inode_of;
using testing::kRevisionA;
using testing::kRevisionB;

std::string outcome_text(const ImportResult<void>& r) { return r ? "ok" : r.error().display(); }

// The cache write of org/x at `destination` by node-1, as the engines hold it.
std::optional<cache::CacheWriteTransaction> begin_write(const fs::path& destination) {
  return engine_fixtures::run_async(cache::CacheWriteTransaction::begin(
      ModelTargetLockRegistry{},
      cache::WriteScope{.repo_id = "org/x",
                        .repo_dir = destination,
                        .node_id = "node-1",
                        .state = std::make_shared<CommandState>()}));
}

// A staging directory holding a whole repository at revision A, beside its
// destination in the hub.
struct PublishFixture {
  testing::TempDir tmp;
  testing::HubFixture hub{tmp.path()};
  fs::path destination = hub.repo_dir("org/x");
  fs::path staging = hub.hub() / ".models--org--x.tlvn-import-A";
  ModelImportOperationPtr operation = new_import_operation({});
  PublishFixture() {
    testing::HubFixture source(tmp.path() / "src");
    fs::create_directories(hub.hub());
    fs::rename(source.add_repo("org/x", kRevisionA, {{"config.json", "{}"}}), staging);
    // Private, as the engines make their staging directory.
    fs::permissions(staging, fs::perms::owner_all);
    // Marked as the engines mark their staging directory: the identity file
    // beside it, bound to it.
    struct stat st {};
    EXPECT_EQ(::lstat(staging.c_str(), &st), 0);
    testing::write_file(staging_identity_path(staging),
                        cache::bound_mark_text("staging-v1", cache::identity_of(st)));
  }
  ImportResult<void> publish(bool check_cancel = false) {
    auto write = begin_write(destination);
    return publish_import(*write, staging, kRevisionA, *operation, check_cancel);
  }
};

TEST(PublishImport, WhatStandsAtTheDestinationDecides) {
  struct Case {
    const char* name;
    std::function<void(PublishFixture&)> before;
    std::string outcome;
    std::string revision_after;  // of the destination
    bool staging_after;
    std::string marker_source;  // "" when no marker
  };
  const Case cases[] = {
      {"absent", [](PublishFixture&) {}, "ok", std::string(kRevisionA), false, "\"source\":\"import\""},
      {"already published",
       [](PublishFixture& f) {
         f.hub.add_repo("org/x", kRevisionA, {{"config.json", "{}"}});
       },
       "ok", std::string(kRevisionA), false, ""},
      // A folder at the staging name without the node's mark is not the
      // node's leftover, whatever its name: it stays.
      {"already published, the staging folder not the node's",
       [](PublishFixture& f) {
         f.hub.add_repo("org/x", kRevisionA, {{"config.json", "{}"}});
         fs::remove(staging_identity_path(f.staging));
       },
       "ok", std::string(kRevisionA), true, ""},
      {"another revision",
       [](PublishFixture& f) {
         f.hub.add_repo("org/x", kRevisionB, {{"config.json", "{}"}});
         f.hub.mark_owned("org/x");
       },
       "publish conflict: destination already holds revision " + std::string(kRevisionB), std::string(kRevisionB), true,
       "\"source\":\"test\""},
      {"no refs/main",
       [](PublishFixture& f) {
         f.hub.add_snapshot("org/x", kRevisionB, {{"old", "x"}});
         f.hub.mark_owned("org/x");
       },
       "ok", std::string(kRevisionA), false, "\"source\":\"import\""},
      {"no snapshot",
       [](PublishFixture& f) {
         f.hub.write_ref("org/x", "main", kRevisionA);
         f.hub.mark_owned("org/x");
       },
       "ok", std::string(kRevisionA), false, "\"source\":\"import\""},
      // Someone else's partial repository is never removed.
      {"incomplete and not the node's",
       [](PublishFixture& f) { f.hub.add_snapshot("org/x", kRevisionB, {{"old", "x"}}); },
       "remove incomplete import destination: the folder there is not owned by Tolvane", "none", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PublishFixture f;
    c.before(f);
    EXPECT_EQ(outcome_text(f.publish()), c.outcome);
    EXPECT_EQ(cache::read_repo_revision(f.destination).value_or("none"), c.revision_after);
    EXPECT_EQ(fs::exists(f.staging), c.staging_after);
    const fs::path marker = testing::ownership_marker_of(f.destination);
    if (c.marker_source.empty()) {
      EXPECT_FALSE(fs::exists(marker));
    } else {
      EXPECT_NE(testing::read_text(marker).find(c.marker_source), std::string::npos) << testing::read_text(marker);
    }
    if (c.outcome == "ok") {
      EXPECT_FALSE(fs::exists(f.destination / "snapshots" / kRevisionB));
    }
  }
}

TEST(PublishImport, CancelledBeforeAnythingIsTouched) {
  PublishFixture f;
  f.hub.add_snapshot("org/x", kRevisionB, {{"old", "x"}});
  cancel_import_operation(*f.operation);
  EXPECT_EQ(outcome_text(f.publish(true)), std::string(kImportCancelledText));
  EXPECT_TRUE(fs::exists(f.destination / "snapshots" / kRevisionB / "old"));
  EXPECT_TRUE(fs::exists(f.staging / "refs" / "main"));
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(f.destination)));
  // Without the check the flag is not read (the partial repository being
  // the node's own, it is replaced).
  f.hub.mark_owned("org/x");
  EXPECT_EQ(outcome_text(f.publish(false)), "ok");
}

// The node builds a staging folder private and opens it to readers no later
// than the rename that publishes it: a repository is never private, so no
// staging mark (one left by a publish cut short, or taken aside and put
// back) ever makes it the node's own to clear. One whose publish fails stays
// private, the node's own to clear next time.
TEST(PublishImport, APrivateStagingFolderIsPublishedOpenToReaders) {
  PublishFixture f;
  EXPECT_EQ(outcome_text(f.publish()), "ok");
  struct stat st {};
  ASSERT_EQ(::lstat(f.destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  PublishFixture conflict;
  conflict.hub.add_repo("org/x", kRevisionB, {{"config.json", "{}"}});
  EXPECT_EQ(outcome_text(conflict.publish()),
            "publish conflict: destination already holds revision " + std::string(kRevisionB));
  ASSERT_EQ(::lstat(conflict.staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(PublishImport, FailedRenameLeavesNoMarker) {
  testing::TempDir tmp;
  const fs::path shm = fs::path("/dev/shm") / ("tlvn-publish-" + std::to_string(::getpid()));
  const fs::path staging = shm / "staged";
  testing::write_file(staging / "refs" / "main", std::string(kRevisionA));
  ASSERT_EQ(::chmod(staging.c_str(), 0700), 0);
  struct stat staged {};
  ASSERT_EQ(::lstat(staging.c_str(), &staged), 0);
  testing::write_file(staging_identity_path(staging), cache::bound_mark_text("staging-v1", cache::identity_of(staged)));
  const fs::path destination = tmp.path() / "hub" / "models--org--x";
  fs::create_directories(destination.parent_path());
  auto operation = new_import_operation({});
  auto write = begin_write(destination);
  EXPECT_EQ(outcome_text(publish_import(*write, staging, kRevisionA, *operation, false)),
            "publish imported repository: Invalid cross-device link (os error 18)");
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(destination)));
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(fs::exists(staging / "refs" / "main"));
  // Still the node's private staging folder, cleared as its own next time.
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  fs::remove_all(shm);
}

TEST(ImportEngineRoutines, StagingNameAndSelectedImportMarker) {
  EXPECT_EQ(import_staging_path("/c/hub/models--org--name", "r").value(),
            fs::path("/c/hub/.models--org--name.tlvn-import-r"));
  EXPECT_EQ(import_staging_path("/c/hub/\xff", "r").error().display(), "model target name is not valid UTF-8");
  EXPECT_EQ(staging_identity_path("/c/hub/.s"), fs::path("/c/hub/.s.identity"));

  testing::TempDir tmp;
  const fs::path repo = tmp.path() / "hub" / "models--org--name";
  fs::create_directories(repo);
  {
    auto write = engine_fixtures::run_async(cache::CacheWriteTransaction::begin(
        ModelTargetLockRegistry{},
        cache::WriteScope{.repo_id = "org/name",
                          .repo_dir = repo,
                          .node_id = "node-1",
                          .state = std::make_shared<CommandState>()}));
    ASSERT_TRUE(write_import_ownership_marker(*write, kRevisionA));
  }
  const std::string marker = testing::read_text(tmp.path() / "hub" / "models--org--name.tlvn.lock");
  EXPECT_NE(
      marker.find("\"repo\":\"org/name\",\"revision\":\"" + std::string(kRevisionA) + "\",\"node_id\":\"node-1\""),
      std::string::npos)
      << marker;
  EXPECT_NE(marker.find("\"source\":\"selected-folder-import\",\"by\":\"tolvane-worker\""), std::string::npos);
  EXPECT_FALSE(fs::exists(repo / "models--org--name.tlvn.lock"));
}

TEST(ImportEngineRoutines, IdempotentMoveSourceRemoval) {
  testing::TempDir tmp;
  const fs::path kept = tmp.path() / "kept";
  testing::write_file(kept / "weights", "w");
  const fs::path source = tmp.path() / "source";
  testing::write_file(source / "a" / "b", "x");
  fs::create_symlink(kept, source / "a" / "to-kept");
  struct stat st {};
  ASSERT_EQ(::lstat(source.c_str(), &st), 0);
  const FileIdentity planned{st.st_dev, st.st_ino};

  auto cancelled = new_import_operation({});
  cancel_import_operation(*cancelled);
  EXPECT_EQ(outcome_text(remove_source_after_idempotent_move(source, planned, *cancelled)),
            std::string(kImportCancelledText));
  EXPECT_TRUE(fs::exists(source / "a" / "b"));

  // Neither a link nor another folder at the source's name is what was
  // planned (the planned folder is kept aside meanwhile, so that its inode
  // is not given to the other one).
  auto operation = new_import_operation({});
  const std::string changed = "remove source after idempotent move: " + std::string(import::kSourceChangedText);
  const fs::path aside = tmp.path() / "aside";
  fs::rename(source, aside);
  fs::create_symlink(kept, source);
  EXPECT_EQ(outcome_text(remove_source_after_idempotent_move(source, planned, *operation)), changed);
  EXPECT_EQ(fs::symlink_status(source).type(), fs::file_type::symlink);
  fs::remove(source);
  testing::write_file(source / "other", "o");
  EXPECT_EQ(outcome_text(remove_source_after_idempotent_move(source, planned, *operation)), changed);
  EXPECT_TRUE(fs::exists(source / "other"));
  fs::remove_all(source);
  fs::rename(aside, source);

  EXPECT_EQ(outcome_text(remove_source_after_idempotent_move(source, planned, *operation)), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(source)));
  EXPECT_TRUE(fs::exists(kept / "weights"));
  EXPECT_EQ(outcome_text(remove_source_after_idempotent_move(source, planned, *operation)), "ok");
}

struct ThrowingJob {
  ImportResult<int> operator()() const { throw std::runtime_error("disk vanished"); }
};
struct ReturningJob {
  ImportResult<int> operator()() const { return 7; }
};

TEST(ImportEngineRoutines, EngineTaskThatThrowsGivesTheCallersTaskFailedText) {
  const auto failed =
      engine_fixtures::run_async(poll_engine_task(ThrowingJob{}, std::string("model repository import task failed")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ModelImportError::Kind::TaskFailed);
  EXPECT_EQ(failed.error().display(), "model repository import task failed: disk vanished");
  EXPECT_EQ(engine_fixtures::run_async(poll_engine_task(ReturningJob{}, std::string("unused"))), 7);
}

}  // namespace
}  // namespace tlvn::import
