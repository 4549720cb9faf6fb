#include "import/engine/hugging_face_import.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

#include "cache/hub_layout.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import_engine_fixtures.hpp"
#include "import/engine/copy_import.hpp"
#include "import/import_engine_routines.hpp"
#include "import/import_source.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using engine_fixtures::inode_of;
using engine_fixtures::SteppingClock;
using testing::kRevisionA;
using testing::kRevisionB;

const std::vector<testing::HubFile> kRepoFiles = {{"config.json", "{\"model_type\":\"llama\"}"},
                                                  {"model.safetensors", "weights of the model"},
                                                  {"sub/tok.json", "t"}};

// A primary cache and a hub-cache source beside it (the roots come from the
// environment), the source probed as the driver probes it.
struct EngineFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path source_root = base / "sources" / "c";
  testing::HubFixture source{source_root};
  fs::path source_repo;
  fs::path repo_dir = primary / "hub" / "models--org--x";
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  ModelImportOperationPtr operation;
  ModelTargetLockRegistry target_locks;

  EngineFixture() {
    fs::create_directories(primary);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (base / "absent-manifest.json").c_str(), 1);
    ::unsetenv("HF_HOME");
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
    source_repo = source.add_repo("org/x", kRevisionA, kRepoFiles);
    ImportRequest request;
    request.operation_id = "op-1";
    operation = new_import_operation(request);
  }

  [[nodiscard]] RepositoryPlan plan() const {
    auto probed = inspect_import_source(std::nullopt, source_root.native(), [] { return WalkResult{}; });
    EXPECT_TRUE(probed) << probed.error().display();
    return probed->repository_plans.at(0);
  }

  [[nodiscard]] HuggingFaceImport request(ImportMode mode, RepositoryPlan repository) const {
    auto environment = std::make_shared<ImportEnvironment>();
    environment->node_id = "node-1";
    environment->clock = clock;
    environment->state = std::make_shared<CommandState>();
    environment->target_locks = target_locks;
    std::set<std::string> selected;
    for (const auto& unit : repository.planned_units) selected.insert(unit.unit_id);
    return HuggingFaceImport{primary, std::move(repository), std::move(selected), mode, operation, environment};
  }

  ImportResult<ImportedRepository> run(ImportMode mode) { return run_with(mode, plan()); }
  ImportResult<ImportedRepository> run_with(ImportMode mode, RepositoryPlan repository) {
    return engine_fixtures::run_async(import_hugging_face_cache(request(mode, std::move(repository))));
  }
};

std::string result_text(const ImportResult<ImportedRepository>& r) {
  if (!r) return r.error().display();
  return r->hf_repo + "@" + r->revision + " " + std::to_string(r->size_bytes) +
         (r->already_present ? " already present" : " published");
}

std::uint64_t repo_bytes() {
  std::uint64_t n = 0;
  for (const auto& f : kRepoFiles) n += f.content.size();
  return n;
}

// Every regular file below `root`, links not followed.
std::vector<fs::path> regular_files(const fs::path& root) {
  std::vector<fs::path> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_symlink()) continue;
    std::error_code ec;
    if (e.is_regular_file(ec)) out.push_back(e.path());
  }
  return out;
}

TEST(HuggingFaceImport, CopyAndLinkPublishTheSnapshot) {
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    SCOPED_TRACE(mode == ImportMode::Copy ? "copy" : "link");
    EngineFixture f;
    const std::string published = "org/x@" + std::string(kRevisionA) + " " + std::to_string(repo_bytes());
    EXPECT_EQ(result_text(f.run(mode)), published + " published");
    const fs::path snapshot = f.repo_dir / "snapshots" / kRevisionA;
    for (const auto& file : kRepoFiles) {
      const fs::path staged = snapshot / file.path;
      const fs::path original = f.source_repo / "snapshots" / kRevisionA / file.path;
      const auto cmp = testing::run_process({"cmp", original.string(), staged.string()});
      EXPECT_EQ(cmp.exit_code, 0) << file.path << cmp.out;
      EXPECT_EQ(inode_of(staged) == inode_of(fs::canonical(original)), mode == ImportMode::Link) << file.path;
    }
    EXPECT_EQ(cache::read_repo_revision(f.repo_dir), std::string(kRevisionA));
    EXPECT_NE(
        testing::read_text(testing::ownership_marker_of(f.repo_dir)).find("\"source\":\"selected-folder-import\""),
        std::string::npos);
    const fs::path staging = f.primary / "hub" / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(staging_identity_path(staging)));

    // The same selection again writes nothing.
    EXPECT_EQ(result_text(f.run(mode)), published + " already present");
  }
}

