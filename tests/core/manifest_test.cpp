/*
 * Checks the manifest from text to struct and back, and the steps for changing it on disk. Parsing
 * fills defaults and refuses bad input with exact messages, writing puts out the full set of keys
 * in fixed order, and a patch changes a manifest in memory only. A lasting change therefore needs
 * the sequence lock, load, patch, write, which the last test runs from two threads. The tests also
 * cover the summary without secret values, the path taken from the environment and the lock file
 * beside the manifest.
 */
#include "core/manifest.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <thread>

#include "support/test_support.hpp"

namespace tlvn {
namespace {

using Json = nlohmann::ordered_json;

// Returns an empty text when parsing succeeds, so a case that is wrongly accepted shows up as a
// mismatch with its expected error.
std::string read_error(const std::string& text) {
  auto m = parse_manifest(text);
  return m ? std::string() : m.error().display();
}

std::string text_of(const Manifest& m) { return manifest_text(m).value(); }

TEST(Manifest, MinimalFileTakesEveryDefaultAndWritesAllKeys) {
  auto m = parse_manifest(R"({"image": "", "dataRoot": "/data"})");
  ASSERT_TRUE(m) << m.error().display();
  // The comparison is exact, so a new field, a changed default or another key order has to be
  // reflected here. Absent options are written as null and empty maps as {}, not left out.
  EXPECT_EQ(text_of(*m), R"({
  "schemaVersion": 1,
  "image": "",
  "containerName": "tolvane",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": "all",
  "restartPolicy": "unless-stopped",
  "dataRoot": "/data",
  "cacheDisks": [],
  "sharedOrigin": null,
  "sharedOriginInventory": true,
  "ports": {},
  "env": {},
  "secretsRef": {},
  "ledBinary": null,
  "peerServe": {
    "enabled": true,
    "aggregateMiBps": 0,
    "maxSessions": 4
  },
  "eviction": {
    "allowUnmanaged": false,
    "freeSpaceFloorGb": null
  },
  "externalRental": false
})");
  // Ties the reader's defaults to the struct's own initialisers: a default changed in only one of
  // the two places fails here.
  EXPECT_EQ(*m, Manifest{.data_root = "/data"});
}

TEST(Manifest, ReaderRefusesWhatTheFormatDoesNotAllow) {
  // These are 30 characters, so with the opening brace the next one is column 31. An extra key
  // starts after a comma and a blank, at column 34: "dataroot" with its quotes is ten characters
  // and ends at 43, the column in its error.
  const std::string base = R"("image": "i", "dataRoot": "/d")";
  struct Case {
    std::string text;
    std::string error;
  };
  // Names are case-sensitive, so dataroot is unknown and not a spelling of dataRoot. A repeated
  // key is refused before its value is read, which is why a second image set to null gives the
  // duplicate error and not the type error. 70000 is above 65535, the largest u16, and 1.0 is
  // refused for an integer field although it is whole. Data after the closing brace is an error
  // even when it is valid JSON.
  const std::vector<Case> cases = {
      {R"({"dataRoot": "/d"})", "missing field `image` at line 1 column 18"},
      {R"({"image": "i"})", "missing field `dataRoot` at line 1 column 14"},
      {"{" + base + R"(, "dataroot": "/x"})",
       "unknown field `dataroot`, expected one of `schemaVersion`, `image`, `containerName`, `mode`, `cluster`, "
       "`networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, `sharedOrigin`, `sharedOriginInventory`, "
       "`ports`, `env`, `secretsRef`, `ledBinary`, `peerServe`, `eviction`, `externalRental` at line 1 column 43"},
      {"{" + base + R"(, "image": "j"})", "duplicate field `image` at line 1 column 40"},
      {"{" + base + R"(, "gpus": 3})", "data did not match any variant of untagged enum Gpus at line 1 column 42"},
      {"{" + base + R"(, "gpus": [0, -1]})", "data did not match any variant of untagged enum Gpus at line 1 column 48"},
      {"{" + base + R"(, "peerServe": null})", "invalid type: null, expected struct PeerServe at line 1 column 50"},
      {"{" + base + R"(, "env": null})", "invalid type: null, expected a map at line 1 column 44"},
      {"{" + base + R"(, "image": null})", "duplicate field `image` at line 1 column 40"},
      {R"({"image": null, "dataRoot": "/d"})", "invalid type: null, expected a string at line 1 column 14"},
      {"{" + base + R"(, "sharedOrigin": {"kind": "nfs", "host": "h"}})", "missing field `export` at line 1 column 77"},
      {"{" + base + R"(, "sharedOrigin": {"kind": "smb"}})",
       "unknown variant `smb`, expected `path` or `nfs` at line 1 column 63"},
      {"{" + base + R"(, "sharedOrigin": {"hostPath": "/x"}})", "missing field `kind` at line 1 column 67"},
      {"{" + base + R"(, "ports": {"http": 70000}})", "invalid value: integer `70000`, expected u16 at line 1 column 56"},
      {"{" + base + R"(, "schemaVersion": 1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 53"},
      {"{" + base + R"(, "cacheDisks": [{"label": "x"}]})", "missing field `hostPath` at line 1 column 62"},
      {"{" + base + "} {}", "trailing characters at line 1 column 34"},
      {R"([1, "i"])", "invalid length 2, expected struct Manifest with 19 elements at line 1 column 8"},
      {R"("i")", R"(invalid type: string "i", expected struct Manifest at line 1 column 3)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Manifest, ReaderKeepsFormsSkipsUnknownNestedKeysAndSortsMaps) {
  // Unknown keys inside a disk or the shared origin are skipped, unlike at the top level, where
  // they are errors. The port "b" is given twice on purpose: in a map the last value wins, while a
  // repeated field is refused.
  auto m = parse_manifest(R"({
    "image": "i", "dataRoot": "/d", "gpus": [0, 2],
    "cacheDisks": [{"hostPath": "/c", "extra": {"deep": [1]}, "budgetGb": 500}],
    "sharedOrigin": {"kind": "nfs", "host": "h", "export": "/e", "nfsPort": 2049, "colour": "blue"},
    "ports": {"b": 2, "a": 1, "b": 3},
    "peerServe": {"aggregateMibps": 800},
    "ledBinary": null,
    "eviction": {"freeSpaceFloorGb": 12.5}
  })");
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(m->gpus), (std::vector<std::uint32_t>{0, 2}));
  // The input has the integer 500; it is stored as a floating-point number and therefore written
  // as 500.0 further down.
  EXPECT_EQ(m->cache_disks.at(0).budget_gb, 500.0);
  const auto& nfs = std::get<NfsOrigin>(m->shared_origin.value());
  EXPECT_EQ(nfs.export_path, "/e");
  EXPECT_EQ(nfs.nfs_port, 2049);
  EXPECT_FALSE(nfs.mount_port);
  // The input spells the key aggregateMibps while the writer uses aggregateMiBps. Unknown nested
  // keys are skipped without an error, so only the value 800 proves that this spelling is really
  // read. The two members not given keep their defaults.
  EXPECT_EQ(m->peer_serve, (PeerServe{.enabled = true, .aggregate_mibps = 800, .max_sessions = 4}));
  EXPECT_FALSE(m->led_binary);

  const Json v = manifest_to_value(*m);
  EXPECT_EQ(v["gpus"].dump(), "[0,2]");
  EXPECT_EQ(v["ports"].dump(), R"({"a":1,"b":3})");
  EXPECT_EQ(v["peerServe"].dump(), R"({"enabled":true,"aggregateMiBps":800,"maxSessions":4})");
  // The tag "kind" is written first, and members that were not given appear as null.
  EXPECT_EQ(v["sharedOrigin"].dump(),
            R"({"kind":"nfs","host":"h","export":"/e","subpath":null,"nfsPort":2049,"mountPort":null,"uid":null,"gid":null})");
  EXPECT_NE(text_of(*m).find("\"budgetGb\": 500.0"), std::string::npos);
  // Reading the written value back must give an equal manifest, so the nulls for unset members
  // have to be accepted as unset.
  EXPECT_EQ(manifest_from_value(v).value(), *m);

  // A text with numbers stays a text and is not turned into a list, so each form is written back
  // as it came.
  auto text_gpus = parse_manifest(R"({"image": "i", "dataRoot": "/d", "gpus": "0,2"})");
  ASSERT_TRUE(text_gpus);
  EXPECT_EQ(manifest_to_value(*text_gpus)["gpus"], "0,2");
}

TEST(Manifest, SummaryShowsSecretNamesOnlyInOrder) {
  Manifest m{.image = "i", .data_root = "/d"};
  // Given out of order, because the summary must list the names sorted and without the references
  // they map to.
  m.secrets_ref = {{"tokenB", "vault:b"}, {"tokenA", "vault:a"}};
  // Set so that the exact comparison would show it: the summary has no env key at all, and leaves
  // out the shared origin, restart policy and eviction too.
  m.env = {{"K", "v"}};
  const Json s = manifest_summary(m);
  EXPECT_EQ(s.dump(),
            R"({"schemaVersion":1,"image":"i","containerName":"tolvane","mode":"worker","cluster":"default",)"
            R"("networkMode":"host","gpus":"all","dataRoot":"/d","cacheDisks":[],"ports":{},)"
            R"("secretKeys":["tokenA","tokenB"],"ledBinary":null,)"
            R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false})");
}

