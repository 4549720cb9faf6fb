// `tolvane-worker install-manifest`, run as the installer runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::TempDir;

// Runs the built worker as `<worker> install-manifest <args...>` and returns its exit code, stdout
// and stderr. The manifest path goes in through TLVN_MANIFEST_PATH, so each test works on a file
// in its own folder. `args` is taken by value because the program and subcommand are put in front
// of it.
ProcessResult install(const fs::path& manifest, std::vector<std::string> args) {
  ProcessOptions opts;
  opts.env["TLVN_MANIFEST_PATH"] = manifest.string();
  // These three are entered without a value, which is not the same as an empty string. Tests
  // compare stderr to the byte, so the output must not depend on the shell that runs them.
  for (auto name : {"RUST_LOG", "TLVN_LOG_FORMAT", "TLVN_WORKER_THREADS"}) opts.env.try_emplace(name, std::nullopt);
  // Has to outlast the lock test, where the child is held up for at least 400 ms before it can go
  // on.
  opts.timeout = std::chrono::seconds(30);
  args.insert(args.begin(), {testing::worker_binary().string(), "install-manifest"});
  return testing::run_process(args, opts);
}

// The manifest file the node writes: all keys in order, defaults where not given.
Json full(const Json& given) {
  // The order of the keys here is part of the expectation: ordered_json keeps insertion order, and
  // the tests compare the dumped text with the file.
  Json m = Json::parse(R"({"schemaVersion": 1, "image": "", "containerName": "tolvane", "mode": "worker",
    "cluster": "default", "networkMode": "host", "gpus": "all", "restartPolicy": "unless-stopped", "dataRoot": "",
    "cacheDisks": [], "sharedOrigin": null, "sharedOriginInventory": true, "ports": {}, "env": {}, "secretsRef": {},
    "ledBinary": null, "peerServe": {"enabled": true, "aggregateMiBps": 0, "maxSessions": 4},
    "eviction": {"allowUnmanaged": false, "freeSpaceFloorGb": null}, "externalRental": false})");
  // Assigning to a key that is present keeps its place, so `given` may list keys in any order.
  // Nested objects are replaced whole, not merged: a case that changes one peerServe field must
  // spell out all three.
  for (const auto& [k, v] : given.items()) m[k] = v;
  return m;
}

// A cache disk as the node writes it: an input of just {"hostPath": "/c"} comes back with all five
// keys, the absent ones as null or false.
Json disk(const std::string& host, const Json& label = nullptr) {
  return Json{{"hostPath", host}, {"label", label}, {"containerPath", nullptr}, {"budgetGb", nullptr},
              {"readOnly", false}};
}

// What status replies and the command line show of a manifest file.
Json summary_of(const Json& file) {
  // Keys are added in the order of the reply, since ordered_json also compares objects member by
  // member in order. Left out are restartPolicy, sharedOrigin, sharedOriginInventory, env and
  // eviction.
  Json s = Json::object();
  for (const char* k : {"schemaVersion", "image", "containerName", "mode", "cluster", "networkMode", "gpus", "dataRoot",
                        "cacheDisks", "ports"})
    s[k] = file[k];
  // Secrets are shown by name alone, without their values: {"tokenB": "b", "tokenA": "a"} gives
  // ["tokenA", "tokenB"]. Starting from an array makes a file without secrets give [] rather than
  // null.
  Json keys = Json::array();
  const nlohmann::json secrets = file["secretsRef"];  // sorted by name
  for (const auto& [k, v] : secrets.items()) keys.push_back(k);
  s["secretKeys"] = keys;
  for (const char* k : {"ledBinary", "peerServe", "externalRental"}) s[k] = file[k];
  return s;
}

// One merge: `current` is the file already at the target (nullopt for none), `fresh` the rendered
// file given to --from, and `args` whatever follows it on the command line.
struct MergeCase {
  std::string name;
  std::optional<std::string> current;
  std::string fresh;
  std::vector<std::string> args;
  Json expected;  // the file, before defaults are filled in
};

