/*
 * Exercises the small JSON state file that lies beside the manifest: how its path is derived, what
 * set_local_models_path writes, and the lock, load and save steps. load_worker_state and
 * save_worker_state take the object that lock_worker_state returns, so the tests that call them
 * directly take the lock first and keep it alive over the call. Tests that touch the disk work in
 * a TempDir, where counting the entries shows whether a temporary file was left behind. The last
 * two tests run the start-up job, which stores its folder in the same state file and gets the GPU
 * list from an injected source.
 */
#include "core/worker_state.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/manifest_startup.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;

// A failed stat is recorded as a non-fatal failure and a zeroed struct comes back, so the caller's
// own comparison still runs, against zeros.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Counts the direct children of the folder without descending, so a subfolder counts as one
// whatever it holds.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

TEST(WorkerState, PathLiesBesideTheManifest) {
  EXPECT_EQ(worker_state_path("/etc/tolvane/manifest.json"), "/etc/tolvane/worker-state.json");
  EXPECT_EQ(worker_state_path("/srv/x/m.json"), "/srv/x/worker-state.json");
  // A bare file name has no folder part, so the result stays relative to the working directory.
  EXPECT_EQ(worker_state_path("m.json"), "worker-state.json");
  // Neither "/" nor an empty path names a manifest file to lie beside, so both fall back to the
  // folder /etc/tolvane.
  EXPECT_EQ(worker_state_path("/"), "/etc/tolvane/worker-state.json");
  EXPECT_EQ(worker_state_path(""), "/etc/tolvane/worker-state.json");
}

TEST(WorkerState, SettingTheFolderWritesExactPrivateJsonOnlyWhenSomethingChanged) {
  testing::TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  // The spaces and the line break around the path are trimmed before it is stored.
  ASSERT_TRUE(set_local_models_path(manifest, "  /models/local \n"));
  EXPECT_EQ(testing::read_text(state), "{\n  \"version\": 1,\n  \"localModelsPath\": \"/models/local\"\n}\n");
  EXPECT_EQ(stat_of(state).st_mode & 0777, 0600u);
  // One entry means that the save left no temporary file or lock file here, and that the manifest
  // itself was not created.
  EXPECT_EQ(entries(dir.path()), 1u);

  // Every save is a rename of a new file, so an unchanged inode means no rewrite.
  const ino_t first = stat_of(state).st_ino;
  ASSERT_TRUE(set_local_models_path(manifest, "/models/local"));
  EXPECT_EQ(stat_of(state).st_ino, first);

  // The stored value is unchanged here, but the loosened mode alone must cause a new save that
  // brings back 0600. The inode differs because the new file exists beside the old one until the
  // rename.
  ASSERT_EQ(::chmod(state.c_str(), 0644), 0);
  ASSERT_TRUE(set_local_models_path(manifest, "/models/local"));
  EXPECT_NE(stat_of(state).st_ino, first);
  EXPECT_EQ(stat_of(state).st_mode & 0777, 0600u);

  // A path that is blank after trimming is refused, and the folder stored earlier stays in place.
  EXPECT_EQ(set_local_models_path(manifest, " \t ").error().display(), "local models path is empty");
  EXPECT_EQ(read_local_models_path(manifest).value(), "/models/local");
}

