// GGUF scans, hub listings and the quantisation pattern.
#include "cache/cache_scans.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>

#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;

// The weight files of a snapshot (each a link into the repository's blobs, as
// the hub lays them out); a link counts only as a file inside the repository, so a writer of the hub cannot
// point a launch at (or reveal the names of) anything outside it.
TEST(GgufScan, WeightFilesOfTheSnapshotOnly) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  const fs::path repo = hub.add_repo("org/name", testing::kRevisionA,
                                     {{"a/model-Q4_K_M.gguf", "w"}, {"a/MMPROJ-f16.GGUF", "p"}, {"b/readme.md", "r"},
                                      {"b/UPPER.GGUF", "w"}, {"b/model.gguf.part", "w"}});
  const fs::path snapshot = repo / "snapshots" / testing::kRevisionA;
  testing::TempDir outside;
  testing::write_file(outside / "deep/x.gguf", "w");
  fs::create_directory_symlink(outside.path(), snapshot / "b/linked");
  fs::create_directory_symlink(snapshot, snapshot / "b/loop");
  fs::create_symlink(outside / "deep/x.gguf", snapshot / "out-Q8_0.gguf");
  EXPECT_EQ(scan_hf_cache_tree(repo, testing::kRevisionA),
            (std::vector<std::string>{"a/model-Q4_K_M.gguf", "b/UPPER.GGUF"}));
  EXPECT_TRUE(scan_hf_cache_tree(repo, testing::kRevisionB).empty());
  EXPECT_TRUE(scan_hf_cache_tree(dir / "absent", testing::kRevisionA).empty());
}

TEST(HubListings, MarkerFilesAreNames) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  hub.add_repo("org/name", testing::kRevisionA, {{"m", "x"}});
  hub.mark_owned("org/name");
  fs::create_directories(hub.hub() / "other");
  fs::create_directory_symlink(hub.repo_dir("org/name"), hub.hub() / "models--linked");

  std::vector<std::string> names;
  auto it = hf_cache_repo_dir_name(hub.hub());
  while (auto n = it.next()) names.push_back(*n);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"models--linked", "models--org--name", "models--org--name.tlvn.lock"}));

  auto none_names = hf_cache_repo_dir_name(dir / "absent");
  EXPECT_FALSE(none_names.next());
}

TEST(GgufQuantPattern, FindsTheTagBetweenSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"model-Q4_K_M.gguf", "Q4_K_M"},
      {"llama.bf16.gguf", "bf16"},
      {"gpt-mxfp4.gguf", "mxfp4"},
      {"IQ2_XS.gguf", "IQ2_XS"},
      {"m_tq1_0", "tq1_0"},
      {"w.F32", "F32"},
      {"model.gguf", ""},
      {"XQ4Y.gguf", ""},
      {"fp8-model", ""},
  };
  for (const auto& [name, tag] : cases) {
    std::string found;
    const bool matched = RE2::PartialMatch(name, gguf_quant_regex(), &found);
    EXPECT_EQ(matched, !tag.empty()) << name;
    EXPECT_EQ(found, tag) << name;
  }
}

}  // namespace
}  // namespace tlvn::cache
