// The seed command's payload: the object and array forms, the manifest in
// either form, and the reader's refusals in its own words.
#include "staging/seed_payload.hpp"

#include <gtest/gtest.h>

namespace tlvn::staging {
namespace {

// Sixty-four characters, the length of a SHA-256 in hexadecimal. The same text stands as file
// digest and root digest; rows below with "s" and "r" also read, so the reader takes digests as
// plain text.
const std::string kSeedDigest(64, 'a');
const std::string kSeedFile = R"({"path":"m.gguf","sha256":")" + kSeedDigest + R"(","size":5})";
const std::string kSeedManifest =
    R"({"version":1,"files":[)" + kSeedFile + R"(],"total_size":5,"root_sha256":")" + kSeedDigest + R"("})";

// Folds success and failure into one string, so a table row needs a single expected value for
// either outcome.
std::string seed_read_outcome(const std::string& text) {
  const auto read = util::read_json_text<SeedModelPayload>(text);
  return read ? "ok" : read.error().message;
}

TEST(SeedModelPayloadRead, Table) {
  struct Case {
    std::string payload;
    std::string outcome;  // "ok" or the reader's message
  };
  // In array form position replaces the key: the manifest is version, files, total_size,
  // root_sha256, and a file is path, sha256, size. Optional values are written as null there, and
  // an empty array is refused for its length before any field is looked at.
  const Case cases[] = {
      {R"({"hfRepo":"org/m"})", "ok"},
      {R"({"hfRepo":"org/m","revision":null,"manifest":null,"extra":{"x":[1]}})", "ok"},
      {R"(["org/m","abc",null])", "ok"},
      {R"({"hfRepo":"org/m","manifest":)" + kSeedManifest + "}", "ok"},
      {R"({"hfRepo":"org/m","manifest":[1,[["m.gguf",")" + kSeedDigest + R"(",5]],5,")" + kSeedDigest + R"("]})", "ok"},
      {R"({"hfRepo":"org/m","manifest":{"version":1,"files":[{"path":"m","sha256":"s","size":5,"x":1}],)"
       R"("total_size":5,"root_sha256":"r","note":"skipped"}})",
       "ok"},
      {"[]", "invalid length 0, expected struct SeedModelPayload with 3 elements"},
      {R"({"hfRepo":"org/m","hfRepo":"org/n"})", "duplicate field `hfRepo`"},
      {R"({"revision":"abc"})", "missing field `hfRepo`"},
      {R"({"hfRepo":5})", "invalid type: integer `5`, expected a string"},
      {R"({"hfRepo":"org/m","manifest":{"version":1,"files":[{"path":"m","sha256":"s","size":-1}],)"
       R"("total_size":5,"root_sha256":"r"}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"hfRepo":"org/m","manifest":{"version":1,"files":[{"path":"m","size":1}],)"
       R"("total_size":5,"root_sha256":"r"}})",
       "missing field `sha256`"},
      {R"({"hfRepo":"org/m","manifest":{"version":1,"files":[],"total_size":5}})", "missing field `root_sha256`"},
  };
  // Streaming the payload names the failing row, since all rows share this one assertion.
  for (const auto& c : cases) EXPECT_EQ(seed_read_outcome(c.payload), c.outcome) << c.payload;
}

// The object puts revision before hfRepo and the array keeps the fixed order, so equality shows
// that key order does not matter. The array goes through the reader for already parsed JSON, the
// object through the text reader.
TEST(SeedModelPayloadRead, TheArrayFormReadsLikeTheObjectAndAManifestArrivesWhole) {
  const auto object = util::read_json_text<SeedModelPayload>(R"({"revision":"abc","hfRepo":"org/m","manifest":null})");
  const auto array = read_seed_model_payload(nlohmann::ordered_json::parse(R"(["org/m","abc",null])"));
  // Stops the test here on a failed read, because the next lines dereference both results.
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, *array);
  EXPECT_EQ(array->hf_repo, "org/m");
  EXPECT_EQ(array->revision, "abc");
  EXPECT_FALSE(array->manifest);

  const auto with_manifest =
      util::read_json_text<SeedModelPayload>(R"({"hfRepo":"org/m","manifest":)" + kSeedManifest + "}");
  ASSERT_TRUE(with_manifest);
  // An absent revision leaves the optional empty, just as null does.
  EXPECT_FALSE(with_manifest->revision);
  ASSERT_TRUE(with_manifest->manifest);
  EXPECT_EQ(with_manifest->manifest->files, (std::vector<cache::ManifestFile>{{"m.gguf", kSeedDigest, 5}}));
  EXPECT_EQ(with_manifest->manifest->total_size, 5u);
}

}  // namespace
}  // namespace tlvn::staging
