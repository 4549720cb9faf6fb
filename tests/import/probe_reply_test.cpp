/*
 * Checks that a probe reply survives the trip through JSON in two forms, objects with keys and
 * arrays of bare values, and that its text matches stored files. Fixtures go out through the Json
 * conversion and come back through read_back, to be compared whole with the original.
 */
#include "import/probe_reply.hpp"

#include <gtest/gtest.h>

#include "probe_fixtures.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

using link::Json;

// Objects as arrays of their values, recursively: the records' array form.
Json values_only(const Json& j) {
  // Scalars and null end the recursion unchanged. Below, position stands in for the key, so
  // reading back depends on keys being written in field order.
  if (!j.is_object() && !j.is_array()) return j;
  Json out = Json::array();
  for (const auto& [key, value] : j.items()) out.push_back(values_only(value));
  return out;
}

ProbeModelFolderResponse read_back(const Json& j) {
  auto r = util::read_json_value<ProbeModelFolderResponse>(j);
  // The message is evaluated only on failure, so error() is not called on a good result.
  EXPECT_TRUE(r) << r.error().display();
  return r.value_or(ProbeModelFolderResponse{});
}

TEST(ProbeReply, WritesEveryKeyInOrderAndReadsBackInBothForms) {
  struct Case {
    const char* file;
    ProbeModelFolderResponse reply;
  };
  const Case cases[] = {{"probe_reply_hub_cache.json", fixtures::hub_reply()},
                        {"probe_reply_raw_weights.json", fixtures::raw_reply()}};
  for (const auto& c : cases) {
    const Json written = c.reply;
    // Text is compared rather than parsed JSON, so key order, the two-space indent and the single
    // closing newline all count.
    EXPECT_EQ(written.dump(2) + "\n", testing::read_text(testing::source_path("tests/import/data/") / c.file))
        << c.file;
    EXPECT_EQ(read_back(written), c.reply) << c.file;
    EXPECT_EQ(read_back(values_only(written)), c.reply) << c.file;
  }
}

TEST(ProbeReply, AbsentSlugAndReasonReadAsNone) {
  Json j = fixtures::hub_reply();
  j.erase("suggestedSlug");
  // This mode is open and has no reason, so the missing key must read as the same empty value.
  j["modes"]["link"].erase("reason");
  j["units"][0]["modes"]["copy"].erase("reason");
  EXPECT_EQ(read_back(j), fixtures::hub_reply());
}

TEST(ProbeReply, UnitAccessorsSeeEveryVariant) {
  const auto reply = fixtures::hub_reply();
  const auto& quant = reply.units[0];
  EXPECT_EQ(quant.kind(), ProbeImportUnit::Kind::GgufQuant);
  EXPECT_EQ(quant.id(), fixtures::kQuantId);
  EXPECT_EQ(quant.size_bytes(), 5'000'000'123u);
  ASSERT_NE(quant.hf_repo(), nullptr);
  EXPECT_EQ(*quant.hf_repo(), "org/llama");
  EXPECT_EQ(*reply.units[1].revision(), fixtures::kTinyRevision);
  EXPECT_FALSE(reply.units[1].modes().of(ImportMode::Move).available);
  // Copied, since a reference into the temporary reply would dangle after this statement.
  const auto raw = fixtures::raw_reply().units[0];
  EXPECT_EQ(raw.kind(), ProbeImportUnit::Kind::RawWeights);
  EXPECT_EQ(raw.hf_repo(), nullptr);
  EXPECT_EQ(raw.revision(), nullptr);
  EXPECT_EQ(raw.label(), "my-model");
}

}  // namespace
}  // namespace tlvn::import
