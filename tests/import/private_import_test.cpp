// The private engine: a hashed raw folder imported by copy, link and move
// into the primary cache's hub under a target lock the test holds, the record
// it writes, its failure paths and the source checks between hashing and
// acting.
#include "import/engine/private_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>

#include "cache/repo_state.hpp"
#include "cache/weights_verification.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import/engine/copy_import.hpp"
#include "import/import_engine_routines.hpp"
#include "import/source_access.hpp"
#include "import_engine_fixtures.hpp"
#include "private_fixtures.hpp"
#include "support/kept_open_writer.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using engine_fixtures::inode_of;
using engine_fixtures::SteppingClock;
using private_fixtures::kHandle;
using private_fixtures::make_raw_folder;
using private_fixtures::operation_with_slug;
using private_fixtures::sha256sum_of;

constexpr std::string_view kRoot = "85c846c834eea4b7c55c79bb13488d77e4c6d7f01c96ad6f8bc229fc2f4433ca";

template <class T>
std::string engine_outcome(const ImportResult<T>& r) {
  return r ? "ok" : r.error().display();
}

struct PrivateEngineFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path raw = base / "raw";
  fs::path hub = base / "primary" / "hub";
  fs::path destination = hub / "models--tlvn--my-model";
  fs::path staging = *import_staging_path(destination, kRoot);
  fs::path snapshot = destination / "snapshots" / std::string(kRoot);
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  ModelImportOperationPtr operation = operation_with_slug();

  PrivateEngineFixture() {
    fs::create_directories(hub);
    make_raw_folder(raw);
  }
  [[nodiscard]] staging::ActivityProgressHandle activity() const {
    return engine_fixtures::test_activity(clock, std::string(kHandle));
  }
  PrivateContentProof hash() {
    auto proof = hash_private_model(raw, *operation, activity());
    EXPECT_TRUE(proof) << proof.error().display();
    return proof ? std::move(*proof) : PrivateContentProof{};
  }
  // The staging directory and the revision follow the proof's root.
  [[nodiscard]] PrivateImportTask task(ImportMode mode, PrivateContentProof proof) {
    (void)mode;
    const std::string root = proof.metadata.manifest.root_sha256;
    staging = *import_staging_path(destination, root);
    return PrivateImportTask{std::move(proof), staging, activity(), nullptr, root, operation};
  }
  ImportResult<PrivatePlacement> run(PrivateImportTask t, ImportMode mode) {
    auto write = engine_fixtures::run_async(cache::CacheWriteTransaction::begin(
        ModelTargetLockRegistry{},
        cache::WriteScope{.repo_id = std::string(kHandle),
                          .repo_dir = destination,
                          .node_id = "node-1",
                          .state = std::make_shared<CommandState>()}));
    EXPECT_TRUE(write);
    t.write = &*write;
    t.mode = mode;
    t.operation = operation;
    return run_private_import(std::move(t));
  }
  ImportResult<PrivatePlacement> import(ImportMode mode, PrivateContentProof proof) {
    return run(task(mode, std::move(proof)), mode);
  }
  [[nodiscard]] bool marker_present() const { return fs::exists(cache::manifest_ok_marker_path(destination)); }
};

// In a hub where others may move entries (0777) the import writes nothing:
// no staging, no publication, the raw folder not moved, uid 1001's private
// repository as it was; the refusal names the hub and the fix.
TEST(PrivateImport, AHubOthersMayMoveEntriesInGetsNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a repository to another user";
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PrivateEngineFixture f;
    engine_fixtures::open_hub_with_users_repository(f.hub);
    auto proof = f.hash();
    const auto hub_before = testing::owned_tree_entries(f.hub);
    const auto raw_before = testing::owned_tree_entries(f.raw);
    const std::string done = engine_outcome(f.import(mode, std::move(proof)));
    EXPECT_NE(done.find(engine_fixtures::kUnsafeRootRefusal), std::string::npos) << done;
    EXPECT_NE(done.find("`chmod +t " + f.hub.string() + "`"), std::string::npos) << done;
    EXPECT_EQ(testing::owned_tree_entries(f.hub), hub_before);
    EXPECT_EQ(testing::owned_tree_entries(f.raw), raw_before);
  }
}

