/*
 * Checks how the worker's settings come from environment variables, the node id file and /proc.
 * The fixture clears the variables and points HOME at a temporary directory, so
 * read_worker_settings sees what a test sets and the node id file lands in that directory. Tables
 * of cases drive the parsers, directly or through read_worker_settings, and two tests capture log
 * lines to pin down which values bring a warning. Environment and log capture belong to the whole
 * process, so cases in one loop must set or clear what they depend on.
 */
#include "core/settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Every variable that read_worker_settings looks at, cleared per test.
class Settings : public ::testing::Test {
 protected:
  // Runs before each test body, so values from the calling shell or an earlier test do not leak
  // in.
  void SetUp() override {
    for (auto name :
         {"TLVN_CONTROLLER_URLS", "NODE_LABELS", "DISCOVERY_ENABLED", "TLVN_CLUSTER", "TLVN_DISCOVERY_PORT",
          "NODE_DISPLAY_NAME", "TLVN_WORKER_HEALTH_PORT", "TLVN_HEALTH_BIND", "TLVN_SELF_ENROLL_FILE", "NODE_ID"})
      ::unsetenv(name);
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  TempDir home_;
};

TEST_F(Settings, DefaultsWithAnEmptyEnvironment) {
  ::setenv("NODE_ID", "n1", 1);
  ::setenv("TLVN_CLUSTER", "", 1);  // empty counts as unset
  const auto s = read_worker_settings();
  EXPECT_TRUE(s.controller_urls.empty());
  EXPECT_TRUE(s.node_labels.empty());
  EXPECT_TRUE(s.discovery_enabled);
  EXPECT_EQ(s.cluster, "default");
  EXPECT_EQ(s.discovery_port, 48700);
  EXPECT_EQ(s.display_name, "");
  EXPECT_EQ(s.health_port, 8001);
  EXPECT_EQ(s.health_bind, "127.0.0.1");
  EXPECT_EQ(s.self_enroll_file, std::nullopt);
  EXPECT_EQ(s.node_id, "n1");
}

TEST_F(Settings, ControllerUrlsAreSplitAndTrimmed) {
  struct Case {
    const char* value;
    std::vector<std::string> urls;
  };
  // Blank pieces are dropped, while order and duplicates are kept. The first value splits into
  // four pieces, two of them blank, which leaves two URLs.
  for (const auto& c : std::vector<Case>{
           {" wss://a:1 ,, wss://b:2 ,", {"wss://a:1", "wss://b:2"}},
           {"wss://a:1,wss://a:1", {"wss://a:1", "wss://a:1"}},
           {" , ", {}},
       }) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(split_controller_urls(c.value), c.urls);
  }
}

TEST_F(Settings, PortsFollowTheDecimalRule) {
  struct Case {
    const char* value;
    std::uint16_t health_port;
  };
  // Accepted are an optional plus sign and digits up to 65535; anything else gives the default
  // 8001. 65536 must not wrap to 0, and "-0" is refused for its sign although its value would fit.
  for (const auto& c : std::vector<Case>{
           {"+8080", 8080},
           {"8080", 8080},
           {"0", 0},
           {"65535", 65535},
           {" 8080", 8001},
           {"8080 ", 8001},
           {"8080x", 8001},
           {"-1", 8001},
           {"+", 8001},
           {"65536", 8001},
           {"-0", 8001},
           {"99999999999999999999", 8001},
       }) {
    SCOPED_TRACE(c.value);
    ::setenv("NODE_ID", "n1", 1);
    ::setenv("TLVN_WORKER_HEALTH_PORT", c.value, 1);
    EXPECT_EQ(read_worker_settings().health_port, c.health_port);
  }
  // Zero is handled differently here: the health port keeps it, but the model transfer port falls
  // back to 8301.
  EXPECT_EQ(parse_model_transfer_port("0"), 8301);
  EXPECT_EQ(parse_model_transfer_port("+9000"), 9000);
  EXPECT_EQ(parse_model_transfer_port(""), 8301);
  EXPECT_EQ(parse_model_transfer_port(std::nullopt), 8301);
}