TEST(HuggingFaceImport, DestinationEntriesAreNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(EngineFixture&)> damage;
    std::string outcome;
  };
  const Case cases[] = {
      {"a folder in a file's place",
       [](EngineFixture& f) {
         const fs::path entry = f.repo_dir / "snapshots" / kRevisionA / "config.json";
         fs::remove(entry);
         testing::write_file(entry / "kept", "k");
       },
       "org/x has a non-regular destination entry at config.json"},
      {"a file of another size",
       [](EngineFixture& f) {
         const fs::path entry = f.repo_dir / "snapshots" / kRevisionA / "sub" / "tok.json";
         fs::remove(entry);
         testing::write_file(entry, "kept");
       },
       "org/x has 4 bytes at sub/tok.json, expected 1"},
      {"no marker", [](EngineFixture& f) { fs::remove(testing::ownership_marker_of(f.repo_dir)); },
       "refusing to write into a model cache not owned by Tolvane"},
      {"another revision",
       [](EngineFixture& f) { testing::write_file(f.repo_dir / "refs" / "main", std::string(kRevisionB)); },
       "org/x holds revision " + std::string(kRevisionB) + ", expected " + std::string(kRevisionA)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    ASSERT_TRUE(f.run(ImportMode::Copy));
    c.damage(f);
    const auto before = regular_files(f.repo_dir);
    EXPECT_EQ(result_text(f.run(ImportMode::Copy)), c.outcome);
    EXPECT_EQ(regular_files(f.repo_dir), before);
  }
}

// A writer of the primary hub plants links and markers where the import
// stages, publishes and marks; nothing outside the cache may change, and a
// refusal says why.
TEST(HuggingFaceImport, PlantedLinksAndMarkersNeverTurnTheImportOutsideTheCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another uid";
  constexpr uid_t kWriter = 65534;
  struct Case {
    const char* name;
    std::function<void(EngineFixture&, const fs::path& outside)> plant;
    std::string refusal;  // a part of the text; empty when the import may succeed
  };
  const std::string staging_name = ".models--org--x.tlvn-import-" + std::string(kRevisionA);
  const Case cases[] = {
      {"the repository is a link",
       [](EngineFixture& f, const fs::path& outside) { fs::create_symlink(outside, f.repo_dir); },
       "not owned by Tolvane"},
      {"the staging folder is a link",
       [&](EngineFixture& f, const fs::path& outside) { fs::create_symlink(outside, f.repo_dir.parent_path() / staging_name); },
       ""},
      {"the writer's repository with a snapshot link",
       [](EngineFixture& f, const fs::path& outside) {
         fs::create_directories(f.repo_dir / "snapshots");
         fs::create_symlink(outside, f.repo_dir / "snapshots" / kRevisionA);
       },
       "not owned by Tolvane"},
      {"the writer's repository with a refs link",
       [](EngineFixture& f, const fs::path& outside) {
         fs::create_directories(f.repo_dir);
         fs::create_symlink(outside, f.repo_dir / "refs");
       },
       "not owned by Tolvane"},
  };
  for (const auto& c : cases) {
    for (const bool planted_marker : {false, true}) {
      for (const bool sticky : {false, true}) {
        for (const auto mode : {ImportMode::Copy, ImportMode::Move}) {
          SCOPED_TRACE(::testing::Message() << c.name << " planted marker " << planted_marker << " sticky " << sticky
                                            << (mode == ImportMode::Copy ? " copy" : " move"));
          EngineFixture f;
          const fs::path hub = f.primary / "hub";
          fs::create_directories(hub);
          ASSERT_EQ(::chmod(hub.c_str(), sticky ? 01777 : 0777), 0);
          const fs::path outside = f.base / "outside";
          testing::write_file(outside / "main", "kept");
          testing::write_file(outside / "config.json", "kept");
          const auto before = regular_files(outside);
          c.plant(f, outside);
          if (planted_marker) testing::write_file(testing::ownership_marker_of(f.repo_dir), "{}");
          for (const auto& e : fs::recursive_directory_iterator(hub)) ::lchown(e.path().c_str(), kWriter, kWriter);
          const auto outcome = f.run(mode);
          EXPECT_EQ(regular_files(outside), before);
          EXPECT_EQ(testing::read_text(outside / "main"), "kept");
          EXPECT_EQ(testing::read_text(outside / "config.json"), "kept");
          // Without the sticky bit the hub gets no write at all, whatever stands in it.
          const std::string refusal = sticky ? c.refusal : std::string("move entries in it");
          if (refusal.empty()) {
            EXPECT_TRUE(outcome) << result_text(outcome);
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(f.repo_dir / "snapshots" / kRevisionA)));
          } else {
            ASSERT_FALSE(outcome);
            EXPECT_NE(outcome.error().display().find(refusal), std::string::npos) << outcome.error().display();
          }
        }
      }
    }
  }
}