TEST(PrivateImport, EachModePublishesTheRecordRevisionAndMarkers) {
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PrivateEngineFixture f;
    const ino_t folder_inode = inode_of(f.raw);
    const ino_t target_inode = inode_of(f.raw / "sub" / "b.bin");
    std::map<std::string, std::string> source_digests;
    for (const auto* rel : {"B.bin", "a.bin", "config.json", "sub/b.bin", "sub/deep/c.bin"})
      source_digests[rel] = sha256sum_of(f.raw / rel);
    auto proof = f.hash();
    const auto manifest = proof.metadata.manifest;
    ASSERT_EQ(manifest.root_sha256, kRoot);
    const auto done = f.import(mode, std::move(proof));
    ASSERT_EQ(engine_outcome(done), "ok");
    // The node's own folder: linked or moved as asked, nothing copied.
    EXPECT_EQ(done->placement, Placement::AsAsked);
    // Staged in the node's private folder, published with the hub's mode.
    struct stat published {};
    ASSERT_EQ(::lstat(f.destination.c_str(), &published), 0);
    EXPECT_EQ(published.st_mode & 07777, 0755u);

    const auto refs = testing::read_text(f.destination / "refs" / "main");
    EXPECT_EQ(refs, kRoot);
    EXPECT_EQ(refs.size(), 64u);
    EXPECT_EQ(testing::read_text(f.destination / ".tlvn-private.json"),
              testing::read_text(testing::source_path("tests/import/data/private_model_record.json")));
    const auto loaded = cache::load_private_model_metadata(f.destination, kHandle, kRoot);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->handle, kHandle);
    EXPECT_EQ(loaded->manifest, manifest);
    EXPECT_TRUE(cache::weights_marker_matches(f.destination, f.snapshot, manifest));
    const auto owner = nlohmann::json::parse(testing::read_text(testing::ownership_marker_of(f.destination)));
    EXPECT_EQ(owner.at("source"), "import");
    EXPECT_EQ(owner.at("repo"), std::string(kHandle));
    EXPECT_EQ(owner.at("revision"), std::string(kRoot));
    for (const auto& [rel, digest] : source_digests) EXPECT_EQ(sha256sum_of(f.snapshot / rel), digest) << rel;
    EXPECT_FALSE(fs::exists(f.staging));
    EXPECT_FALSE(fs::exists(staging_identity_path(f.staging)));
    EXPECT_FALSE(fs::exists(f.destination / ".tlvn-private.json.tmp"));

    if (mode == ImportMode::Copy) {
      EXPECT_NE(inode_of(f.snapshot / "a.bin"), target_inode);
      EXPECT_TRUE(fs::exists(f.raw / "a.bin"));
    } else if (mode == ImportMode::Link) {
      EXPECT_EQ(inode_of(f.snapshot / "a.bin"), target_inode);
      EXPECT_EQ(inode_of(f.snapshot / "sub" / "b.bin"), target_inode);
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(f.snapshot / "a.bin")));
    } else {
      EXPECT_EQ(inode_of(f.snapshot), folder_inode);
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.raw)));
      EXPECT_EQ(fs::read_symlink(f.snapshot / "a.bin"), "sub/b.bin");
    }
  }
}