TEST(WorkerState, LoadRulesAndLedEffectsKeptAsTheyWere) {
  testing::TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The columns point at the character where reading stopped. In the `extra` row the key's closing
  // quote is character 22, in the duplicate row the second `version` ends at character 24, and a
  // missing field is noticed at the closing brace, character 25. A null localModelsPath loads and
  // equals the default state.
  const std::vector<Case> cases = {
      {R"({"version": 2})", "unsupported worker state version 2"},
      {R"({"version": 1, "localModelsPath": null})", ""},
      {R"({"version": 1, "extra": true})", "unknown field `extra`, expected one of `version`, `localModelsPath`, "
                                           "`ledEffects` at line 1 column 22"},
      {R"({"version": 1, "version": 1})", "duplicate field `version` at line 1 column 24"},
      {R"({"localModelsPath": "/m"})", "missing field `version` at line 1 column 25"},
      {R"([1])", "invalid type: sequence, expected struct WorkerLocalState at line 1 column 1"},
      {"not json", "expected value"},
  };
  for (const auto& c : cases) {
    testing::write_text(state, c.text);
    // The lock lives for one round of the loop, so none is held by the time set_local_models_path
    // runs further down.
    auto lock = lock_worker_state();
    ASSERT_TRUE(lock);
    auto loaded = load_worker_state(*lock, state);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error().display();
      EXPECT_EQ(*loaded, WorkerLocalState{});
    } else {
      ASSERT_FALSE(loaded) << c.text;
      // Compares the start of the message, which lets the "not json" row leave out the position
      // that follows "expected value".
      EXPECT_EQ(loaded.error().display().substr(0, c.error.size()), c.error) << c.text;
    }
  }
  // A version the node does not know blocks every change.
  testing::write_text(state, R"({"version": 2})");
  EXPECT_EQ(set_local_models_path(manifest, "/m").error().display(), "unsupported worker state version 2");
  // The refused change leaves the file byte for byte as it was, so state written under another
  // version is not lost.
  EXPECT_EQ(testing::read_text(state), R"({"version": 2})");

  // The effects are carried through without being checked: the bare 7 survives among the objects,
  // and the keys keep their order (gpuUuid before colors) and are not sorted. Only the layout
  // changes, from compact to two-space indentation.
  const std::string with_effects = R"({"version":1,"ledEffects":[{"gpuUuid":"GPU-1","colors":["ff0000"],"speed":2},7]})";
  testing::write_text(state, with_effects);
  ASSERT_TRUE(set_local_models_path(manifest, "/m"));
  EXPECT_EQ(testing::read_text(state), R"({
  "version": 1,
  "localModelsPath": "/m",
  "ledEffects": [
    {
      "gpuUuid": "GPU-1",
      "colors": [
        "ff0000"
      ],
      "speed": 2
    },
    7
  ]
}
)");
}

