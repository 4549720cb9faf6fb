/*
 * Checks the text of log lines, the choice of lines by filter and the short form of durations. The
 * fixture redirects output into a vector; each test then sets filter and format with
 * init_logging_with, logs, and inspects the captured lines. Filter and format are global to the
 * logger, so a test has to set them before it logs.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace tlvn {
namespace {

// The capture callback holds a pointer to this fixture, so TearDown must remove it before the
// object goes, or a later log call would write into a destroyed vector.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_capture([this](std::string_view l) { lines_.emplace_back(l); });
  }
  void TearDown() override { log::set_capture(nullptr); }
  std::vector<std::string> lines_;
};

TEST_F(Log, JsonLinesHaveTheFixedKeyOrder) {
  log::init_logging_with("info", true);
  constexpr log::Logger conn{"tolvane_worker::connection"};
  conn.warn("link lost", {{"error", "eof"}, {"attempt", 3}, {"ok", false}, {"rate", 1.5}});
  ASSERT_EQ(lines_.size(), 1u);
  // ordered_json keeps the keys as they stood in the line; the plain json type would sort them and
  // hide a wrong order.
  const auto j = nlohmann::ordered_json::parse(lines_[0]);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
  EXPECT_TRUE(
      std::regex_match(j["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)")));
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["target"], "tolvane_worker::connection");
  // The message comes first, then the fields in call order, with numbers and booleans left
  // unquoted.
  EXPECT_EQ(j["fields"].dump(), R"({"message":"link lost","error":"eof","attempt":3,"ok":false,"rate":1.5})");
}

TEST_F(Log, TextLinesCarryTargetMessageAndFields) {
  log::init_logging_with("info", false);
  log::info("worker starting", {{"version", "v1"}, {"dirty", true}, {"backoff", std::chrono::seconds(4)}});
  ASSERT_EQ(lines_.size(), 1u);
  // The pattern must match the whole line. The duration field goes through the short form, so four
  // seconds reads 4s.
  EXPECT_TRUE(std::regex_match(
      lines_[0], std::regex(R"(\S+Z\s+INFO tolvane_worker: worker starting version=v1 dirty=true backoff=4s)")))
      << lines_[0];
}

TEST_F(Log, FilterDirectives) {
  struct Case {
    const char* filter;
    std::vector<std::string> shown;  // of: root info, root warn, connection debug, connection info
  };
  // A directive for a target also covers the targets nested below it, and it beats the bare level:
  // in "error,tolvane_worker=info" both targets log at info. With a target directive alone, other
  // targets show nothing, not even the root warning.
  const std::vector<Case> cases = {
      {"info", {"root info", "root warn", "conn info"}},
      {"warn", {"root warn"}},
      {"WARN", {"root warn"}},
      {"warn,tolvane_worker::connection=debug", {"root warn", "conn debug", "conn info"}},
      {"tolvane_worker::connection=info", {"conn info"}},
      {"error,tolvane_worker=info", {"root info", "root warn", "conn info"}},
      {"warn,=bogus", {"root info", "root warn", "conn info"}},  // an invalid directive gives "info"
      {"notalevel=debug=x", {"root info", "root warn", "conn info"}},
      {"off", {}},
  };
  constexpr log::Logger conn{"tolvane_worker::connection"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    log::init_logging_with(c.filter, false);
    // The vector still holds the lines of the previous case.
    lines_.clear();
    log::info("root info");
    log::warn("root warn");
    conn.debug("conn debug");
    conn.info("conn info");
    std::vector<std::string> shown;
    // Takes the text after the last colon and space. The "::" inside a target has no space after
    // it, so it is not mistaken for the separator.
    for (const auto& l : lines_) shown.push_back(l.substr(l.rfind(": ") + 2));
    EXPECT_EQ(shown, c.shown);
  }
}

TEST_F(Log, EmptyFilterStillShowsErrors) {
  log::init_logging_with("", false);
  log::warn("hidden");
  log::error("shown");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with("shown"));
}

TEST(LogDuration, ShortForm) {
  EXPECT_EQ(log::format_duration(std::chrono::seconds(30)), "30s");
  EXPECT_EQ(log::format_duration(std::chrono::milliseconds(150)), "150ms");
  // 90 seconds split into 60 and 30, with a space between the units.
  EXPECT_EQ(log::format_duration(std::chrono::seconds(90)), "1m 30s");
}

}  // namespace
}  // namespace tlvn