// uid 1001's raw folder (its own, or the node's with one file group-writable)
// linked or moved: the node publishes copies it owns, proved against the
// digests, and a move removes the folder; what uid 1001 then writes through
// descriptors it opened before changes nothing published.
TEST(PrivateImport, LinksAndMovesOfAFolderOthersCanChangePublishTheNodesCopies) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  constexpr uid_t kUser = 1001;
  for (const auto mode : {ImportMode::Link, ImportMode::Move}) {
    for (const bool whole_folder : {true, false}) {
      SCOPED_TRACE(std::string(mode == ImportMode::Link ? "link" : "move") +
                   (whole_folder ? " of uid 1001's folder" : " of one group-writable file of uid 1001"));
      PrivateEngineFixture f;
      for (fs::path p = f.raw; p != f.base.parent_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec, fs::perm_options::add);
      const fs::path b = f.raw / "sub" / "b.bin";
      if (whole_folder) {
        ASSERT_EQ(::lchown(f.raw.c_str(), kUser, kUser), 0);
        for (const auto& e : fs::recursive_directory_iterator(f.raw))
          ASSERT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0);
      } else {
        ASSERT_EQ(::chown(b.c_str(), ::geteuid(), kUser), 0);
        fs::permissions(b, fs::perms(0664));
      }
      testing::KeptOpenWriter writer(kUser, whole_folder ? std::vector<fs::path>{b, f.raw / "B.bin"}
                                                         : std::vector<fs::path>{b});
      ASSERT_TRUE(writer.opened()) << "uid 1001 could not open the files it may write";
      const ino_t source_inode = inode_of(b);
      const auto done = f.import(mode, f.hash());
      ASSERT_EQ(engine_outcome(done), "ok");
      EXPECT_EQ(done->placement, Placement::Copied);
      for (const auto* rel : {"B.bin", "a.bin", "sub/b.bin", "sub/deep/c.bin"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((f.snapshot / rel).c_str(), &st), 0) << rel;
        EXPECT_EQ(st.st_uid, ::geteuid()) << rel;
        EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << rel;
      }
      EXPECT_NE(inode_of(f.snapshot / "sub" / "b.bin"), source_inode);
      EXPECT_EQ(fs::exists(f.raw), mode == ImportMode::Link) << "a move leaves no source";
      EXPECT_FALSE(fs::exists(f.staging));
      ASSERT_TRUE(writer.write_now("rewritten by 1001"));
      EXPECT_EQ(testing::read_text(f.snapshot / "sub" / "b.bin"), "b weights");
      EXPECT_EQ(testing::read_text(f.snapshot / "B.bin"), "B weights");
    }
  }
}

// A move of uid 1001's folder published as the node's copies, whose source
// the node then cannot wholly remove: the publication stands and the engine
// says what is left of the source and why.
TEST(PrivateImport, AMovePublishedAsCopiesWhoseSourceStaysPartlySaysWhatIsLeft) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  PrivateEngineFixture f;
  ASSERT_EQ(::lchown(f.raw.c_str(), 1001, 1001), 0);
  for (const auto& e : fs::recursive_directory_iterator(f.raw)) ASSERT_EQ(::lchown(e.path().c_str(), 1001, 1001), 0);
  const fs::path stuck = f.raw / "sub" / "deep" / "c.bin";
  if (!testing::set_immutable(stuck, true)) GTEST_SKIP() << "the test's filesystem has no immutable flag";
  struct Unstick {
    fs::path file;
    ~Unstick() { (void)testing::set_immutable(file, false); }
  } unstick{stuck};
  const auto done = f.import(ImportMode::Move, f.hash());
  ASSERT_EQ(engine_outcome(done), "ok");
  EXPECT_EQ(done->placement, Placement::Copied);
  ASSERT_TRUE(done->source_left);
  EXPECT_EQ(done->source_left->path, f.raw.string());
  EXPECT_TRUE(done->source_left->reason.starts_with("remove source after move: ")) << done->source_left->reason;
  EXPECT_GE(done->source_left->files, 1u);
  EXPECT_TRUE(fs::exists(stuck));
  EXPECT_EQ(testing::read_text(f.snapshot / "sub" / "deep" / "c.bin"), "c");
  EXPECT_EQ(testing::read_text(f.snapshot / "B.bin"), "B weights");
}

// A link takes only an inode nobody but the node can change, whatever the
// folder was found to be before: a file that has become another uid's (as a
// user's file does that took over the inode number of the node's file it
// removed) by the time the link takes it is not linked, and nothing is
// published.
TEST(PrivateImport, ALinkTakesOnlyAnInodeNobodyElseCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  constexpr uid_t kUser = 1001;
  PrivateEngineFixture f;
  const fs::path b = f.raw / "sub" / "b.bin";
  auto proof = f.hash();
  // The folder is the node's when the import looks at it; the file is uid
  // 1001's once the links are being made in the staging folder.
  bool given = false;
  f.clock->hook = [&] {
    if (!given && fs::exists(f.staging)) given = ::chown(b.c_str(), kUser, kUser) == 0;
  };
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Link, std::move(proof))), std::string(import::kSourceChangedText));
  f.clock->hook = nullptr;
  EXPECT_FALSE(fs::exists(f.destination));
  struct stat st {};
  ASSERT_EQ(::stat(b.c_str(), &st), 0);
  EXPECT_TRUE(given);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_nlink, 1u) << "uid 1001's inode is linked nowhere else";
}

