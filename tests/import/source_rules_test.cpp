/*
 * Runs tables of text through two path rules: the slug made from a model path, and the check of a
 * path given by the user. Each row pairs an input with the exact text expected, and a failing row
 * prints its input, so a new case is one more row.
 */
#include "import/source_rules.hpp"

#include <gtest/gtest.h>

namespace tlvn::import {
namespace {

TEST(SourceRules, SlugFromTheLastPathPiece) {
  // The parts add up to 1 + 62 + 1 + 36 = 100 bytes. The first 64 end with the "-", so the
  // expected slug is 63 bytes long.
  const std::string hundred = "A" + std::string(62, 'b') + "-" + std::string(36, 'c');
  const std::pair<std::string, std::string> cases[] = {
      {"/srv/models/My Model 7B", "my-model-7b"},
      {"/srv/models/..Llama..3__", "llama.3"},
      {"/srv/models/___", "model"},
      {"", "model"},
      {"/", "model"},
      {"  /srv/models/Qwen2.5-Coder/  ", "qwen2.5-coder"},
      {"C:\\weights\\Mistral_7B\\\\", "mistral_7b"},
      {"/srv/Ünïcode Näme", "n-code-n-me"},
      {"/srv/\xE2\x84\xAA"
       "elvin",
       "kelvin"},                       // KELVIN SIGN lowercases to "k"
      {"/srv/\xC4\xB0zmir", "i-zmir"},  // "İ" lowercases to "i" and a combining dot
      {"/srv/a - - b", "a-b"},
      {"/srv/" + hundred, "a" + std::string(62, 'b')},  // 64 bytes end in "-", trimmed again
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(normalize_model_slug(text), slug) << text;
  // A slug fed back in must come out unchanged, the fallback "model" included.
  for (const auto& [text, slug] : cases) EXPECT_EQ(normalize_model_slug(slug), slug) << "idempotent: " << slug;
}

TEST(SourceRules, PathRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b", "ok"},
      {"//a//b/", "ok"},
      {"/a/..b/c..", "ok"},
      {" ", "bad payload: path is required"},
      {"", "bad payload: path is required"},
      {"relative/dir", "bad payload: path must be absolute"},
      {" /x", "bad payload: path must be absolute"},
      {"/a/../b", "path traversal ('..') is not allowed"},
      {"/a/..", "path traversal ('..') is not allowed"},
  };
  for (const auto& [path, outcome] : cases) {
    const auto r = validate_user_path(path);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), outcome) << path;
  }
  // The display text does not show the kind, so the kind is checked apart.
  EXPECT_EQ(validate_user_path("/a/../b").error().kind(), ImportError::Kind::Other);
}

}  // namespace
}  // namespace tlvn::import