// Each case merges in a folder of its own, then checks the written file to the byte and the
// one-line reply. The two expectations share `expected`, so a case states its outcome once.
TEST(InstallManifest, MergeKeepsNodeChangesAndTakesTheInstallersFields) {
  const std::string v1 = R"("image": "img:1", "dataRoot": "/data")";
  const std::string v2 = R"("image": "img:2", "dataRoot": "/data2")";
  // The fields of v2 that end up in every expected file; the image and dataRoot of v1 must not
  // survive a merge.
  const Json base2 = {{"image", "img:2"}, {"dataRoot", "/data2"}};
  auto with = [&](Json extra) {
    Json e = base2;
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
  };
  // In the split case ",, A,,B," gives the pieces " A" and "B": those two keys go, while "A" and
  // "C" stay. Only the first fresh disk ever counts: /a,/b merged with /c,/d gives /c,/b, and a
  // node without disks gets /c alone.
  const std::vector<MergeCase> cases = {
      {"no current file", std::nullopt, "{" + v2 + R"(, "env": {"A": "9"}})", {}, with({{"env", {{"A", "9"}}}})},
      {"owned env key removed; first cache disk replaced, the rest kept",
       "{" + v1 + R"(, "env": {"A": "1", "B": "2"}, "cacheDisks": [{"hostPath": "/a"}, {"hostPath": "/b"}]})",
       "{" + v2 + R"(, "env": {"A": "9"}, "cacheDisks": [{"hostPath": "/c"}, {"hostPath": "/d"}]})",
       {"--own-env", "B"}, with({{"cacheDisks", {disk("/c"), disk("/b")}}, {"env", {{"A", "9"}}}})},
      {"unowned env key kept; same first cache disk stays as the node has it",
       "{" + v1 + R"(, "env": {"A": "1", "B": "2"}, "cacheDisks": [{"hostPath": "/a", "label": "fast"}]})",
       "{" + v2 + R"(, "env": {"A": "9"}, "cacheDisks": [{"hostPath": "/a"}]})", {},
       with({{"cacheDisks", {disk("/a", "fast")}}, {"env", {{"A", "9"}, {"B", "2"}}}})},
      {"own-env pieces split but not trimmed; first fresh disk added to none",
       "{" + v1 + R"(, "env": {"A": "1", " A": "2", "B": "3", "C": "4"}})",
       "{" + v2 + R"(, "cacheDisks": [{"hostPath": "/c"}, {"hostPath": "/d"}]})", {"--own-env", ",, A,,B,"},
       with({{"cacheDisks", {disk("/c")}}, {"env", {{"A", "1"}, {"C", "4"}}}})},
      {"node settings kept, installer settings taken, no fresh disk leaves the node's",
       "{" + v1 + R"(, "containerName": "mine", "restartPolicy": "always", "gpus": [1], "ledBinary": "/led",
           "peerServe": {"maxSessions": 9}, "externalRental": true, "ports": {"old": 1}, "secretsRef": {"s": "x"},
           "mode": "m1", "cluster": "c1", "networkMode": "bridge", "cacheDisks": [{"hostPath": "/a"}]})",
       "{" + v2 + R"(, "containerName": "theirs", "restartPolicy": "no", "gpus": "all", "ports": {"http": 80},
           "secretsRef": {"tokenB": "b", "tokenA": "a"}, "mode": "m2", "cluster": "c2", "networkMode": "host",
           "schemaVersion": 2})",
       {},
       with({{"schemaVersion", 2}, {"containerName", "mine"}, {"mode", "m2"}, {"cluster", "c2"},
             {"networkMode", "host"}, {"gpus", {1}}, {"restartPolicy", "always"}, {"cacheDisks", {disk("/a")}},
             {"ports", {{"http", 80}}}, {"secretsRef", {{"tokenA", "a"}, {"tokenB", "b"}}}, {"ledBinary", "/led"},
             {"peerServe", {{"enabled", true}, {"aggregateMiBps", 0}, {"maxSessions", 9}}},
             {"externalRental", true}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto target = dir / "m.json";
    // Without a current file the target does not exist at all, which is what makes the reply say
    // "merged": false.
    if (c.current) testing::write_text(target, *c.current);
    testing::write_text(dir / "new.json", c.fresh);
    std::vector<std::string> args = {"--from", (dir / "new.json").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = install(target, args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Json file = full(c.expected);
    // Compared as text, so indentation and key order count, and so does the absence of a newline
    // at the end.
    EXPECT_EQ(testing::read_text(target), file.dump(2));
    // Must come before the next check: for empty output size() - 1 wraps round to npos, which is
    // also what find returns, and that check would pass.
    ASSERT_TRUE(r.out.ends_with("\n"));
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
    const Json out = Json::parse(r.out);
    EXPECT_EQ(out, (Json{{"ok", true}, {"merged", c.current.has_value()}, {"manifest", summary_of(file)}}));
  }
}

// Finds the archive of a reset by the marker in its name, and returns an empty string if there is
// none. With several it returns whichever the directory lists last, so call it while at most one
// exists.
std::string only_archive(const fs::path& dir) {
  std::string found;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().find(".before-reset.") != std::string::npos) found = e.path().string();
  }
  return found;
}