TEST(PrivateImport, CopyResumesItsStagingAndRefusesAnAlteredPrefix) {
  for (const bool altered : {false, true}) {
    SCOPED_TRACE(altered);
    PrivateEngineFixture f;
    testing::write_file(f.raw / "sub" / "deep" / "c.bin", std::string((3 << 20) + 7, 'c'));
    const auto task = f.task(ImportMode::Copy, f.hash());
    const std::string root = task.revision;
    const fs::path staged = private_snapshot_dir(f.staging, root) / "sub/deep/c.bin";
    // Cancelled in the middle of c.bin: its prefix stays staged.
    f.clock->hook = [&] {
      if (fs::exists(staged) && fs::file_size(staged) >= (1u << 20)) cancel_import_operation(*f.operation);
    };
    auto first = f.run(task, ImportMode::Copy);
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is_cancelled());
    ASSERT_TRUE(fs::exists(staged));
    const auto prefix_inode = inode_of(staged);
    EXPECT_LT(fs::file_size(staged), fs::file_size(f.raw / "sub/deep/c.bin"));
    EXPECT_FALSE(f.marker_present());
    f.clock->hook = nullptr;
    f.operation = operation_with_slug();
    if (!altered) {
      // The next attempt continues the same staged file.
      ASSERT_EQ(engine_outcome(f.run(task, ImportMode::Copy)), "ok");
      const fs::path published = f.destination / "snapshots" / root / "sub/deep/c.bin";
      EXPECT_EQ(inode_of(published), prefix_inode);
      EXPECT_EQ(sha256sum_of(published), sha256sum_of(f.raw / "sub/deep/c.bin"));
      continue;
    }
    // A prefix altered between attempts fails its proof and is removed.
    {
      const int fd = ::open(staged.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, "Z", 1, 10), 1);
      ::close(fd);
    }
    EXPECT_EQ(engine_outcome(f.run(task, ImportMode::Copy)),
              "copied file " + staged.string() + " does not match its planned sha256");
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_FALSE(fs::exists(f.destination));
    EXPECT_FALSE(f.marker_present());
  }
}

// A writer of the cache root swapped the hub for a link to a folder holding
// files under the names the import removes beside the repository (its
// verification marker, its staging identity): the import is refused and
// nothing there is removed.
TEST(PrivateImport, AHubSwappedForALinkLosesNothingToTheImport) {
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PrivateEngineFixture f;
    const fs::path outside = f.base / "outside";
    for (const auto& planted : {cache::manifest_ok_marker_path(f.destination), staging_identity_path(f.staging)})
      testing::write_file(outside / planted.filename(), "kept");
    const auto before = testing::tree_listing(outside, testing::TreeFileDetail::Digest);
    fs::remove_all(f.hub);
    fs::create_symlink(outside, f.hub);
    EXPECT_NE(engine_outcome(f.import(mode, f.hash())), "ok");
    EXPECT_EQ(testing::tree_listing(outside, testing::TreeFileDetail::Digest), before);
    EXPECT_TRUE(fs::exists(f.raw / "B.bin"));
  }
}

TEST(PrivateImport, MoveOfAFolderWithAnAbsoluteLinkIsRefusedBeforeItIsTouched) {
  PrivateEngineFixture f;
  fs::create_symlink(f.raw / "B.bin", f.raw / "abs.bin");
  const auto proof = f.hash();
  ASSERT_TRUE(proof.has_absolute_symlink);
  const ino_t folder_inode = inode_of(f.raw);
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Move, proof)),
            "raw model contains an absolute symlink and cannot be moved safely; choose Link or Copy");
  EXPECT_EQ(inode_of(f.raw), folder_inode);
  EXPECT_TRUE(fs::exists(f.raw / "abs.bin"));
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.destination));
  EXPECT_FALSE(f.marker_present());
  // Link still works for the same folder.
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Link, proof)), "ok");
  EXPECT_EQ(inode_of(f.destination / "snapshots" / proof.metadata.manifest.root_sha256 / "abs.bin"),
            inode_of(f.raw / "B.bin"));
}

