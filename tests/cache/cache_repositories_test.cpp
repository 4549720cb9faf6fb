// The hub scan and the eviction candidates over real trees: sizes that count
// a blob once, the 512 oldest of 600 owned repositories, names that give no
// repository id, ownership from the marker; the models cache folder check.
#include "cache/cache_repositories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <fstream>

#include "cache/directory_size.hpp"
#include "cache/models_cache_folder.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;

void set_mtime(const fs::path& p, std::int64_t seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(p.c_str(), times), 0) << p;
}

TEST(DirectorySize, CountsEachFileOnceAndFollowsOnlyLinksInsideTheTree) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  // Two snapshot names of one blob, and a second revision sharing it.
  const auto repo =
      hub.add_repo("org/m", testing::kRevisionA, {{"a.bin", "12345"}, {"b.bin", "12345"}, {"c.txt", "xy"}});
  hub.add_repo("org/m", testing::kRevisionB, {{"a.bin", "12345"}});
  fs::create_symlink("/", repo / "snapshots" / "root-link");
  fs::create_symlink(dir.path() / "outside.bin", repo / "outside-link");
  testing::write_text(dir / "outside.bin", std::string(1000, 'o'));
  fs::create_symlink("missing", repo / "dangling");
  // The two blobs and refs/main (the second revision replaced its text).
  EXPECT_EQ(directory_size_bytes(repo), 5 + 2 + std::string(testing::kRevisionB).size());
  EXPECT_EQ(directory_size_bytes(dir / "nowhere"), 0u);
}

// Names the walk reaches by their own path: a file under two names counts
// once, deep folders count, a regular file or missing path is 0.
TEST(DirectorySize, CountsHardLinkedFilesOnceAndEveryFolderDepth) {
  testing::TempDir dir;
  const fs::path root = dir / "tree";
  std::string deep = "a";
  for (int i = 0; i < 40; ++i) deep += "/d";
  testing::write_file(root / deep / "leaf.bin", std::string(300, 'l'));
  testing::write_file(root / "a" / "one.bin", std::string(70, 'o'));
  fs::create_hard_link(root / "a" / "one.bin", root / "a" / "d" / "one-again.bin");
  fs::create_hard_link(root / "a" / "one.bin", dir / "outside-name.bin");
  fs::create_directories(root / "empty");
  EXPECT_EQ(directory_size_bytes(root), 300u + 70u);
  EXPECT_EQ(directory_size_bytes(root / "a" / "one.bin"), 0u);
}

TEST(CacheRepositories, ScanTakesModelEntriesAndCandidatesKeepTheCallersOrderUpTo512) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  std::vector<std::string> ids;
  for (int i = 0; i < 600; ++i) {
    const std::string id = "org/m" + std::to_string(i);
    hub.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(static_cast<std::size_t>(i % 7), 'w')}});
    if (i % 2 == 0) hub.mark_owned(id);
    set_mtime(hub.repo_dir(id), 1'600'000'000 + (i * 7919) % 600);  // ages in a shuffled order
    ids.push_back(id);
  }
  fs::create_directories(hub.hub() / "models--");
  fs::create_directories(hub.hub() / "datasets--org--d");
  testing::write_text(hub.hub() / "models--stray-file", "x");

  auto entries = scan_cache_repositories(hub.hub());
  EXPECT_EQ(entries.size(), 600u + 2u + 600u / 2);  // the repositories, "models--", the file, the markers
  const auto found =
      std::find_if(entries.begin(), entries.end(), [](const auto& e) { return e.name == "models--org--m13"; });
  ASSERT_NE(found, entries.end());
  EXPECT_EQ(found->path, hub.repo_dir("org/m13"));
  EXPECT_EQ(found->size_bytes, 13u % 7 + std::string(testing::kRevisionA).size());
  EXPECT_EQ(found->modified, 1'600'000'000 + (13 * 7919) % 600);

  // As the eviction calls it: the repository directories, oldest first.
  std::vector<std::reference_wrapper<const CacheRepoEntry>> oldest_first;
  for (const auto& e : entries)
    if (fs::is_directory(e.path)) oldest_first.emplace_back(e);
  std::stable_sort(oldest_first.begin(), oldest_first.end(),
                   [](const CacheRepoEntry& a, const CacheRepoEntry& b) { return a.modified < b.modified; });
  const auto candidates = collect_eviction_candidates(oldest_first);
  ASSERT_EQ(candidates.size(), kMaxEvictionCandidates);
  std::int64_t last = 0;
  for (const auto& c : candidates) {
    EXPECT_GE(c.last_used_at, last);
    last = c.last_used_at;
    EXPECT_NE(c.hf_repo, "");
    EXPECT_EQ(c.revision, std::string(testing::kRevisionA));
    const int index = std::stoi(c.hf_repo.substr(5));
    EXPECT_EQ(c.owned, index % 2 == 0) << c.hf_repo;
  }
  // The 88 newest stay out; a directory named "models--" alone gives no candidate.
  EXPECT_EQ(candidates.back().last_used_at, 1'600'000'000 + 511);
  const CacheRepoEntry bare{"models--", hub.hub() / "models--", 0, 0};
  EXPECT_TRUE(collect_eviction_candidates({std::cref(bare)}).empty());
  EXPECT_TRUE(scan_cache_repositories(dir / "no-hub").empty());
}

TEST(ModelsCacheFolder, MissingOrUnlistableFolderIsRefusedWithItsPath) {
  testing::TempDir dir;
  const DiskReservationRegistry reservations;
  const auto manifest = dir / "manifest.json";
  const auto write_manifest = [&](const fs::path& cache) {
    testing::write_text(manifest,
                        R"({"image":"i","dataRoot":"/d","cacheDisks":[{"hostPath":")" + cache.string() + R"("}]})");
  };
  fs::create_directories(dir / "cache");
  write_manifest(dir / "cache");
  EXPECT_EQ(check_models_cache_folder(reservations, manifest), std::nullopt);
  write_manifest(dir / "gone");
  EXPECT_EQ(
      check_models_cache_folder(reservations, manifest),
      "Models cache \"" + (dir / "gone").string() + "\" does not exist. Configure a cache folder on the controller.");
  testing::write_text(dir / "file", "x");
  write_manifest(dir / "file");
  EXPECT_EQ(check_models_cache_folder(reservations, manifest),
            "Models cache \"" + (dir / "file").string() + "\" is not readable by the worker.");
}

}  // namespace
}  // namespace tlvn::cache