TEST(Manifest, PathComesFromTheEnvironmentWhenUsable) {
  ::unsetenv("TLVN_MANIFEST_PATH");
  EXPECT_EQ(manifest_path(), "/etc/tolvane/manifest.json");
  ::setenv("TLVN_MANIFEST_PATH", "", 1);
  EXPECT_EQ(manifest_path(), "/etc/tolvane/manifest.json");
  ::setenv("TLVN_MANIFEST_PATH", "/tmp/\xff.json", 1);
  // The byte 0xff cannot occur in valid UTF-8, so the variable is ignored and the default path
  // used. The hex escape in the value ends at the dot; a hex digit there would be read as part of
  // it.
  EXPECT_EQ(manifest_path(), "/etc/tolvane/manifest.json");
  ::setenv("TLVN_MANIFEST_PATH", "/srv/m.json", 1);
  EXPECT_EQ(manifest_path(), "/srv/m.json");
  ::unsetenv("TLVN_MANIFEST_PATH");
}

// Built anew for each patch case, and used again as the expected value after a refused patch.
// Maps, disks and origin are filled so that patches have something to remove or replace.
Manifest patched_base() {
  Manifest m{.image = "i", .data_root = "/d"};
  m.env = {{"A", "1"}, {"C", "3"}};
  m.ports = {{"http", 80}};
  m.cache_disks = {CacheDisk{.host_path = "/a"}};
  m.shared_origin = NfsOrigin{.host = "h", .export_path = "/e", .nfs_port = 2049};
  return m;
}