TEST(PrivateImport, MoveThatCannotPublishPutsTheFolderBackAndRemovesItsStaging) {
  PrivateEngineFixture f;
  const std::string other(64, 'e');
  testing::write_file(f.destination / "refs" / "main", other);
  fs::create_directories(f.destination / "snapshots" / other);
  const ino_t folder_inode = inode_of(f.raw);
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Move, f.hash())),
            "publish conflict: destination already holds revision " + other);
  EXPECT_EQ(inode_of(f.raw), folder_inode);
  EXPECT_EQ(testing::read_text(f.raw / "B.bin"), "B weights");
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(staging_identity_path(f.staging)));
  EXPECT_FALSE(f.marker_present());
  EXPECT_EQ(testing::read_text(f.destination / "refs" / "main"), other);
}

TEST(PrivateImport, MoveWhoseSourceNameWasTakenKeepsItsMarkedStaging) {
  PrivateEngineFixture f;
  const std::string other(64, 'e');
  testing::write_file(f.destination / "refs" / "main", other);
  fs::create_directories(f.destination / "snapshots" / other);
  // Once the folder has moved, something else takes its name.
  f.clock->hook = [&] {
    if (!fs::exists(fs::symlink_status(f.raw))) fs::create_directories(f.raw);
  };
  const auto result = f.import(ImportMode::Move, f.hash());
  EXPECT_EQ(engine_outcome(result), "publish conflict: destination already holds revision " + other +
                                        "; restore private source after failed publication: File exists (os error 17)");
  EXPECT_EQ(testing::read_text(private_snapshot_dir(f.staging, kRoot) / "B.bin"), "B weights");
  EXPECT_EQ(read_staging_identity(f.staging), std::string(kMovedRepositoryTag));
  EXPECT_FALSE(f.marker_present());
}

TEST(PrivateImport, CancelledMoveLeavesTheFolderAndNoStaging) {
  PrivateEngineFixture f;
  auto proof = f.hash();
  cancel_import_operation(*f.operation);
  const auto result = f.import(ImportMode::Move, std::move(proof));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_TRUE(fs::exists(f.raw / "B.bin"));
  EXPECT_FALSE(fs::exists(f.staging));
  EXPECT_FALSE(fs::exists(f.destination));
}

TEST(PrivateImport, AFileSwappedAfterHashingIsNeverPublished) {
  for (const auto mode : {ImportMode::Link, ImportMode::Copy, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    PrivateEngineFixture f;
    auto proof = f.hash();
    // Another file of the same size renamed in from outside the folder.
    testing::write_file(f.base / "other.bin", "X weights");
    fs::rename(f.base / "other.bin", f.raw / "B.bin");
    EXPECT_EQ(engine_outcome(f.import(mode, std::move(proof))),
              "model import source changed since the preflight; probe the folder again");
    EXPECT_FALSE(fs::exists(f.destination));
    EXPECT_FALSE(f.marker_present());
    if (mode == ImportMode::Move) {
      EXPECT_EQ(testing::read_text(f.raw / "B.bin"), "X weights");  // put back as it was
      EXPECT_FALSE(fs::exists(f.staging));
    }
  }
}

TEST(PrivateImport, StagingOfAnInterruptedMoveSurvivesACopyOfTheSameSlug) {
  PrivateEngineFixture f;
  const auto proof = f.hash();
  // What a crash between the move's rename and its publication leaves.
  testing::write_file(private_snapshot_dir(f.staging, kRoot) / "B.bin", "B weights");
  testing::write_file(staging_identity_path(f.staging), std::string(kMovedRepositoryTag));
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Copy, proof)), moved_staging_text(f.staging));
  EXPECT_EQ(testing::read_text(private_snapshot_dir(f.staging, kRoot) / "B.bin"), "B weights");
  EXPECT_EQ(read_staging_identity(f.staging), std::string(kMovedRepositoryTag));
  // Nor does a refused move remove it.
  EXPECT_EQ(engine_outcome(f.import(ImportMode::Move, proof)), moved_staging_text(f.staging));
  EXPECT_EQ(testing::read_text(private_snapshot_dir(f.staging, kRoot) / "B.bin"), "B weights");
  EXPECT_FALSE(f.marker_present());
}

