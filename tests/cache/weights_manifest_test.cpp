// The weights manifest: its JSON form, the canonical path rule, the root
// digest (checked against sha256sum and openssl) and the consistency rule.
#include "cache/weights_manifest.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cache/relative_path.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

const std::string kDigestA(64, 'a');
const std::string kDigestB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kDigestC(64, 'c');

std::vector<ManifestFile> three_files() {
  return {{"model-00001.safetensors", kDigestA, 123}, {"config.json", kDigestB, 0}, {"sub/dir/tok.json", kDigestC, 42}};
}

// The lines the root digest is made of, in path byte order.
const std::string kThreeFileLines = "config.json\n" + kDigestB + "\n0\nmodel-00001.safetensors\n" + kDigestA +
                                    "\n123\nsub/dir/tok.json\n" + kDigestC + "\n42\n";

std::string first_word(const std::string& s) { return s.substr(0, s.find_first_of(" \n")); }

TEST(WeightsRootDigest, MatchesTheSystemToolsOverThePrintedLines) {
  EXPECT_EQ(compute_weights_root_sha256({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::string root = compute_weights_root_sha256(three_files());
  const auto printed = testing::run_process({"sh", "-c", "printf '%s' \"$0\" | sha256sum", kThreeFileLines});
  ASSERT_EQ(printed.exit_code, 0) << printed.err;
  EXPECT_EQ(root, first_word(printed.out));
  const auto openssl = testing::run_process({"openssl", "dgst", "-sha256", "-r"}, {.stdin_data = kThreeFileLines});
  ASSERT_EQ(openssl.exit_code, 0) << openssl.err;
  EXPECT_EQ(root, first_word(openssl.out));

  auto reordered = three_files();
  std::swap(reordered[0], reordered[2]);
  EXPECT_EQ(compute_weights_root_sha256(reordered), root);

  auto other_case = three_files();
  other_case[0].sha256[5] = 'A';  // one letter in the other case
  EXPECT_NE(compute_weights_root_sha256(other_case), root);
  auto other_size = three_files();
  other_size[2].size = 43;
  EXPECT_NE(compute_weights_root_sha256(other_size), root);
}

TEST(WeightsRootDigest, OrdersByBytesAndKeepsRepeatedPathsInListOrder) {
  // "-" is 0x2D and "/" 0x2F, so a-c comes before a/b; "B" before "a".
  const std::vector<ManifestFile> files = {
      {"a/b", kDigestA, 1}, {"a-c", kDigestB, 2}, {"a", kDigestC, 3}, {"B", kDigestA, 4}};
  const std::string lines =
      "B\n" + kDigestA + "\n4\na\n" + kDigestC + "\n3\na-c\n" + kDigestB + "\n2\na/b\n" + kDigestA + "\n1\n";
  EXPECT_EQ(compute_weights_root_sha256(files), util::sha256_hex(lines));

  const std::vector<ManifestFile> twice = {{"x", kDigestA, 1}, {"x", kDigestB, 2}};
  EXPECT_EQ(compute_weights_root_sha256(twice), util::sha256_hex("x\n" + kDigestA + "\n1\nx\n" + kDigestB + "\n2\n"));
  EXPECT_NE(compute_weights_root_sha256(twice), compute_weights_root_sha256({twice[1], twice[0]}));
}

TEST(WeightsConsistency, SizesAddUpWithoutOverflowAndTheRootMatchesAsText) {
  WeightsManifest m{1, three_files(), 165, compute_weights_root_sha256(three_files())};
  EXPECT_TRUE(weights_manifest_is_consistent(m));
  EXPECT_TRUE(weights_manifest_is_consistent({1, {}, 0, compute_weights_root_sha256({})}));

  auto v2 = m;
  v2.version = 2;
  EXPECT_TRUE(weights_manifest_is_consistent(v2));
  auto upper = m;
  for (auto& c : upper.root_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(weights_manifest_is_consistent(upper));
  auto off_by_one = m;
  off_by_one.total_size = 166;
  EXPECT_FALSE(weights_manifest_is_consistent(off_by_one));

  // Two sizes whose sum wraps to exactly total_size still fail.
  const std::vector<ManifestFile> huge = {{"a", kDigestA, std::numeric_limits<std::uint64_t>::max()},
                                          {"b", kDigestA, 2}};
  EXPECT_FALSE(weights_manifest_is_consistent({1, huge, 1, compute_weights_root_sha256(huge)}));
}

TEST(CanonicalRelativePath, AcceptsPlainPathsRefusesEscapesWithoutEchoingThem) {
  for (std::string_view bad : {"", "a//b", "a/", "/a", "./a", "a/./b", "a/../b", "..", "a\\b", ".", "a/.."}) {
    const auto r = validate_canonical_relative_path(bad, "weights manifest file path");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid weights manifest file path: expected a canonical relative path");
  }
  EXPECT_FALSE(validate_canonical_relative_path(std::string_view("a\0b", 3), "x"));
  for (std::string_view good : {".cache/x", "a b/c.bin", "mod\xc3\xa8le/poids.bin", "a", "..a/b..", "a/.b"})
    EXPECT_TRUE(validate_canonical_relative_path(good, "x")) << good;

  const std::vector<ManifestFile> files = {{"ok", kDigestA, 1}, {"a/../b", kDigestA, 1}, {"/abs", kDigestA, 1}};
  const auto checked = validate_manifest_file_paths(files);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().kind(), WeightsError::Kind::InvalidManifest);
  EXPECT_EQ(checked.error().display(), "invalid weights manifest file path: expected a canonical relative path");
  EXPECT_TRUE(validate_manifest_file_paths({}));
}

TEST(WeightsManifestJson, CompactInFieldOrderAndReadBack) {
  const WeightsManifest m{1, {{"a/b.bin", kDigestA, 7}}, 7, std::string(64, 'f')};
  const std::string text = weights_manifest_text(m);
  EXPECT_EQ(text, R"({"version":1,"files":[{"path":"a/b.bin","sha256":")" + kDigestA +
                      R"(","size":7}],"total_size":7,"root_sha256":")" + std::string(64, 'f') + R"("})");
  EXPECT_EQ(parse_weights_manifest(text), m);
  // Any key order, unknown keys ignored, the array forms.
  EXPECT_EQ(parse_weights_manifest(R"({"root_sha256":")" + std::string(64, 'f') +
                                   R"(","comment":"x","total_size":7,"files":[["a/b.bin",")" + kDigestA +
                                   R"(",7]],"version":1})"),
            m);
  EXPECT_EQ(parse_weights_manifest(R"([1,[{"size":7,"sha256":")" + kDigestA + R"(","path":"a/b.bin"}],7,")" +
                                   std::string(64, 'f') + R"("])"),
            m);
}