TEST_F(Settings, ConnectionLimitsWarnOnlyAboutPresentBadValues) {
  std::vector<std::string> lines;
  log::init_logging_with("info", true);
  log::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t value;
    bool warns;
  };
  // The accepted range is 1 to 1024, the ceiling passed below. An empty string is a present, bad
  // value and warns; an unset variable takes the default silently.
  for (const auto& c : std::vector<Case>{
           {"0", 64, true},
           {"1025", 64, true},
           {"", 64, true},
           {" 5", 64, true},
           {"1024", 1024, false},
           {"+1", 1, false},
           {std::nullopt, 64, false},
       }) {
    SCOPED_TRACE(std::string(c.raw.value_or("<unset>")));
    // Cleared for each case so that the line count below belongs to this case alone.
    lines.clear();
    EXPECT_EQ(parse_connection_limit(c.raw, "TLVN_MODEL_TRANSFER_MAX_CONNS", 64, 1024), c.value);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      const auto j = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(j["level"], "WARN");
      EXPECT_EQ(j["fields"], (nlohmann::json{{"message", "invalid listener connection limit; using default"},
                                             {"variable", "TLVN_MODEL_TRANSFER_MAX_CONNS"},
                                             {"default", 64},
                                             {"ceiling", 1024}}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  // The capture refers to the local `lines`, so it has to go before the test returns.
  log::set_capture(nullptr);
}

// An age that is not whole seconds of at least 1 keeps partial stagings a
// week, and says so with the value it was given: silently, an operator who
// set minutes would wait a week for the disk to come back.
TEST_F(Settings, PartialStagingAgeWarnsAboutAValueItCannotTakeAndNamesTheWeek) {
  std::vector<std::string> lines;
  log::init_logging_with("info", true);
  log::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  // 7 * 24 * 3600 seconds.
  constexpr std::chrono::seconds kWeek{604800};
  struct Case {
    std::optional<std::string_view> raw;
    std::chrono::seconds age;
    bool warns;
  };
  // 9223372036854776 fits a signed 64-bit count of seconds, but times 1000 it passes the maximum
  // of 9223372036854775807, so it could not be held as milliseconds. "1e3" is refused because only
  // plain digits with an optional plus sign are taken.
  for (const auto& c : std::vector<Case>{
           {"0", kWeek, true},
           {"abc", kWeek, true},
           {" 60", kWeek, true},
           {"1e3", kWeek, true},
           {"99999999999999999999", kWeek, true},
           {"9223372036854776", kWeek, true},
           {"", kWeek, true},
           {"60", std::chrono::seconds(60), false},
           {"+3600", std::chrono::seconds(3600), false},
           {std::nullopt, kWeek, false},
       }) {
    SCOPED_TRACE(std::string(c.raw.value_or("<unset>")));
    lines.clear();
    EXPECT_EQ(parse_partial_staging_max_age(c.raw), c.age);
    if (c.warns) {
      ASSERT_EQ(lines.size(), 1u);
      const auto j = nlohmann::json::parse(lines[0]);
      EXPECT_EQ(j["level"], "WARN");
      // The whole object is compared, so a missing or extra field fails too. A case marked as
      // warning must carry a value, since *c.raw is read here.
      EXPECT_EQ(j["fields"],
                (nlohmann::json{{"message", "invalid partial staging age; keeping partial stagings a week"},
                                {"variable", "TLVN_PARTIAL_STAGING_MAX_AGE_SECS"},
                                {"value", std::string(*c.raw)},
                                {"used_secs", 604800}}));
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
  log::set_capture(nullptr);
}

TEST_F(Settings, NodeLabelsTakeOnlyAFlatObjectOfStrings) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* value;
    Labels labels;
  };
  // It is all or nothing: in {"a":"1","n":2} the number discards the valid "a" as well. White
  // space around the object is fine, other trailing text is not.
  for (const auto& c : std::vector<Case>{
           {R"({"zone":"b","rack":"7"})", {{"rack", "7"}, {"zone", "b"}}},
           {R"( {"a":"1"}  )", {{"a", "1"}}},
           {R"({})", {}},
           {R"({"a":"1","n":2})", {}},
           {R"({"a":{"b":"c"}})", {}},
           {R"(["a","b"])", {}},
           {R"("a")", {}},
           {R"({"a":"1"} x)", {}},
           {"not json", {}},
       }) {
    SCOPED_TRACE(c.value);
    ::setenv("NODE_ID", "n1", 1);
    ::setenv("NODE_LABELS", c.value, 1);
    EXPECT_EQ(read_worker_settings().node_labels, c.labels);
  }
}

TEST_F(Settings, DiscoveryDefaultsToOnWithoutControllers) {
  struct Case {
    const char* urls;       // nullptr: unset
    const char* discovery;  // nullptr: unset
    bool enabled;
  };
  // Only the exact words "true" and "false" decide. Other values act as if unset, so the default
  // applies: on without controller URLs, off with them. That is why "FALSE" without URLs still
  // gives true.
  for (const auto& c : std::vector<Case>{
           {nullptr, nullptr, true},
           {"wss://a:1", nullptr, false},
           {nullptr, "false", false},
           {"wss://a:1", "false", false},
           {"wss://a:1", "true", true},
           {nullptr, "FALSE", true},
           {nullptr, "0", true},
           {nullptr, "no", true},
           {"wss://a:1", "", false},
       }) {
    SCOPED_TRACE(std::string(c.urls ? c.urls : "-") + " / " + (c.discovery ? c.discovery : "-"));
    ::setenv("NODE_ID", "n1", 1);
    // SetUp runs once per test, not per case, so each case must also unset what the previous one
    // set.
    if (c.urls)
      ::setenv("TLVN_CONTROLLER_URLS", c.urls, 1);
    else
      ::unsetenv("TLVN_CONTROLLER_URLS");
    if (c.discovery)
      ::setenv("DISCOVERY_ENABLED", c.discovery, 1);
    else
      ::unsetenv("DISCOVERY_ENABLED");
    EXPECT_EQ(read_worker_settings().discovery_enabled, c.enabled);
  }
}

TEST_F(Settings, NodeIdFileIsCreatedThenReused) {
  const auto file = home_ / ".tolvane-node-id";
  EXPECT_EQ(node_id_file_path(), file);
  const auto first = read_worker_settings().node_id;
  // The length of a UUID in text form; the character at index 14, after 8 + 1 + 4 + 1 others, is
  // its version digit.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(first[14], '4');
  EXPECT_EQ(read_text(file), first);  // no newline
  EXPECT_EQ(read_worker_settings().node_id, first);

  write_text(file, "  node-7\n");
  // The id is trimmed when read, but the file keeps its bytes, as the next check shows.
  EXPECT_EQ(read_worker_settings().node_id, "node-7");
  EXPECT_EQ(read_text(file), "  node-7\n");

  ::setenv("HOME", "", 1);
  // An empty HOME is used as it is and puts the file at the root, whereas an unset one falls back
  // to /tmp. Only the path is computed here; nothing is written there.
  EXPECT_EQ(node_id_file_path(), fs::path("/.tolvane-node-id"));
  ::unsetenv("HOME");
  EXPECT_EQ(node_id_file_path(), fs::path("/tmp/.tolvane-node-id"));
}

TEST_F(Settings, UntrustedNodeIdFileIsReplacedNotFollowed) {
  const auto file = home_ / ".tolvane-node-id";
  const auto victim = home_ / "victim";
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"white space only", [&] { write_text(file, " \n\t"); }},
      {"link to a file",
       [&] {
         // The id behind the link must be neither adopted nor overwritten, which the victim check
         // below confirms.
         write_text(victim, "planted-id");
         fs::create_symlink(victim, file);
       }},
      {"junk content", [&] { write_text(file, "id with spaces\nsecond line"); }},
      {"too long", [&] { write_text(file, std::string(200, 'a')); }},
      {"a directory", [&] { fs::create_directory(file); }},
      {"someone else's file",
       [&] {
         write_text(file, "foreign-id");
         // Giving a file to another user takes root or CAP_CHOWN, so this case needs the tests to
         // run with that privilege.
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a symlink without touching its target, so the victim needs its own
    // removal.
    fs::remove_all(file);
    fs::remove_all(victim);
    c.make();
    const std::string id = load_or_create_node_id(file);
    EXPECT_EQ(id.size(), 36u) << id;
    EXPECT_NE(id, "planted-id");
    EXPECT_NE(id, "foreign-id");
    if (fs::exists(victim)) {
      EXPECT_EQ(read_text(victim), "planted-id");
    }
    // With a directory still in the way there is no file to compare, and just the returned id is
    // checked. In the other cases a second load must give the same id, which shows that it was
    // stored.
    if (!fs::is_directory(file)) {
      EXPECT_FALSE(fs::is_symlink(file));
      EXPECT_EQ(read_text(file), id);
      EXPECT_EQ(load_or_create_node_id(file), id);
    }
  }
}

TEST_F(Settings, SupervisorInstanceTokenIsPidAndStartTicks) {
  // The command name may itself contain ") ", so counting has to start after the last parenthesis.
  // From there the state "S" is first and the start time twentieth, here 4242.
  EXPECT_EQ(stat_start_ticks("1 (a) b) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19"), "4242");
  // Too few fields give nullopt rather than some other field's value.
  EXPECT_EQ(stat_start_ticks("1 (cmd) S 1 2"), std::nullopt);
  EXPECT_EQ(stat_start_ticks("no parenthesis"), std::nullopt);
  const std::string token = process_start_time();
  const std::string prefix = std::to_string(::getpid()) + ":";
  ASSERT_TRUE(token.starts_with(prefix)) << token;
  // A process's start time does not change while it lives, so a later read of /proc/self/stat must
  // agree with the token.
  EXPECT_EQ(stat_start_ticks(read_text("/proc/self/stat")), token.substr(prefix.size()));
  EXPECT_EQ(process_start_time(), token);
}

}  // namespace
}  // namespace tlvn