TEST(WorkerState, FailedSaveLeavesTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const auto state = dir / "worker-state.json";
  // A folder in the file's place makes the final rename fail.
  fs::create_directories(state / "keep");
  auto lock = lock_worker_state();
  ASSERT_TRUE(lock);
  auto saved = save_worker_state(*lock, state, WorkerLocalState{.local_models_path = "/m"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(fs::is_directory(state / "keep"));
  // The folder standing in the file's place is the one entry; a temporary file left by the failed
  // rename would make two.
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(save_worker_state(*lock, "/", {}).error().display(), "worker state path has no parent");

  // Missing parent folders are created by the save. A folder path that is not set is left out of
  // the JSON altogether and is not written as null.
  ASSERT_TRUE(save_worker_state(*lock, dir / "new" / "deeper" / "worker-state.json", {}));
  EXPECT_EQ(testing::read_text(dir / "new" / "deeper" / "worker-state.json"), "{\n  \"version\": 1\n}\n");
}

// Parent and child save to the same path 40 times each. A temporary name shared between them would
// let one process rename or remove the other's half-made file, which would show up as a failed
// save, an unreadable result or a stray entry.
TEST(WorkerState, TwoProcessesSavingAtOnceNeverShareATemporaryFile) {
  testing::TempDir dir;
  const auto state = dir / "worker-state.json";
  constexpr int kRounds = 40;
  auto save_rounds = [&](const std::string& who) {
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      // Taken anew in each round and released at its end, so that the saves of the two processes
      // can interleave.
      auto lock = lock_worker_state();
      if (!lock || !save_worker_state(*lock, state, WorkerLocalState{.local_models_path = who + std::to_string(i)})) {
        ++failures;
      }
    }
    return failures;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through its exit status, since a gtest failure recorded there would not
  // reach the parent. _exit skips destructors and exit handlers, so the child cannot delete the
  // TempDir that the parent still uses.
  if (child == 0) ::_exit(save_rounds("child") == 0 ? 0 : 1);
  const int parent_failures = save_rounds("parent");
  int status = 0;
  // Waiting for the child before the final load makes sure that no save is still under way when
  // the file and the folder are checked.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(parent_failures, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto lock = lock_worker_state();
  ASSERT_TRUE(lock);
  auto last = load_worker_state(*lock, state);
  ASSERT_TRUE(last) << last.error().display();
  // The last write of all is the final round of whichever process finished later, so with 40
  // rounds the value is "parent39" or "child39".
  EXPECT_TRUE(last->local_models_path == "parent" + std::to_string(kRounds - 1) ||
              last->local_models_path == "child" + std::to_string(kRounds - 1));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// --- the start-up manifest job ---------------------------------------------

struct FakeGpus {
  // Makes inventory() return an error in place of the one-GPU list, to show that the folder is
  // stored regardless of the GPUs.
  bool fails = false;
  [[nodiscard]] std::expected<std::vector<std::string>, std::string> inventory() const {
    if (fails) return std::unexpected("NVML is not loaded");
    return std::vector<std::string>{"GPU-0"};
  }
};

using testing::ScopedEnv;

TEST(ManifestStartup, StoresTheResolvedFolderWithOrWithoutAManifest) {
  testing::TempDir dir;
  const auto manifest = dir / "manifest.json";
  ScopedEnv path("TLVN_MANIFEST_PATH", manifest.string());
  ScopedEnv cache("TLVN_CACHE_HOST_PATH", (dir / "cache").string());
  ScopedEnv hf("HF_HOME", std::nullopt);

  // No manifest: the folder comes from the environment and is created.
  auto none = load_host_manifest_task(manifest, FakeGpus{});
  // The folder and the GPU list come back as two separate results, so one can fail while the other
  // holds a value.
  ASSERT_TRUE(none.local_models_folder) << none.local_models_folder.error().display();
  EXPECT_EQ(none.gpus.value(), std::vector<std::string>{"GPU-0"});
  EXPECT_EQ(read_local_models_path(manifest).value(), (dir / "cache").string());
  EXPECT_TRUE(fs::is_directory(dir / "cache"));

  // A writable cache disk in the manifest wins, even when the GPUs cannot be listed.
  testing::write_text(manifest, R"({"image": "", "dataRoot": "/d", "cacheDisks": [
      {"hostPath": "/ro", "readOnly": true}, {"hostPath": "/disk1"}]})");
  auto with = load_host_manifest_task(manifest, FakeGpus{.fails = true});
  ASSERT_TRUE(with.local_models_folder);
  EXPECT_EQ(with.gpus.error(), "NVML is not loaded");
  // The read-only "/ro" comes first but is passed over for "/disk1". TLVN_CACHE_HOST_PATH is still
  // set at this point, so this also shows that the manifest goes before the environment.
  EXPECT_EQ(read_local_models_path(manifest).value(), "/disk1");
}

TEST(ManifestStartup, UnreadableManifestAndStateStillTakeTheInventory) {
  testing::TempDir dir;
  const auto manifest = dir / "manifest.json";
  ScopedEnv path("TLVN_MANIFEST_PATH", manifest.string());
  ScopedEnv cache("TLVN_CACHE_HOST_PATH", std::nullopt);
  ScopedEnv hf("HF_HOME", (dir / "hf").string());
  testing::write_text(manifest, "{broken");
  testing::write_text(dir / "worker-state.json", R"({"version": 9})");
  auto r = load_host_manifest_task(manifest, FakeGpus{});
  ASSERT_FALSE(r.local_models_folder);
  // Both files are bad, yet the error is the one from the state file: a broken manifest does not
  // stop the job from resolving a folder, while a state file of version 9 cannot be updated.
  EXPECT_EQ(r.local_models_folder.error().display(), "unsupported worker state version 9");
  EXPECT_TRUE(r.gpus.has_value());
}

}  // namespace
}  // namespace tlvn