// In a hub where others may move entries (0777) no mode of the import writes:
// the source repository stays where it was, uid 1001's private repository
// as it was, and the refusal names the hub and the fix.
TEST(HuggingFaceImport, AHubOthersMayMoveEntriesInGetsNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a repository to another user";
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EngineFixture f;
    const fs::path hub = f.primary / "hub";
    engine_fixtures::open_hub_with_users_repository(hub);
    const auto hub_before = testing::owned_tree_entries(hub);
    const auto source_before = testing::owned_tree_entries(f.source_root);
    const auto outcome = f.run(mode);
    ASSERT_FALSE(outcome);
    const std::string done = outcome.error().display();
    EXPECT_NE(done.find(engine_fixtures::kUnsafeRootRefusal), std::string::npos) << done;
    EXPECT_NE(done.find("`chmod +t " + hub.string() + "`"), std::string::npos) << done;
    EXPECT_EQ(testing::owned_tree_entries(hub), hub_before);
    EXPECT_EQ(testing::owned_tree_entries(f.source_root), source_before);
  }
}

TEST(HuggingFaceImport, MoveKeepsTheRepositoryFolder) {
  EngineFixture f;
  const ino_t folder = inode_of(f.source_repo);
  const auto plan = f.plan();
  const std::uint64_t size = plan.repository.size_bytes;
  EXPECT_EQ(result_text(f.run_with(ImportMode::Move, plan)),
            "org/x@" + std::string(kRevisionA) + " " + std::to_string(size) + " published");
  EXPECT_EQ(inode_of(f.repo_dir), folder);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.source_repo)));
  EXPECT_EQ(cache::read_repo_revision(f.repo_dir), std::string(kRevisionA));
  EXPECT_NE(testing::read_text(testing::ownership_marker_of(f.repo_dir)).find("\"source\":\"import\""),
            std::string::npos);
  const fs::path staging = f.primary / "hub" / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
  EXPECT_FALSE(fs::exists(staging_identity_path(staging)));
}

TEST(HuggingFaceImport, MoveMeetingAnotherRevisionPutsTheSourceBack) {
  EngineFixture f;
  const ino_t folder = inode_of(f.source_repo);
  const auto plan = f.plan();
  testing::HubFixture primary_hub(f.primary);
  bool planted = false;
  // The destination appears after the engine's check, as the move task starts.
  f.clock->hook = [&] {
    if (planted) return;
    planted = true;
    primary_hub.add_repo("org/x", kRevisionB, {{"other.bin", "other"}});
    primary_hub.mark_owned("org/x");
  };
  EXPECT_EQ(result_text(f.run_with(ImportMode::Move, plan)),
            "publish conflict: destination already holds revision " + std::string(kRevisionB));
  EXPECT_EQ(inode_of(f.source_repo), folder);
  EXPECT_EQ(testing::read_text(f.source_repo / "snapshots" / kRevisionA / "config.json"), kRepoFiles[0].content);
  EXPECT_EQ(testing::read_text(f.repo_dir / "snapshots" / kRevisionB / "other.bin"), "other");
  const fs::path staging = f.primary / "hub" / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(staging_identity_path(staging)));
}

