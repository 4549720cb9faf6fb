// The command line of the built tolvane-worker, seen from outside.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// The worker with logging and identity settings of the test's own choosing.
ProcessResult worker(std::vector<std::string> args, ProcessOptions opts = {}) {
  // Only the names a test left out of its options get the empty optional here: try_emplace keeps
  // an entry that is already there, so a test that sets TLVN_LOG_FORMAT or TLVN_IDENTITY_DIR
  // itself keeps its value.
  for (auto name : {"RUST_LOG", "TLVN_LOG_FORMAT", "TLVN_WORKER_THREADS", "TLVN_IDENTITY_DIR"})
    opts.env.try_emplace(name, std::nullopt);
  // Set last, so it replaces whatever timeout the caller put in its options.
  opts.timeout = std::chrono::seconds(30);
  // run_process takes the program as the first element, as the sha256sum call below shows, so
  // callers pass the arguments alone.
  args.insert(args.begin(), testing::worker_binary().string());
  return testing::run_process(args, opts);
}

// Splits at each newline and drops the newlines. A final newline adds no empty line, while an
// empty line in the middle is kept: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    // Without a further newline nl is npos, and nl - pos is still larger than what is left, so
    // substr cuts at the end of the text and the last, unfinished line is kept whole.
    out.push_back(text.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Used with regex_match, which must cover the whole output: the final newline is required, and a
// second line or a leading log record would fail it.
const std::regex kVersion(R"(tolvane-worker \d{14}-[0-9a-f]{40}\n)");

TEST(Cli, BuildInfoPrintsTheSevenKeysAndTheBinaryDigest) {
  const auto r = worker({"--build-info"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("}\n"));
  // The first newline is also the last character, so the JSON is a single line that a script can
  // read as one record.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  // The ordered variant keeps the keys as they were printed; the plain json type sorts them, and
  // the comparison below would then no longer check the printed order.
  const auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"buildId", "buildProfile", "builtAt", "commit", "dirty", "artifactSha256",
                                            "protocolRevision"}));
  EXPECT_TRUE(j["dirty"].is_boolean());
  EXPECT_TRUE(j["buildProfile"] == "debug" || j["buildProfile"] == "release");
  EXPECT_TRUE(std::regex_match(j["builtAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  // The build id is derived from two other keys: builtAt without its punctuation, a dash, then the
  // commit. A builtAt of 2026-01-02T03:04:05Z gives 20260102030405, the 14 digits that kVersion
  // expects.
  std::string digits;
  for (char ch : j["builtAt"].get<std::string>())
    if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
  EXPECT_EQ(j["buildId"], digits + "-" + j["commit"].get<std::string>());
  EXPECT_TRUE(std::regex_match(j["commit"].get<std::string>(), std::regex("[0-9a-f]{40}")));
  EXPECT_TRUE(std::regex_match(j["protocolRevision"].get<std::string>(), std::regex("[0-9a-f]{64}")));

  const auto sum = testing::run_process({"sha256sum", testing::worker_binary().string()});
  ASSERT_EQ(sum.exit_code, 0);
  // sha256sum prints the digest as 64 hex digits, then the file name. The digest of the file on
  // disk must equal the one the worker reports of itself.
  EXPECT_EQ(j["artifactSha256"], sum.out.substr(0, 64));

  const auto v = worker({"--version"});
  EXPECT_EQ(v.out, "tolvane-worker " + j["buildId"].get<std::string>() + "\n");
}

TEST(Cli, VersionFlags) {
  // The last case shows that the flag is honoured after a word that, without it, would be refused
  // as an unknown subcommand.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"bogus", "--version"}}) {
    const auto r = worker(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, kVersion)) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

// Help asked anywhere prints the usage and nothing starts: no daemon, no
// enrollment, nothing written in the node's folders (all of them the test's).
TEST(Cli, HelpPrintsTheUsageAndStartsNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"run", "--help"}, {"enroll", "-h"}, {"enroll", "--controller", "wss://x:1", "--help"},
           {"install-manifest", "--from", "/nonexistent", "-h"}, {"apply", "--help"}, {"bogus", "-h"}}) {
    SCOPED_TRACE(args.front() + " ... " + args.back());
    // A new folder for each case, so that a file left by one command line is not blamed on the
    // next.
    TempDir dir;
    ProcessOptions opts;
    for (const auto* name : {"TLVN_IDENTITY_DIR", "TLVN_RUNTIME_DIR", "TLVN_CACHE_HOST_PATH"}) {
      fs::create_directories(dir / name);
      opts.env[name] = (dir / name).string();
    }
    // Named but not created: a worker that wrote a manifest would leave a file here, which the
    // walk below finds.
    opts.env["TLVN_MANIFEST_PATH"] = (dir / "manifest.json").string();
    const auto r = worker(args, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Usage: tolvane-worker [SUBCOMMAND] [OPTIONS]\n")) << r.out;
    for (const auto* part : {"\n  run ", "\n  enroll ", "--controller", "--token-stdin", "\n  apply ",
                             "\n  install-manifest ", "--from", "--help", "--version", "--build-info"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
    EXPECT_TRUE(r.out.ends_with("See the README for the rest.\n"));
    // The walk should meet just the three folders made above. A file at any depth fails the first
    // check, and a folder made inside one of the three fails the second, since its parent is then
    // no longer empty.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      EXPECT_TRUE(entry.is_directory()) << entry.path();
      EXPECT_TRUE(fs::is_empty(entry.path())) << entry.path();
    }
  }
}

TEST(Cli, BuildInfoIsAnsweredBeforeTheSubcommand) {
  TempDir id_dir;
  ProcessOptions opts;
  opts.env["TLVN_IDENTITY_DIR"] = id_dir.path().string();
  // enroll without a controller ends with exit code 1, as EnrollArgumentErrors shows, so the exit
  // code 0 here proves that the flag was answered before the subcommand looked at its arguments.
  const auto r = worker({"enroll", "--build-info"}, opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(nlohmann::json::parse(r.out).contains("artifactSha256"));
  EXPECT_TRUE(fs::is_empty(id_dir.path()));
}

TEST(Cli, TransportWeakeningFlagsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string flag;
  };
  // The flags are refused with a subcommand or without one, and even where --insecure stands in
  // the place of the token's value. With two such flags on the line, the message names the first.
  for (const auto& c : std::vector<Case>{
           {{"run", "--insecure"}, "--insecure"},
           {{"enroll", "--token", "--insecure"}, "--insecure"},
           {{"--no-verify"}, "--no-verify"},
           {{"apply", "--allow-plaintext", "--insecure"}, "--allow-plaintext"},
       }) {
    const auto r = worker(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[worker] refused: " + c.flag +
                         " does not exist. The worker\u2194controller channel is always wss+mTLS with an SPKI-pinned "
                         "CA \u2014 there is no degraded mode (D11).\n");
  }
}

TEST(Cli, ApplyRefusesAMissingManifestAndAWorkerNode) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  ProcessOptions opts;
  opts.env["TLVN_MANIFEST_PATH"] = manifest.string();
  // The extra word changes nothing: the error is still about the manifest, which does not exist
  // yet at this point.
  const auto missing = worker({"apply", "extra"}, opts);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "[worker] config: cannot read manifest: No such file or directory (os error 2)\n");

  // An image of nothing but spaces counts as no image, so the manifest is readable and yet
  // declares no app container.
  testing::write_text(manifest, R"({"schemaVersion":1,"image":"   ","dataRoot":"/data"})");
  const auto worker_node = worker({"apply"}, opts);
  EXPECT_EQ(worker_node.exit_code, 1);
  EXPECT_EQ(worker_node.err,
            "[worker] config: manifest declares no app container \u2014 this is a worker node, nothing to apply\n");
  EXPECT_EQ(worker_node.out, "");
}

