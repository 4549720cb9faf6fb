/*
 * Pins down how a comma-separated host list becomes entries, how text is cut to a number of UTF-16
 * units, and how a label map is filtered and capped. Host lists are compared row by row from a
 * table. The label tests read the result by position, because it comes back in key order.
 */
#include "link/session/registration_limits.hpp"

#include <gtest/gtest.h>

namespace tlvn::link {
namespace {

struct HostCase {
  const char* name;
  std::string value;
  std::vector<ForwardHostEntry> entries;
};

// A suffix that is no valid port is not split off a plain host: h:70000 stays whole, with port 0.
// After brackets the host is already delimited, so [fd00::1]:http still yields fd00::1 without a
// port.
const HostCase kForwardHostTableCases[] = {
    HostCase{"trimmed_and_empty_skipped", " a.local:80 ,, ,b", {{"a.local", true, 80}, {"b", false, 0}}},
    HostCase{"bracketed_with_port", "[fd00::1]:443", {{"fd00::1", true, 443}}},
    HostCase{"bracketed_without_port", "[fd00::1]", {{"fd00::1", false, 0}}},
    HostCase{"bare_v6", "fd00::1", {{"fd00::1", false, 0}}},
    HostCase{"port_too_big", "h:70000", {{"h:70000", false, 0}}},
    HostCase{"port_word", "h:http", {{"h:http", false, 0}}},
    HostCase{"plus_port", "h:+8", {{"h", true, 8}}},
    HostCase{"bracketed_port_word", "[fd00::1]:http", {{"fd00::1", false, 0}}},
    HostCase{"unclosed_bracket", "[fd00::1", {{"[fd00::1", false, 0}}},
    HostCase{"duplicates_kept_case_kept", "H:1,H:1", {{"H", true, 1}, {"H", true, 1}}},
    HostCase{"empty", "", {}}};

TEST(ForwardHostTable, ParsesEntries) {
  for (const auto& c : kForwardHostTableCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_forward_allowed_hosts(c.value), c.entries);
  }
}

TEST(Utf16Limits, CutsAtWholeCharacters) {
  EXPECT_EQ(truncate_utf16_units(std::string(300, 'a'), 253), std::string(253, 'a'));
  EXPECT_EQ(truncate_utf16_units("short", 253), "short");
  // 252 ASCII units, then a character above U+FFFF (two units): it would end at 254.
  const std::string emoji = "\xF0\x9F\x98\x80";
  EXPECT_EQ(truncate_utf16_units(std::string(252, 'a') + emoji + "b", 253), std::string(252, 'a'));
  // 251 + 2 = 253 units fills the limit exactly, so the character stays and b is dropped.
  EXPECT_EQ(truncate_utf16_units(std::string(251, 'a') + emoji + "b", 253), std::string(251, 'a') + emoji);
  EXPECT_EQ(utf16_units("\xC3\xA9" + emoji), 3u);
}

TEST(RegisterLabels, KeyLimitsAndCount) {
  const std::string astral = "\xF0\x9F\x98\x80";
  std::string key32astral;
  // Each character takes two units, so 32 make 64, one over the longest key kept; counted as
  // characters, the key would pass.
  for (int i = 0; i < 32; ++i) key32astral += astral;
  std::map<std::string, std::string> labels = {
      {std::string(63, 'k'), "kept"}, {std::string(64, 'l'), "dropped"}, {key32astral, "dropped: 64 units"},
      {"", "dropped: empty"},         {"v", std::string(300, 'x')},
  };
  const auto out = register_labels(labels);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].first, std::string(63, 'k'));
  EXPECT_EQ(out[1].first, "v");
  EXPECT_EQ(out[1].second, std::string(253, 'x'));
}

TEST(RegisterLabels, AtMost32SmallestKeys) {
  std::map<std::string, std::string> labels;
  for (int i = 0; i < 40; ++i) labels[std::string(1, static_cast<char>('A' + i))] = "v";
  // 0 sorts before A, so this key comes first in the map; if it took a place, the last key kept
  // would be 'A' + 30.
  labels[std::string(70, '0')] = "too long, does not use up a place";
  const auto out = register_labels(labels);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(out.front().first, "A");
  EXPECT_EQ(out.back().first, std::string(1, static_cast<char>('A' + 31)));
}

}  // namespace
}  // namespace tlvn::link