// A hub writer swaps its own folder in at the staging name while the moved
// repository waits there for its publication, which then fails: putting the
// source back moves only the folder the node moved, never the writer's into
// the operator's source folder.
TEST(HuggingFaceImport, MoveThatCannotPublishNeverPutsBackAFolderItDidNotMove) {
  EngineFixture f;
  const auto plan = f.plan();
  testing::HubFixture primary_hub(f.primary);
  const fs::path staging = f.primary / "hub" / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
  bool planted = false;
  bool swapped = false;
  f.clock->hook = [&] {
    if (!planted) {
      planted = true;
      primary_hub.add_repo("org/x", kRevisionB, {{"other.bin", "other"}});
      primary_hub.mark_owned("org/x");
      return;
    }
    if (swapped || !fs::exists(staging / "refs")) return;
    swapped = true;
    fs::rename(staging, f.primary / "hub" / "taken-aside");
    testing::write_file(staging / "writer.txt", "the writer's own");
  };
  const auto result = f.run_with(ImportMode::Move, plan);
  ASSERT_TRUE(swapped);
  EXPECT_FALSE(result);
  EXPECT_FALSE(fs::exists(f.source_repo / "writer.txt"));
  EXPECT_EQ(testing::read_text(staging / "writer.txt"), "the writer's own");
}

TEST(HuggingFaceImport, CancelWhileWaitingForTheTargetLock) {
  EngineFixture f;
  auto lock = f.target_locks.lock(ModelTargetKey{"org/x", ModelTargetKind::Primary});
  auto held = try_acquire_model_target_lock(lock);
  ASSERT_TRUE(held);
  asio::io_context io;
  auto done = asio::co_spawn(io, import_hugging_face_cache(f.request(ImportMode::Copy, f.plan())), asio::use_future);
  asio::post(io, [&] { cancel_import_operation(*f.operation); });
  io.run();
  EXPECT_EQ(result_text(done.get()), std::string(kImportCancelledText));
  EXPECT_FALSE(fs::exists(f.primary / "hub"));
}

// After the probe, a checked folder of the source becomes a link to an
// outside folder whose files have the same names and sizes.
TEST(HuggingFaceImport, SourceSwappedForALinkAfterTheProbe) {
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(static_cast<int>(mode));
    EngineFixture f;
    const auto plan = f.plan();
    const fs::path outside = f.base / "outside";
    // Move swaps the repository folder, copy and link its blobs folder.
    const fs::path swapped = mode == ImportMode::Move ? f.source_repo : f.source_repo / "blobs";
    fs::copy(swapped, outside, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    std::set<ino_t> outside_inodes;
    for (const auto& file : regular_files(outside)) {
      const auto size = fs::file_size(file);
      fs::remove(file);
      testing::write_file(file, std::string(size, '#'));
      outside_inodes.insert(inode_of(file));
    }
    fs::rename(swapped, f.base / "checked-original");
    fs::create_directory_symlink(outside, swapped);

    EXPECT_EQ(result_text(f.run_with(mode, plan)), std::string(import::kSourceChangedText));
    for (const auto& file : regular_files(f.primary)) {
      EXPECT_FALSE(outside_inodes.contains(inode_of(file))) << file;
      EXPECT_EQ(testing::read_text(file).find('#'), std::string::npos) << file;
    }
    EXPECT_FALSE(fs::exists(f.repo_dir / "refs" / "main"));
    EXPECT_EQ(fs::symlink_status(swapped).type(), fs::file_type::symlink);
  }
}

// The destination's blob of a snapshot file, rewritten in place.
void rewrite_blob(const fs::path& repo_dir, std::string_view file, const std::string& content) {
  const fs::path blob = fs::canonical(repo_dir / "snapshots" / kRevisionA / file);
  fs::remove(blob);
  testing::write_file(blob, content);
}