TEST(Manifest, PatchMergesOneLevelAndRefusesWhatItMayNotTouch) {
  struct Case {
    std::string patch;
    std::string error;  // empty: success
    std::function<void(const Manifest&)> check;
  };
  // Objects merge one level deep: maxSessions 8 leaves enabled and the rate alone, and in env a
  // null removes A, B is added and C stays. Lists and the shared origin are replaced whole, so the
  // path origin keeps nothing of the NFS one. secretsRef is refused whatever its value, null
  // included. The merged result is validated too: zero sessions or a dataRoot of blanks parse but
  // are rejected, and the \t in the raw string is a JSON escape for a tab, which also counts as
  // empty.
  const std::vector<Case> cases = {
      {R"({"peerServe": {"maxSessions": 8}})", "",
       [](const Manifest& m) { EXPECT_EQ(m.peer_serve, (PeerServe{true, 0, 8})); }},
      {R"({"peerServe": {"maxSessions": 0}})", "manifest.peerServe.maxSessions must be positive", nullptr},
      {R"({"env": {"A": null, "B": "2"}})", "",
       [](const Manifest& m) { EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"B", "2"}, {"C", "3"}})); }},
      {R"({"ports": {"http": null, "grpc": 9000}})", "",
       [](const Manifest& m) { EXPECT_EQ(m.ports, (std::map<std::string, std::uint16_t>{{"grpc", 9000}})); }},
      {R"({"cacheDisks": []})", "", [](const Manifest& m) { EXPECT_TRUE(m.cache_disks.empty()); }},
      {R"({"gpus": [1]})", "",
       [](const Manifest& m) { EXPECT_EQ(std::get<std::vector<std::uint32_t>>(m.gpus), std::vector<std::uint32_t>{1}); }},
      {R"({"sharedOrigin": {"kind": "path", "hostPath": "/o"}})", "",
       [](const Manifest& m) { EXPECT_EQ(std::get<PathOrigin>(m.shared_origin.value()).host_path, "/o"); }},
      {R"({"sharedOrigin": null})", "", [](const Manifest& m) { EXPECT_FALSE(m.shared_origin); }},
      {R"({"secretsRef": null})", "secretsRef cannot be modified via patch", nullptr},
      {R"({"secretsRef": {"x": "y"}})", "secretsRef cannot be modified via patch", nullptr},
      {R"([1])", "patch must be a JSON object", nullptr},
      {R"("image")", "patch must be a JSON object", nullptr},
      {R"({"colour": "blue"})", "unknown field `colour`, expected one of", nullptr},
      {R"({"image": null})", "invalid type: null, expected a string", nullptr},
      {R"({"dataRoot": "   "})", "manifest.dataRoot is empty", nullptr},
      {R"({"containerName": "\t"})", "manifest.containerName is empty", nullptr},
  };
  for (const auto& c : cases) {
    Manifest m = patched_base();
    auto r = apply_manifest_patch(m, Json::parse(c.patch));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.patch << ": " << r.error();
      // Calling an empty std::function throws, so a case without a check is skipped here.
      if (c.check) c.check(m);
    } else {
      ASSERT_FALSE(r) << c.patch;
      // Only the start is compared, which lets the table leave out the long list of field names
      // and the position.
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.patch;
      // A refused patch must leave the manifest as it was, also when the fault is found only after
      // merging.
      EXPECT_EQ(m, patched_base()) << c.patch;
    }
  }
}