// The first reset must archive the old file unchanged and name what the new one lacks. The second
// run then meets an archive name already in use and must fail with both the manifest and the first
// archive untouched.
TEST(InstallManifest, ResetArchivesReportsWhatIsLostAndRefusesASecondArchiveInTheSameSecond) {
  TempDir dir;
  const auto target = dir / "m.json";
  // `note` is not a manifest field and dataRoot is missing, yet a reset goes through: the old file
  // need not be a valid manifest to be archived and reported on.
  const std::string old = R"({"image": "x", "note": 1, "env": {"K": "v"}})";
  testing::write_text(target, old);
  testing::write_text(dir / "new.json", R"({"image": "y", "dataRoot": "/d", "env": {"J": "w"}})");
  const auto first = install(target, {"--reset", "--from", (dir / "new.json").string()});
  ASSERT_EQ(first.exit_code, 0) << first.err;

  const std::string archive = only_archive(dir.path());
  const std::string prefix = (dir / "m.json.before-reset.").string();
  ASSERT_TRUE(archive.starts_with(prefix)) << archive;
  const std::string digits = archive.substr(prefix.size());
  // Asserted rather than expected because stoull below throws on text that does not start with a
  // number.
  ASSERT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) << archive;
  EXPECT_EQ(testing::read_text(archive), old);
  // env.K comes before note although the old file has them the other way round. The changed image
  // is not listed, since the new file has one of its own.
  EXPECT_EQ(first.err, "[worker] previous manifest archived at " + archive +
                           "\n[worker] NOT carried over (recover them from the archive, then set them again from the "
                           "UI): env.K, note\n");
  // Nothing is merged on a reset: env holds J alone.
  const Json file = full({{"image", "y"}, {"dataRoot", "/d"}, {"env", {{"J", "w"}}}});
  const std::string written = testing::read_text(target);
  EXPECT_EQ(written, file.dump(2));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Json::parse(first.out), (Json{{"ok", true}, {"reset", true}, {"archive", archive},
                                         {"lost", {"env.K", "note"}}, {"manifest", summary_of(file)}}));

  // The archive's name has whole seconds: occupy the next minute's names so
  // the second run meets a taken name however slowly it starts.
  const std::uint64_t secs = std::stoull(digits);
  // If the first archive ends in 1000, that name is taken already and the loop fills 1001 to 1060.
  // The child's limit of 30 seconds keeps its clock inside that range.
  for (std::uint64_t s = secs + 1; s <= secs + 60; ++s) {
    testing::write_text(dir / ("m.json.before-reset." + std::to_string(s)), "taken");
  }
  testing::write_text(dir / "newer.json", R"({"image": "z", "dataRoot": "/d"})");
  // The options come in the other order than in the first run, as neither depends on its place.
  const auto second = install(target, {"--from", (dir / "newer.json").string(), "--reset"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  // The second in the name is not known beforehand, hence the pattern. regex_match has to cover
  // the whole of stderr, so an additional line would fail it.
  EXPECT_TRUE(std::regex_match(second.err, std::regex(R"(\[worker\] config: archive already exists: .*/m\.json\.before-reset\.\d+\n)")))
      << second.err;
  EXPECT_EQ(testing::read_text(target), written);
  EXPECT_EQ(testing::read_text(archive), old);
}

TEST(InstallManifest, ResetReportsAnUnreadableOrMissingPreviousFile) {
  // `err_tail` is only the end of stderr, because the line before it names an archive whose path
  // changes with the time.
  struct Case {
    std::optional<std::string> current;
    Json lost;
    std::string err_tail;
  };
  const std::vector<Case> cases = {
      {"not json at all", {"(the previous file is not valid JSON \u2014 read the archive by hand)"},
       "[worker] NOT carried over (recover them from the archive, then set them again from the UI): (the previous "
       "file is not valid JSON \u2014 read the archive by hand)\n"},
      // A file the node wrote holds every key, absent ones as null: nothing of them is lost.
      {full({{"image", "old"}, {"dataRoot", "/d"}, {"cacheDisks", {disk("/a"), disk("/b")}}}).dump(2),
       {"cacheDisks[1] (/b)"},
       "[worker] NOT carried over (recover them from the archive, then set them again from the UI): cacheDisks[1] "
       "(/b)\n"},
      {std::nullopt, Json::array(),
       "[worker] no previous manifest; the fresh one is written\n[worker] nothing from the previous manifest is lost\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current.value_or("(none)"));
    TempDir dir;
    const auto target = dir / "m.json";
    if (c.current) testing::write_text(target, *c.current);
    testing::write_text(dir / "new.json", R"({"image": "y", "dataRoot": "/d", "cacheDisks": [{"hostPath": "/a"}]})");
    const auto r = install(target, {"--from", (dir / "new.json").string(), "--reset"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const Json out = Json::parse(r.out);
    EXPECT_EQ(out["lost"], c.lost);
    EXPECT_TRUE(r.err.ends_with(c.err_tail)) << r.err;
    // The archive is null exactly when there was no file to archive.
    EXPECT_EQ(out["archive"].is_null(), !c.current.has_value());
    if (c.current) {
      EXPECT_EQ(testing::read_text(out["archive"].get<std::string>()), *c.current);
    }
    // The fresh file is installed in each case, even over one that could not be parsed.
    EXPECT_EQ(Json::parse(testing::read_text(target))["image"], "y");
  }
}

// `err` leaves out the "[worker] config: " prefix and the final newline, which expect_failures
// adds. The default `current` has an image that no rendered file here uses, so an unwanted write
// would show.
struct FailureCase {
  std::vector<std::string> args;
  std::string err;
  std::string current = R"({"image": "keep", "dataRoot": "/d"})";
};

// Runs each case against a fresh copy of `current`; the file must stay as it was.
void expect_failures(const TempDir& dir, const fs::path& target, const std::vector<FailureCase>& cases,
                     bool lock_taken) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    testing::write_text(target, c.current);
    // A lock file left by the case before would hide whether this run made one.
    fs::remove(dir / "m.json.lock");
    const auto r = install(target, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "[worker] config: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(testing::read_text(target), c.current);
    EXPECT_EQ(fs::exists(dir / "m.json.lock"), lock_taken);
  }
}

// Options and the rendered file are checked first, so no lock file may appear. A trailing --from
// without a value counts as no --from, even after a good one.
TEST(InstallManifest, BadOptionsOrRenderedFileFailBeforeAnythingIsLocked) {
  TempDir dir;
  testing::write_text(dir / "good.json", R"({"image": "i", "dataRoot": "/d"})");
  // A dataRoot of spaces alone is treated as empty.
  testing::write_text(dir / "blank.json", R"({"image": "i", "dataRoot": "  "})");
  // Field names are case-sensitive. Column 40 in the expected message is the closing quote of
  // "Image", so changing the text before it moves that number.
  testing::write_text(dir / "bad.json", R"({"image": "i", "dataRoot": "/d", "Image": "x"})");
  const std::string good = (dir / "good.json").string();
  expect_failures(
      dir, dir / "m.json",
      {
          {{"--from", good, "--force"},
           "unknown install-manifest option '--force' (expected: --from <file> [--own-env K1,K2] [--reset])"},
          {{"--from", good, "--from"}, "install-manifest needs --from <rendered manifest>"},
          {{"--from", (dir / "none.json").string()}, "cannot read the rendered manifest " +
                                                         (dir / "none.json").string() +
                                                         ": No such file or directory (os error 2)"},
          {{"--from", (dir / "bad.json").string()},
           "cannot read the rendered manifest " + (dir / "bad.json").string() +
               ": unknown field `Image`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, "
               "`cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, "
               "`sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, "
               "`externalRental` at line 1 column 40"},
          {{"--from", (dir / "blank.json").string()}, "manifest.dataRoot is empty"},
      },
      false);
}

// The rendered file is good here, so the run gets as far as taking the lock before it reads the
// current manifest; that is why the lock file is expected to exist.
TEST(InstallManifest, UnreadableCurrentManifestOrMissingFolderFailsWithoutChange) {
  TempDir dir;
  const auto target = dir / "m.json";
  testing::write_text(dir / "good.json", R"({"image": "i", "dataRoot": "/d"})");
  const std::string good = (dir / "good.json").string();
  // In "{oops" the brace is column 1 and the first character that cannot start a key is column 2.
  expect_failures(dir, target,
                  {{{"--from", good},
                    "existing manifest is unreadable at " + target.string() +
                        " (key must be a string at line 1 column 2); fix or remove it before reinstalling",
                    "{oops"}},
                  true);
  // The lock file sits beside the manifest, so a missing folder already fails at the lock.
  const auto no_dir = install(dir / "missing" / "m.json", {"--from", good});
  EXPECT_EQ(no_dir.exit_code, 1);
  EXPECT_EQ(no_dir.err, "[worker] config: cannot lock the manifest at " + (dir / "missing" / "m.json").string() +
                            ": No such file or directory (os error 2)\n");
}

TEST(InstallManifest, WaitsWhileAnotherProcessHoldsTheManifestLock) {
  TempDir dir;
  const auto target = dir / "m.json";
  testing::write_text(dir / "new.json", R"({"image": "i", "dataRoot": "/d"})");
  // A flock belongs to the open file description, which a child shares if it inherits the
  // descriptor. O_CLOEXEC keeps the worker from holding it, so that the close below really
  // releases the lock.
  const int fd = ::open((dir / "m.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);

  // Atomic because this thread reads it while the runner may be writing. `r` needs no such care,
  // as it is read only after the join.
  std::atomic<bool> done{false};
  ProcessResult r;
  std::thread runner([&] {
    r = install(target, {"--from", (dir / "new.json").string()});
    done = true;
  });
  // Nothing to wait for but the absence of progress: give the child ample time to get stuck.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // Not an ASSERT: returning here would destroy a thread that is still joinable, which ends the
  // whole program.
  EXPECT_FALSE(done.load());
  EXPECT_FALSE(fs::exists(target));
  ::close(fd);
  // With the lock released by the close, the worker can finish, and the join makes `r` complete
  // before it is read.
  runner.join();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Json::parse(testing::read_text(target))["image"], "i");
}

}  // namespace
}  // namespace tlvn