// A move whose destination already holds the repository by its total size:
// the source goes only when every file there matches the plan; otherwise the
// source stays byte for byte and the failure names the file.
TEST(HuggingFaceImport, MoveOntoAPresentDestinationComparesEveryFile) {
  const std::string config = kRepoFiles[0].content;
  const std::string weights = kRepoFiles[1].content;
  struct Case {
    const char* name;
    std::function<void(EngineFixture&)> damage;
    std::string outcome;  // empty: already present, source removed
  };
  const Case cases[] = {
      {"intact", [](EngineFixture&) {}, ""},
      {"one file truncated, another padded to the same total",
       [&](EngineFixture& f) {
         rewrite_blob(f.repo_dir, "config.json", config + "xy");
         rewrite_blob(f.repo_dir, "model.safetensors", weights.substr(0, weights.size() - 2));
       },
       "org/x has " + std::to_string(config.size() + 2) + " bytes at config.json, expected " +
           std::to_string(config.size())},
      {"same size, other bytes",
       [&](EngineFixture& f) { rewrite_blob(f.repo_dir, "model.safetensors", std::string(weights.size(), 'w')); },
       "org/x has content at model.safetensors that does not match its sha256 " + util::sha256_hex(weights)},
      {"a link into the source instead of the own blobs",
       [&](EngineFixture& f) {
         const fs::path entry = f.repo_dir / "snapshots" / kRevisionA / "sub" / "tok.json";
         fs::remove(entry);
         fs::create_symlink(fs::canonical(f.source_repo / "snapshots" / kRevisionA / "sub" / "tok.json"), entry);
       },
       "org/x has a non-regular destination entry at sub/tok.json"},
      {"a file gone, its bytes in another",
       [&](EngineFixture& f) {
         const fs::path entry = f.repo_dir / "snapshots" / kRevisionA / "sub" / "tok.json";
         fs::remove(fs::canonical(entry));
         fs::remove(entry);
         testing::write_file(f.repo_dir / "blobs" / "extra", "t");
       },
       "org/x has no destination file at sub/tok.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    const auto plan = f.plan();
    // The node's own earlier copy, laid out as in the source (links into its blobs).
    fs::create_directories(f.repo_dir.parent_path());
    fs::copy(f.source_repo, f.repo_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::HubFixture(f.primary).mark_owned("org/x");
    c.damage(f);
    const std::string source_before = testing::tree_listing(f.source_repo, testing::TreeFileDetail::Digest);
    const auto result = f.run_with(ImportMode::Move, plan);
    if (c.outcome.empty()) {
      EXPECT_EQ(result_text(result), "org/x@" + std::string(kRevisionA) + " " +
                                         std::to_string(plan.repository.size_bytes) + " already present");
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.source_repo)));
    } else {
      EXPECT_EQ(result_text(result), c.outcome);
      EXPECT_EQ(testing::tree_listing(f.source_repo, testing::TreeFileDetail::Digest), source_before);
    }
  }
}

// A move onto a destination that already holds the repository removes the
// source, but only the folder the plan found: while the import waits for the
// target lock (and then hashes the destination) the operator may rename the
// source away and another folder of theirs into its place.
TEST(HuggingFaceImport, MoveOntoAPresentDestinationKeepsAFolderRenamedIntoTheSourcesPlace) {
  EngineFixture f;
  const auto plan = f.plan();
  fs::create_directories(f.repo_dir.parent_path());
  fs::copy(f.source_repo, f.repo_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  testing::HubFixture(f.primary).mark_owned("org/x");
  const fs::path others = f.base / "operator-folder";
  testing::write_file(others / "notes.txt", "the operator's own");

  auto lock = f.target_locks.lock(ModelTargetKey{"org/x", ModelTargetKind::Primary});
  std::optional<ModelTargetGuard> held = try_acquire_model_target_lock(lock);
  ASSERT_TRUE(held);
  asio::io_context io;
  auto done = asio::co_spawn(io, import_hugging_face_cache(f.request(ImportMode::Move, plan)), asio::use_future);
  // Runs once the import waits for the lock: the swap, then the lock let go.
  asio::post(io, [&] {
    fs::rename(f.source_repo, f.base / "source-renamed-away");
    fs::rename(others, f.source_repo);
    held.reset();
  });
  io.run();
  EXPECT_EQ(result_text(done.get()), "remove source after idempotent move: " + std::string(import::kSourceChangedText));
  EXPECT_EQ(testing::read_text(f.source_repo / "notes.txt"), "the operator's own");
  EXPECT_TRUE(fs::exists(f.base / "source-renamed-away" / "refs" / "main"));
}

// Hugging Face names the blobs of small files by their git hash, so nothing
// vouches for config.json's bytes: a repeated move compares it with the
// source, and a destination file of the right length with other bytes keeps
// the source where it is.
TEST(HuggingFaceImport, MoveComparesFilesWithoutADigestWithTheSource) {
  const std::string config = kRepoFiles[0].content;
  const std::string other(config.size(), 'c');
  struct Case {
    const char* name;
    std::function<void(EngineFixture&)> damage;
    std::string outcome;  // empty: already present, source removed
  };
  const Case cases[] = {
      {"the same bytes", [](EngineFixture&) {}, ""},
      {"same size, other bytes in the blob", [&](EngineFixture& f) { rewrite_blob(f.repo_dir, "config.json", other); },
       "org/x has content at config.json that does not match its source"},
      {"same size, other bytes in a plain file",
       [&](EngineFixture& f) {
         const fs::path entry = f.repo_dir / "snapshots" / kRevisionA / "config.json";
         fs::remove(fs::canonical(entry));
         fs::remove(entry);
         testing::write_file(entry, other);
       },
       "org/x has content at config.json that does not match its source"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture f;
    // The source's config.json under a git-hash blob name, as a hub download leaves it.
    const fs::path link = f.source_repo / "snapshots" / kRevisionA / "config.json";
    const std::string git_name = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c";
    fs::rename(fs::canonical(link), f.source_repo / "blobs" / git_name);
    fs::remove(link);
    fs::create_symlink(fs::path("../../blobs") / git_name, link);
    const auto plan = f.plan();
    fs::create_directories(f.repo_dir.parent_path());
    fs::copy(f.source_repo, f.repo_dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    testing::HubFixture(f.primary).mark_owned("org/x");
    c.damage(f);
    const std::string source_before = testing::tree_listing(f.source_repo, testing::TreeFileDetail::Digest);
    const auto result = f.run_with(ImportMode::Move, plan);
    if (c.outcome.empty()) {
      EXPECT_EQ(result_text(result), "org/x@" + std::string(kRevisionA) + " " +
                                         std::to_string(plan.repository.size_bytes) + " already present");
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.source_repo)));
    } else {
      EXPECT_EQ(result_text(result), c.outcome);
      EXPECT_EQ(testing::tree_listing(f.source_repo, testing::TreeFileDetail::Digest), source_before);
    }
  }
}