TEST(Cli, UnknownSubcommand) {
  const auto r = worker({"frobnicate", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[worker] unknown subcommand 'frobnicate' (expected: enroll | apply | install-manifest | run)\n");
}

TEST(Cli, EnrollArgumentErrors) {
  TempDir id_dir;
  const std::string no_controller = "[worker] config: enroll needs --controller wss://host:port\n";
  const std::string no_token =
      "[worker] config: enroll needs --token-stdin (or --token for interactive compatibility)\n";
  struct Case {
    std::vector<std::string> args;
    std::string stdin_data;
    std::string err;
  };
  // The controller is checked before the token: a bare enroll lacks both and hears about the
  // controller. A --controller with nothing after it counts as missing. An empty token counts as
  // missing in both spellings, and so does a standard input that holds only white space.
  for (const auto& c : std::vector<Case>{
           {{"enroll"}, "", no_controller},
           {{"enroll", "--token", "t", "--controller"}, "", no_controller},
           {{"enroll", "--controller=", "--token", "t"}, "", ""},  // an empty value is still a value
           {{"enroll", "--controller", "wss://127.0.0.1:1"}, "", no_token},
           {{"enroll", "--controller=wss://127.0.0.1:1", "--token="}, "", no_token},
           {{"enroll", "--controller", "wss://127.0.0.1:1", "--token", ""}, "", no_token},
           {{"enroll", "--controller", "wss://127.0.0.1:1", "--token-stdin"}, " \n", no_token},
       }) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ProcessOptions opts;
    // The folder is named but never created by the test, so its absence after each run shows that
    // a refused enroll leaves nothing behind, not even an empty folder.
    opts.env["TLVN_IDENTITY_DIR"] = (id_dir / "identity").string();
    opts.stdin_data = c.stdin_data;
    const auto r = worker(c.args, opts);
    EXPECT_EQ(r.exit_code, 1);
    // An empty expected text means that the exact message is left open; the run must still fail
    // with the worker's own prefix.
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_NE(r.err.find("[worker] "), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(id_dir / "identity"));
  }
}

// A node holding a loadable identity: enroll keeps it, contacts nothing and
// logs one INFO record, which also shows the logging settings at work.
class EnrolledNode : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::write_text(dir_ / "identity.json",
                        R"({"worker_id":"w","org_id":"o","role":"r","not_after":"n","spki_pin":"p",)"
                        R"("controller_url":"wss://h:1/ws/worker"})");
    // Each PEM file holds just its own name as text. The tests rely on enroll accepting such an
    // identity as present without needing a real key or certificate.
    for (auto name : {"key.pem", "cert.pem", "ca.pem"}) testing::write_text(dir_ / name, name);
  }
  ProcessResult enroll(std::map<std::string, std::optional<std::string>> env) {
    ProcessOptions opts;
    opts.env = std::move(env);
    // Set after the caller's map is taken over, so the run uses this fixture's identity whatever
    // the map says.
    opts.env["TLVN_IDENTITY_DIR"] = dir_.path().string();
    return worker({"enroll", "--controller", "wss://127.0.0.1:1", "--token", "x"}, opts);
  }
  TempDir dir_;
};