TEST(WeightsManifestJson, RefusesBadNumbersAndMissingOrRepeatedFields) {
  const std::string file = R"({"path":"p","sha256":"s","size":SIZE})";
  const auto with_size = [&](std::string size) {
    std::string f = file;
    f.replace(f.find("SIZE"), 4, size);
    return R"({"version":1,"files":[)" + f + R"(],"total_size":1,"root_sha256":"r"})";
  };
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with_size("1.0"), "invalid type: floating point `1.0`, expected u64"},
      {with_size("1e3"), "invalid type: floating point `1000.0`, expected u64"},
      {with_size("-1"), "invalid value: integer `-1`, expected u64"},
      {R"({"version":4294967296,"files":[],"total_size":0,"root_sha256":"r"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"files":[],"root_sha256":"r"})", "missing field `total_size`"},
      {R"({"version":1,"files":[],"total_size":0,"total_size":0,"root_sha256":"r"})", "duplicate field `total_size`"},
      {R"({"version":1,"files":[{"path":"p","sha256":"s"}],"total_size":0,"root_sha256":"r"})", "missing field `size`"},
      {R"([1,[],0])", "invalid length 3, expected struct WeightsManifest with 4 elements"},
      {R"([1,[["p","s"]],0,"r"])", "invalid length 2, expected struct ManifestFile with 3 elements"},
  };
  for (const auto& c : cases) {
    const auto r = parse_weights_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(WeightsErrorDisplay, EightKindsInTheirFixedOrder) {
  const std::vector<std::pair<WeightsError, std::string>> cases = {
      {WeightsError::invalid_manifest(std::string(kInconsistentManifestText)),
       "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> Import"},
      {WeightsError::unusable("file changed while it was read"), "file changed while it was read"},
      {WeightsError::mismatch("size differs"), "size differs"},
      {WeightsError::io("open a.bin", util::IoError::from_errno(ENOENT)),
       "open a.bin: No such file or directory (os error 2)"},
      {WeightsError::marker_encoding("invalid UTF-8"), "serialize manifest verification marker: invalid UTF-8"},
      {WeightsError::operation_closed("Model transfer cancelled by the operator"),
       "Model transfer cancelled by the operator"},
      {WeightsError::cancelled(), "Model transfer cancelled by the operator"},
      {WeightsError::task_failed("worker thread gone"), "verification task panicked: worker thread gone"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
}

}  // namespace
}  // namespace tlvn::cache
