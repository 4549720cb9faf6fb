// Failure pattern validation and matching on RE2.
#include "engine/failure_patterns.hpp"

#include <gtest/gtest.h>

namespace tlvn::engine {
namespace {

// Checks the rules a list of failure patterns must pass, then how a compiled pattern finds its
// match and which line of the text is shown for it. Validation returns the first problem as text
// with the index of the entry, or nothing when the list is good. Matching returns a pair of byte
// offsets, and the first of them is what the excerpt function takes to find the line. This helper
// fills in a class and a valid default text, so a test spells out only the part it is about.
FailurePattern pattern(std::string id, std::string text = "x") {
  return FailurePattern{std::move(id), FailureClass::Oom, std::move(text)};
}

TEST(FailurePatterns, AtMostThirtyTwo) {
  // Distinct ids keep the duplicate rule out of the way, so the 33rd entry can fail only on the
  // count.
  std::vector<FailurePattern> list;
  for (int i = 0; i < 32; ++i) list.push_back(pattern("p" + std::to_string(i)));
  EXPECT_EQ(validate_failure_patterns(list), std::nullopt);
  list.push_back(pattern("p32"));
  EXPECT_EQ(validate_failure_patterns(list), "failurePatterns exceeds 32 entries");
  EXPECT_EQ(validate_failure_patterns({}), std::nullopt);
}

TEST(FailurePatterns, IdRule) {
  // Both lists sit on the edges of the rule: 64 characters pass and 65 fail, and dot, underscore
  // and hyphen are allowed inside an id but not as its first character. The two bytes c3 a9 are
  // one letter outside ASCII.
  for (const std::string& id : std::vector<std::string>{"cuda-oom", "a", "x.y_z-1", std::string(64, 'a')})
    EXPECT_EQ(validate_failure_patterns({pattern(id)}), std::nullopt) << id;
  for (const std::string& id :
       std::vector<std::string>{"", "-a", "_a", ".a", "CUDA", "a b", "\xc3\xa9", std::string(65, 'a')})
    EXPECT_EQ(validate_failure_patterns({pattern(id)}), "failurePatterns[0] has an invalid id") << id;
}

TEST(FailurePatterns, FirstProblemInListOrder) {
  EXPECT_EQ(validate_failure_patterns({pattern("oom"), pattern("oom")}), "failurePatterns[1] duplicates id oom");
  EXPECT_EQ(validate_failure_patterns({pattern("a"), pattern("b", "")}), "failurePatterns[1] has an invalid length");
  EXPECT_EQ(validate_failure_patterns({pattern("a", std::string(513, 'x'))}),
            "failurePatterns[0] has an invalid length");
  EXPECT_EQ(validate_failure_patterns({pattern("a", std::string(512, 'x'))}), std::nullopt);
  // The text after "is invalid: " comes from RE2, so this expectation also depends on the
  // library's wording.
  EXPECT_EQ(validate_failure_patterns({pattern("a"), pattern("b", "(")}),
            "failurePatterns[1] is invalid: missing ): (");
  // The id is checked before the pattern.
  EXPECT_EQ(validate_failure_patterns({pattern("A", "(")}), "failurePatterns[0] has an invalid id");
}

TEST(FailurePatterns, AProgramOverTheLimitFailsWithTheEnginesError) {
  // Nine bytes, but a thousand copies of the Unicode letter class do not fit
  // the budget; a thousand of one letter or of "." do.
  EXPECT_EQ(validate_failure_patterns({pattern("big", "\\pL{1000}")}),
            "failurePatterns[0] is invalid: pattern too large - compile failed");
  EXPECT_TRUE(CompiledFailurePattern::compile("a{1000}").has_value());
  EXPECT_TRUE(CompiledFailurePattern::compile(".{1000}").has_value());
}

TEST(FailurePatterns, MatchingIsCaseInsensitiveAndLeftmostFirst) {
  const auto oom = CompiledFailurePattern::compile("cuda out of memory");
  ASSERT_TRUE(oom);
  // The pair is start and end, with the end one past the match: 18 characters from offset 3 end at
  // 21.
  EXPECT_EQ(failure_pattern_regex_find(*oom, "x: CUDA Out Of Memory!"), (std::pair<std::size_t, std::size_t>{3, 21}));
  EXPECT_EQ(failure_pattern_regex_find(*oom, "out of memory"), std::nullopt);
  const auto alt = CompiledFailurePattern::compile("a|ab");
  ASSERT_TRUE(alt);
  // The first alternative that matches wins, not the longest, so the match is "a" at 1 to 2 and
  // not "ab" at 1 to 3.
  EXPECT_EQ(failure_pattern_regex_find(*alt, "xab"), (std::pair<std::size_t, std::size_t>{1, 2}));
  // "." stops at a line break; "^" and "$" are the ends of the whole text.
  const auto dot = CompiledFailurePattern::compile("a.b");
  ASSERT_TRUE(dot);
  EXPECT_EQ(failure_pattern_regex_find(*dot, "a\nb"), std::nullopt);
  const auto anchored = CompiledFailurePattern::compile("^b$");
  ASSERT_TRUE(anchored);
  // "b" stands alone on its line here, yet does not match, because the anchors ignore inner line
  // breaks.
  EXPECT_EQ(failure_pattern_regex_find(*anchored, "a\nb\nc"), std::nullopt);
  EXPECT_TRUE(failure_pattern_regex_find(*anchored, "B"));
}

TEST(FailurePatterns, ExcerptIsTheTrimmedLineOfTheMatch) {
  const std::string text = "a\n   RuntimeError: CUDA out of memory. Tried ...   \nb";
  const auto oom = CompiledFailurePattern::compile("out of memory");
  ASSERT_TRUE(oom);
  const auto found = failure_pattern_regex_find(*oom, text);
  ASSERT_TRUE(found);
  // Only the start of the match is passed on. The excerpt widens it to the surrounding line breaks
  // and strips the spaces at both ends.
  EXPECT_EQ(failure_match_excerpt(text, found->first), "RuntimeError: CUDA out of memory. Tried ...");
  EXPECT_EQ(failure_match_excerpt(text, 0), "a");
  EXPECT_EQ(failure_match_excerpt(text, text.size() - 1), "b");
  // A match at the line break itself belongs to the line the break ends.
  EXPECT_EQ(failure_match_excerpt(text, 1), "a");

  const std::string long_line = "x\n" + std::string(1000, 'y');
  // Offset 500 lies inside the second line, whose 1000 characters are cut to 300.
  EXPECT_EQ(failure_match_excerpt(long_line, 500), std::string(300, 'y'));
  // Characters, not bytes: 301 two-byte characters keep 300 of them.
  std::string wide;
  for (int i = 0; i < 301; ++i) wide += "\xc3\xa9";
  // The text has 602 bytes. A cut at 300 bytes would keep only 150 characters, while 300
  // characters of two bytes make 600.
  EXPECT_EQ(failure_match_excerpt(wide, 0), wide.substr(0, 600));
}

TEST(FailurePatterns, ClassTextsInTheirOrder) {
  EXPECT_EQ(failure_class_text(FailureClass::Oom), "oom");
  EXPECT_EQ(failure_class_text(FailureClass::Unknown), "unknown");
  EXPECT_EQ(parse_failure_class("no_progress"), FailureClass::NoProgress);
  // Pins the numeric value too, so moving or inserting a class ahead of this one fails the test.
  EXPECT_EQ(static_cast<int>(*parse_failure_class("no_progress")), 9);
  EXPECT_EQ(parse_failure_class("OOM"), std::nullopt);
}

}  // namespace
}  // namespace tlvn::engine
