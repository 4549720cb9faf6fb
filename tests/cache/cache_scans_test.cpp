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

std::vector<std::string> sorted_scan(const fs::path& folder, std::optional<std::string> prefix = std::nullopt) {
  std::vector<std::string> out;
  scan_hf_cache_tree(folder, prefix, out);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(GgufScan, WeightFilesOnlyThroughLinksAndCycles) {
  testing::TempDir dir;
  testing::write_file(dir / "a/model-Q4_K_M.gguf", "w");
  testing::write_file(dir / "a/MMPROJ-f16.GGUF", "p");
  testing::write_file(dir / "b/readme.md", "r");
  EXPECT_EQ(sorted_scan(dir.path()), (std::vector<std::string>{"a/model-Q4_K_M.gguf"}));

  testing::write_file(dir / "b/UPPER.GGUF", "w");
  testing::write_file(dir / "b/model.gguf.part", "w");
  // A link to a folder outside is followed; a link back to an ancestor ends.
  testing::TempDir outside;
  testing::write_file(outside / "deep/x.gguf", "w");
  fs::create_directory_symlink(outside.path(), dir / "b/linked");
  fs::create_directory_symlink(dir.path(), dir / "b/loop");
  fs::create_symlink(dir / "a/model-Q4_K_M.gguf", dir / "file-link.gguf");
  EXPECT_EQ(sorted_scan(dir.path(), "pre"),
            (std::vector<std::string>{"pre/a/model-Q4_K_M.gguf", "pre/b/UPPER.GGUF", "pre/b/linked/deep/x.gguf",
                                      "pre/file-link.gguf"}));
  EXPECT_TRUE(sorted_scan(dir / "absent").empty());
}

TEST(HubListings, MarkerFilesAreNamesButNotSubdirectories) {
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

  std::vector<std::string> subdirs;
  auto list = list_subdirectories(hub.hub());
  while (auto s = list.next()) {
    EXPECT_EQ(s->path, hub.hub() / s->name);
    subdirs.push_back(s->name);
  }
  std::sort(subdirs.begin(), subdirs.end());
  EXPECT_EQ(subdirs, (std::vector<std::string>{"models--linked", "models--org--name", "other"}));

  auto none = list_subdirectories(dir / "absent");
  EXPECT_FALSE(none.next());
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