// A revision the node staged itself (snapshot links into the repository's
// own blobs) is already present for a link or copy import of the same
// content, and nothing is written; a blob of the right size with other bytes
// is a conflict instead.
TEST(HuggingFaceImport, StagedLayoutIsAlreadyPresent) {
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    SCOPED_TRACE(mode == ImportMode::Copy ? "copy" : "link");
    EngineFixture f;
    testing::HubFixture staged(f.primary);
    staged.add_repo("org/x", kRevisionA, kRepoFiles);
    staged.mark_owned("org/x", "copy");
    const std::string before = testing::tree_listing(f.repo_dir, testing::TreeFileDetail::Digest);
    EXPECT_EQ(result_text(f.run(mode)),
              "org/x@" + std::string(kRevisionA) + " " + std::to_string(repo_bytes()) + " already present");
    EXPECT_EQ(testing::tree_listing(f.repo_dir, testing::TreeFileDetail::Digest), before);

    rewrite_blob(f.repo_dir, "config.json", std::string(kRepoFiles[0].content.size(), 'c'));
    EXPECT_EQ(result_text(f.run(mode)), "org/x has content at config.json that does not match its sha256 " +
                                            util::sha256_hex(kRepoFiles[0].content));
  }
  // Staged with one file fewer: only that file is added, the links stay.
  EngineFixture f;
  testing::HubFixture staged(f.primary);
  staged.add_repo("org/x", kRevisionA, {kRepoFiles[0], kRepoFiles[1]});
  staged.mark_owned("org/x", "copy");
  EXPECT_EQ(result_text(f.run(ImportMode::Copy)),
            "org/x@" + std::string(kRevisionA) + " " + std::to_string(repo_bytes()) + " published");
  const fs::path snapshot = f.repo_dir / "snapshots" / kRevisionA;
  EXPECT_TRUE(fs::is_symlink(snapshot / "config.json"));
  EXPECT_TRUE(fs::is_symlink(snapshot / "model.safetensors"));
  EXPECT_EQ(testing::read_text(snapshot / "sub" / "tok.json"), kRepoFiles[2].content);

  // Every file there but refs/main gone: published again, the links as they were.
  fs::remove(f.repo_dir / "refs" / "main");
  EXPECT_EQ(result_text(f.run(ImportMode::Link)),
            "org/x@" + std::string(kRevisionA) + " " + std::to_string(repo_bytes()) + " published");
  EXPECT_EQ(cache::read_repo_revision(f.repo_dir), std::string(kRevisionA));
  EXPECT_TRUE(fs::is_symlink(snapshot / "config.json"));
}