TEST(PrivateImport, RecordIsWrittenInItsFixedFormAndReadsBack) {
  testing::TempDir tmp;
  cache::PrivateModelMetadata m;
  m.handle = "tlvn/x";
  m.manifest.files = {{"w.bin", std::string(64, 'a'), 3}};
  m.manifest.total_size = 3;
  m.manifest.root_sha256 = cache::compute_weights_root_sha256(m.manifest.files);
  m.architecture.hidden_size = 4096;
  const fs::path staging = tmp.path() / "stage";
  fs::create_directories(staging);
  auto held = util::DirFd::open_trusted(staging);
  ASSERT_TRUE(held);
  ASSERT_EQ(engine_outcome(stage_private_repository(*held, m)), "ok");
  const auto text = testing::read_text(staging / ".tlvn-private.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"handle\": \"tlvn/x\",\n")) << text;
  EXPECT_TRUE(text.ends_with("    \"numHiddenLayers\": null\n  }\n}")) << text;
  EXPECT_EQ(cache::deserialize_private_model_metadata(text), m);
  EXPECT_EQ(testing::read_text(staging / "refs" / "main"), m.manifest.root_sha256);
  EXPECT_FALSE(fs::exists(staging / ".tlvn-private.json.tmp"));
  EXPECT_TRUE(fs::is_directory(staging / "snapshots"));
}

// A hub every local user may make folders in, with the sticky bit (01777):
// the hub writer (uid 2000) moves nothing of root's or of uid 1001's, but may
// make a folder at a name before the node does.
struct StickyHub {
  PrivateEngineFixture f;
  fs::path victim = f.hub / "users-private";
  StickyHub() {
    for (fs::path p = f.hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_EQ(::chmod(f.hub.c_str(), 01777), 0);
    // uid 1001's private folder in the hub.
    testing::write_file(victim / "secret.bin", "uid 1001's own bytes");
    EXPECT_EQ(::chown((victim / "secret.bin").c_str(), 1001, 1001), 0);
    EXPECT_EQ(::chmod((victim / "secret.bin").c_str(), 0600), 0);
    EXPECT_EQ(::chown(victim.c_str(), 1001, 1001), 0);
    EXPECT_EQ(::chmod(victim.c_str(), 0700), 0);
  }
};

std::string as_writer(const std::function<bool()>& call) {
  return testing::as_hub_writer([&] { return call() ? std::string("done") : std::string(std::strerror(errno)); });
}

std::string tree_with_owners(const fs::path& dir) {
  std::string out;
  for (const auto& [rel, what] : testing::tree_entries(dir, testing::TreeFileDetail::Digest)) {
    struct stat st {};
    ::lstat((dir / rel).c_str(), &st);
    out += rel + " uid " + std::to_string(st.st_uid) + " mode " + std::to_string(st.st_mode & 07777) + what + "\n";
  }
  return out;
}

// User 2000 makes the repository's folder first, complete at the revision
// the import brings, with bytes of its own: the import never takes it for
// done, never replaces it, fails naming it and its owner, and publishes the
// node's copy once the folder is gone.
TEST(PrivateImport, AFolderAnotherUserMadeAtTheRepositorysNameIsNeitherTakenNorReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    StickyHub h;
    auto& f = h.f;
    ASSERT_EQ(as_writer([&] {
                testing::write_file(f.destination / "refs" / "main", kRoot);
                testing::write_file(f.snapshot / "B.bin", "user 2000's bytes");
                return true;
              }),
              "done");
    const std::string before = tree_with_owners(f.destination);
    auto proof = f.hash();
    const auto done = f.import(mode, proof);
    ASSERT_FALSE(done);
    EXPECT_NE(engine_outcome(done).find(f.destination.string() + " belongs to uid 2000"), std::string::npos)
        << engine_outcome(done);
    EXPECT_EQ(tree_with_owners(f.destination), before);
    EXPECT_FALSE(f.marker_present());
    // Nothing of the node's is lost: a moved source is back, a copy waits.
    EXPECT_EQ(testing::read_text(f.raw / "B.bin"), "B weights");
    ASSERT_EQ(as_writer([&] { return fs::remove_all(f.destination) > 0; }), "done");
    ASSERT_EQ(engine_outcome(f.import(mode, std::move(proof))), "ok");
    EXPECT_EQ(testing::read_text(f.snapshot / "B.bin"), "B weights");
    struct stat published {};
    ASSERT_EQ(::lstat(f.destination.c_str(), &published), 0);
    EXPECT_EQ(published.st_uid, 0u);
  }
}