TEST_F(EnrolledNode, EnrollKeepsThePersistedIdentity) {
  const auto before = testing::read_text(dir_ / "identity.json");
  // One worker thread is enough: the blocking pool is separate.
  const auto r = enroll({{"TLVN_WORKER_THREADS", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("INFO tolvane_worker: already enrolled; keeping the persisted identity"), std::string::npos)
      << r.err;
  EXPECT_EQ(testing::read_text(dir_ / "identity.json"), before);
}

TEST_F(EnrolledNode, ControllerAddressIsCheckedBeforeTheIdentity) {
  ProcessOptions opts;
  opts.env["TLVN_IDENTITY_DIR"] = dir_.path().string();
  // Calls worker directly because enroll() fixes a valid controller address. The path and query
  // make this one invalid; were the identity looked at first, the run would end well with "already
  // enrolled".
  const auto r = worker({"enroll", "--controller", "wss://127.0.0.1:1/elsewhere?x=1", "--token", "x"}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("[worker] config: controller URL wss://127.0.0.1:1/elsewhere?x=1 ")) << r.err;
  EXPECT_EQ(r.err.find("already enrolled"), std::string::npos);
}

TEST_F(EnrolledNode, JsonLogFormatIsChosenByTrimmedCaseInsensitiveValue) {
  for (const char* format : {" JSON ", "json", "Json\t"}) {
    SCOPED_TRACE(format);
    const auto r = enroll({{"TLVN_LOG_FORMAT", format}});
    ASSERT_EQ(r.exit_code, 0);
    const auto lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    // Every line must parse, so a single plain text line among the records fails the test.
    for (const auto& line : lines) {
      const auto j = nlohmann::ordered_json::parse(line);
      std::vector<std::string> keys;
      for (const auto& [k, v] : j.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target"}));
      EXPECT_EQ(j["fields"].begin().key(), "message");
    }
    const auto j = nlohmann::json::parse(lines.front());
    EXPECT_EQ(j["level"], "INFO");
    EXPECT_EQ(j["target"], "tolvane_worker");
    EXPECT_EQ(j["fields"]["message"], "already enrolled; keeping the persisted identity");
  }
  // A value that merely begins with json is not taken for it: the output falls back to the text
  // format.
  const auto text = enroll({{"TLVN_LOG_FORMAT", "jsonl"}});
  ASSERT_FALSE(text.err.empty());
  EXPECT_NE(text.err.front(), '{');
  EXPECT_NE(text.err.find("INFO tolvane_worker: already enrolled"), std::string::npos);
}

TEST_F(EnrolledNode, LevelFilterFromRustLog) {
  struct Case {
    const char* filter;
    bool info_shown;
  };
  // The record looked for is at INFO level, so warn and error hide it. A directive for the target
  // tolvane_worker overrides the general level, which is why the fourth case shows the record
  // although it begins with warn.
  for (const auto& c : std::vector<Case>{
           {"warn", false},
           {"error", false},
           {"info", true},
           {"warn,tolvane_worker=info", true},
           {"warn,tolvane_worker=loud", true},  // an invalid directive: the whole filter is "info"
       }) {
    SCOPED_TRACE(c.filter);
    const auto r = enroll({{"RUST_LOG", c.filter}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err.find("already enrolled") != std::string::npos, c.info_shown) << r.err;
  }
}

TEST(Runtime, WorkerThreadVariableIsCheckedBeforeArguments) {
  for (const char* value : {"0", "abc", "-1"}) {
    SCOPED_TRACE(value);
    ProcessOptions opts;
    opts.env["TLVN_WORKER_THREADS"] = value;
    // --version alone succeeds, so a failure with nothing on standard output shows that the
    // variable is checked first. The message must name the variable and quote the refused value.
    const auto r = worker({"--version"}, opts);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("TLVN_WORKER_THREADS"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string("\"") + value + "\""), std::string::npos) << r.err;
  }
  // The counterpart: 1 is accepted, while 0 above is refused although it is a number.
  ProcessOptions one;
  one.env["TLVN_WORKER_THREADS"] = "1";
  const auto r = worker({"--version"}, one);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::regex_match(r.out, kVersion));
}

}  // namespace
}  // namespace tlvn