// A crash between a move's renames left the repository in its marked staging
// directory; a later copy import of the same target must not reset it.
TEST(HuggingFaceImport, MovedStagingSurvivesALaterCopyImport) {
  EngineFixture f;
  const auto plan = f.plan();
  const fs::path staging = f.primary / "hub" / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
  fs::create_directories(staging.parent_path());
  fs::copy(f.source_repo, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  testing::write_file(staging_identity_path(staging), std::string(kMovedRepositoryTag));
  const auto before = regular_files(staging);
  EXPECT_EQ(result_text(f.run_with(ImportMode::Copy, plan)), moved_staging_text(staging));
  EXPECT_EQ(regular_files(staging), before);
  EXPECT_EQ(testing::read_text(staging_identity_path(staging)), std::string(kMovedRepositoryTag));
}

// The import staging name in a hub every local user may write (01777, the
// sticky bit, as the node writes only there): uid 1001 renames its own
// repository to it, and whatever the mode the import leaves every file of
// uid 1001 as it was and says which
// entry stands in its way; the node's own leftover there (its private folder,
// its identity bound to it) is still removed and the import completes.
TEST(HuggingFaceImport, ImportStagingNameClearsOnlyTheNodesOwnLeftover) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  constexpr uid_t kUserUid = 1001;
  const auto owned_tree = [](const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& [rel, what] : testing::tree_entries(dir, testing::TreeFileDetail::Digest)) {
      struct stat st {};
      ::lstat((dir / rel).c_str(), &st);
      out.emplace(rel, std::to_string(st.st_uid) + what);
    }
    return out;
  };
  for (const auto mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    for (const bool own : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (mode == ImportMode::Copy   ? "copy"
                                            : mode == ImportMode::Link ? "link"
                                                                       : "move")
                                        << (own ? " the node's leftover" : " the user's repository"));
      EngineFixture f;
      const fs::path hub = f.primary / "hub";
      fs::create_directories(hub);
      for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
        fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
      ASSERT_EQ(::chmod(hub.c_str(), 01777), 0);
      const fs::path staging = hub / (".models--org--x.tlvn-import-" + std::string(kRevisionA));
      if (own) {
        testing::write_file(staging / "partial.bin", "partial");
        ::chmod(staging.c_str(), 0700);
        struct stat st {};
        ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
        testing::write_file(staging_identity_path(staging),
                            "an-earlier-attempt\nbound " + std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + "\n");
        const auto done = f.run(mode);
        EXPECT_TRUE(done) << result_text(done);
        EXPECT_FALSE(fs::exists(staging / "partial.bin"));
        EXPECT_FALSE(fs::exists(f.repo_dir / "partial.bin"));
        EXPECT_EQ(cache::read_repo_revision(f.repo_dir), std::string(kRevisionA));
        continue;
      }
      testing::HubFixture users{f.primary};
      const fs::path repo = users.add_repo("user/weights", kRevisionB,
                                           {{"model.safetensors", std::string(70'000, 'u')}, {"config.json", "{}"}});
      for (const auto& e : fs::recursive_directory_iterator(repo)) {
        ASSERT_EQ(::lchown(e.path().c_str(), kUserUid, kUserUid), 0);
        if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
      }
      ASSERT_EQ(::lchown(repo.c_str(), kUserUid, kUserUid), 0);
      ::chmod(repo.c_str(), 0755);
      const auto before = owned_tree(repo);
      ASSERT_EQ(testing::as_user(kUserUid,
                                 [&] {
                                   return ::rename(repo.c_str(), staging.c_str()) == 0
                                              ? std::string("renamed")
                                              : std::string(std::strerror(errno));
                                 }),
                "renamed");
      const auto done = f.run(mode);
      ASSERT_TRUE(fs::is_directory(fs::symlink_status(staging))) << result_text(done);
      EXPECT_EQ(owned_tree(staging), before) << result_text(done);
      ASSERT_FALSE(done);
      EXPECT_NE(result_text(done).find(staging.filename().string()), std::string::npos) << result_text(done);
      EXPECT_NE(result_text(done).find("move it out of the hub or remove it"), std::string::npos) << result_text(done);
    }
  }
}

}  // namespace
}  // namespace tlvn::import