// Where the hub writer would have to swap the staging folder for uid 1001's
// at the moment before the publishing rename, the sticky hub refuses both
// renames: the import publishes the node's folder, and uid 1001's stays
// private and whole under its own name.
TEST(PrivateImport, AStickyHubRefusesTheSwapAtThePublishAndTheImportGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  static std::string tries;
  static fs::path victim;
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    StickyHub h;
    victim = h.victim;
    const std::string before = tree_with_owners(victim);
    tries.clear();
    cache::g_before_held_rename = [](const util::DirFd& from, std::string_view name) {
      const fs::path staging = from.path() / std::string(name);
      tries += as_writer([&] { return ::rename(staging.c_str(), (from.path() / "taken-away").c_str()) == 0; }) + ";";
      tries += as_writer([&] { return ::rename(victim.c_str(), staging.c_str()) == 0; }) + ";";
    };
    const auto done = h.f.import(mode, h.f.hash());
    cache::g_before_held_rename = nullptr;
    EXPECT_EQ(tries, "Operation not permitted;Operation not permitted;");
    EXPECT_EQ(engine_outcome(done), "ok");
    EXPECT_EQ(testing::read_text(h.f.snapshot / "B.bin"), "B weights");
    EXPECT_EQ(tree_with_owners(victim), before);
  }
}

// A model the node published and shares with the hub's users (root's, 0755)
// and the hub writer trying, in the middle of the copy, to swap the import's
// staging folder for it. Sticky hub: both renames are refused, the import
// completes, and the shared model is as it was. Hub without the sticky bit:
// the import is refused before it writes anything, naming the hub and the
// fix, and the shared model is as it was.
TEST(PrivateImport, TheCopyWritesOnlyIntoTheStagingFolderItHolds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  for (const mode_t hub_mode : {01777, 0777}) {
    SCOPED_TRACE(hub_mode == 01777 ? "sticky hub" : "hub without the sticky bit");
    StickyHub h;
    auto& f = h.f;
    ASSERT_EQ(::chmod(f.hub.c_str(), hub_mode), 0);
    testing::HubFixture hub(f.base / "primary");
    const fs::path shared = hub.add_repo("tlvn/shared", testing::kRevisionA, {{"w.bin", "shared weights"}});
    for (const auto& e : fs::recursive_directory_iterator(shared))
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod(shared.c_str(), 0755);
    const std::string before =
        tree_with_owners(shared) + "mode " + std::to_string(fs::status(shared).permissions() == fs::perms(0755));
    auto proof = f.hash();
    std::string tries;
    f.clock->hook = [&] {
      if (!tries.empty() || !fs::exists(private_snapshot_dir(f.staging, kRoot) / "B.bin")) return;
      tries += as_writer([&] { return ::rename(f.staging.c_str(), (f.hub / "taken-away").c_str()) == 0; }) + ";";
      tries += as_writer([&] { return ::rename(shared.c_str(), f.staging.c_str()) == 0; }) + ";";
    };
    const auto done = f.import(ImportMode::Copy, std::move(proof));
    f.clock->hook = nullptr;
    if (hub_mode == 01777) {
      EXPECT_EQ(tries, "Operation not permitted;Operation not permitted;");
      EXPECT_EQ(engine_outcome(done), "ok");
      EXPECT_EQ(testing::read_text(f.snapshot / "B.bin"), "B weights");
      EXPECT_EQ(
          tree_with_owners(shared) + "mode " + std::to_string(fs::status(shared).permissions() == fs::perms(0755)),
          before);
      continue;
    }
    EXPECT_EQ(tries, "") << "the copy never started";
    EXPECT_NE(engine_outcome(done).find("chmod +t"), std::string::npos) << engine_outcome(done);
    EXPECT_EQ(
        tree_with_owners(shared) + "mode " + std::to_string(fs::status(shared).permissions() == fs::perms(0755)),
        before);
    EXPECT_FALSE(fs::exists(f.destination));
    EXPECT_FALSE(fs::exists(f.staging));
  }
}

}  // namespace
}  // namespace tlvn::import