TEST(Manifest, WriteReplacesWithMode0600AndFailsCleanlyWithoutItsFolder) {
  testing::TempDir dir;
  const auto path = dir / "manifest.json";
  // The old file is given mode 0644 so that the 0600 found below cannot have been there already;
  // the write must not carry over the mode of the file it replaces.
  testing::write_text(path, "old");
  ::chmod(path.c_str(), 0644);
  const Manifest m{.image = "i", .data_root = "/d"};
  ASSERT_TRUE(write_manifest(m, path));
  EXPECT_EQ(testing::read_text(path), text_of(m));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // One entry means that no temporary file stays beside the manifest. The same count after the
  // failed write shows that the missing folder was not created.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  auto missing = write_manifest(m, dir / "nope" / "manifest.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Manifest, LockFileLiesBesideTheManifest) {
  EXPECT_EQ(manifest_lock_path("/etc/tolvane/manifest.json"), "/etc/tolvane/manifest.json.lock");
  // A path ending in a slash has no file name, so the default name manifest.json is put in before
  // .lock is added. A bare name stays relative.
  EXPECT_EQ(manifest_lock_path("/etc/tolvane/"), "/etc/tolvane/manifest.json.lock");
  EXPECT_EQ(manifest_lock_path("m.json"), "m.json.lock");
  testing::TempDir dir;
  {
    auto lock = lock_manifest_file(dir / "m.json");
    ASSERT_TRUE(lock);
  }
  struct stat st {};
  // The lock has been released by now, yet its file is still there: releasing does not delete it.
  // It is made with mode 0600 like the manifest.
  ASSERT_EQ(::stat((dir / "m.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(lock_manifest_file(dir / "nope" / "m.json"));
}

TEST(Manifest, ThreadsPatchingDifferentFieldsBothPersist) {
  testing::TempDir dir;
  const auto path = dir / "manifest.json";
  ASSERT_TRUE(write_manifest(Manifest{.image = "i", .data_root = "/d"}, path));
  auto worker = [&](std::string key) {
    for (int i = 1; i <= 15; ++i) {
      // Must be taken before the load and held until the write is done. Otherwise both threads
      // could load the same manifest, and the later write would drop the other's value. Both run
      // in one process, so the lock has to exclude by holder; a lock owned by the process as a
      // whole would let both in. It is released at the end of each round.
      auto lock = lock_manifest_file(path);
      ASSERT_TRUE(lock);
      auto m = load_manifest(path);
      ASSERT_TRUE(m);
      // The nested braces build an object: for key "A" in round 3 the patch is {"env":{"A":"3"}}.
      // It names one key only, so the other thread's entry survives the merge.
      ASSERT_TRUE(apply_manifest_patch(*m, Json{{"env", {{key, std::to_string(i)}}}}));
      ASSERT_TRUE(write_manifest(*m, path));
    }
  };
  std::thread a(worker, "A");
  std::thread b(worker, "B");
  a.join();
  b.join();
  auto m = load_manifest(path);
  ASSERT_TRUE(m);
  // Both counters must stand at their last round, 15. A lost update would leave one of them lower
  // or absent.
  EXPECT_EQ(m->env, (std::map<std::string, std::string>{{"A", "15"}, {"B", "15"}}));
}

}  // namespace
}  // namespace tlvn
