// Cache roots resolved from real manifest and worker-state files at the
// node's fixed paths, each case in a private mount namespace of its own.
#include "core/cache_roots.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One row of the table below: what the node holds before the run (manifest, worker state,
// variables, folders, links) and what the probe has to print. Rows fill the members by position,
// so a new member goes in the same place in every row or at the end. Paths are the node's own; the
// test body maps them to the host where it creates something.
struct RootsCase {
  // Used as the suffix of the gtest name, so it holds only letters, digits and underscores and
  // occurs once in the table.
  std::string name;
  std::optional<std::string> manifest_disks;  // the cacheDisks array; nothing: no manifest
  std::string manifest_extra;                 // more top-level members, each with a leading comma
  // Written as localModelsPath to the worker-state file; with nothing here no such file is
  // written.
  std::optional<std::string> local_models_path;
  // Applied after the four cache variables are emptied, so a row names only those it needs.
  std::map<std::string, std::string> env;
  std::vector<std::string> dirs;                           // made before the run
  std::vector<std::pair<std::string, std::string>> links;  // link -> target
  json expected;                                           // members of the probe's output that must match
};

// gtest finds this through the argument's namespace and prints the row's name in failures, where a
// struct with no printer would come out as raw bytes.
void PrintTo(const RootsCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: the node is built in the test body, so nothing a row writes is there for the
// next one.
class CacheRootsResolution : public ::testing::TestWithParam<RootsCase> {};

// Lays out the row's files on a fresh node, runs the probe there as a process of its own and
// compares its JSON output with the row.
TEST_P(CacheRootsResolution, FromTheNodesFiles) {
  const auto& c = GetParam();
  testing::IsolatedNode node;
  for (const auto& d : c.dirs) fs::create_directories(node.host_path(d));
  // Only the link's own place goes through host_path. The target stays the node's path, since the
  // probe follows the link from inside the node. Folders come first so that a link can stand in
  // one of them.
  for (const auto& [link, target] : c.links) fs::create_symlink(target, node.host_path(link));
  // No manifest and a manifest with an empty disk list are different inputs: nothing skips the
  // file, while "[]" writes one. manifest_extra is pasted in before the closing brace, hence its
  // leading comma, and has no effect in a row without disks.
  if (c.manifest_disks)
    testing::write_text(
        node.host_path("/etc/tolvane/manifest.json"),
        R"({"image":"i","dataRoot":"/data","cacheDisks":)" + *c.manifest_disks + c.manifest_extra + "}");
  if (c.local_models_path)
    testing::write_text(node.host_path("/etc/tolvane/worker-state.json"),
                        json{{"version", 1}, {"localModelsPath", *c.local_models_path}}.dump());
  testing::ProcessOptions opts;
  // Keeps variables set in the shell that runs the tests from choosing a root. This has to come
  // before the row's own values are put in, or it would wipe them.
  for (const char* name : {"TLVN_MANIFEST_PATH", "TLVN_CACHE_HOST_PATH", "HF_HOME", "TLVN_MODELS_SHARED_PATH"})
    opts.env[name] = std::nullopt;
  for (const auto& [k, v] : c.env) opts.env[k] = v;
  const auto r = node.run({testing::build_path("testing/cache_roots_probe/tlvn-cache-roots-probe").string()}, opts);
  // Stops here on failure, with the probe's error text, rather than parsing output that may not be
  // JSON.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = json::parse(r.out);
  // Only the members a row lists are compared, so a row states just what it is about and says
  // nothing on the rest.
  for (const auto& [key, want] : c.expected.items()) EXPECT_EQ(out[key], want) << key << " in " << out.dump();
}

// The JSON expected for one root. The label is json so that a row can pass either a text or
// nullptr: the manifest disks here expect null, the fallback roots "models-local". budget_gb is
// fixed at null because no row gives a disk a budget.
json root(std::string host, std::string container, json label, bool primary, bool read_only) {
  return {{"host_path", host},    {"container_path", container},    {"label", label},
          {"budget_gb", nullptr}, {"is_default_download", primary}, {"read_only", read_only}};
}

const std::string kDefault = "/var/lib/tolvane/hf-cache";
// The container path expected when neither the disk nor HF_HOME gives one; with HF_HOME set, the
// rows expect its value instead.
const std::string kHfContainer = "/root/.cache/huggingface";
const std::string kA = "/var/lib/tolvane/a";
const std::string kB = "/var/lib/tolvane/b";
const std::string kC = "/var/lib/tolvane/c";

// One element of cacheDisks as JSON text. An empty container leaves containerPath out, while
// blanks are written as they are, which the blank_container_path row relies on.
std::string disk(const std::string& path, bool read_only, const std::string& container = "") {
  json d{{"hostPath", path}, {"readOnly", read_only}};
  if (!container.empty()) d["containerPath"] = container;
  return d.dump();
}

// The host path is expected from the first source present: a writable disk, TLVN_CACHE_HOST_PATH,
// HF_HOME, the recorded path, the default. With A and C read-only and B writable, B is primary and
// the extra roots are A and C; if C links to B, only A is left. With read-only disks alone, the
// default root is appended after them and becomes primary. HF_HOME still sets the container path
// when TLVN_CACHE_HOST_PATH sets the host one. The first two rows create no folder and yet expect
// primary_exists to be true.
INSTANTIATE_TEST_SUITE_P(
    Table, CacheRootsResolution,
    ::testing::Values(
        RootsCase{"no_manifest_no_variables",
                  std::nullopt,
                  "",
                  std::nullopt,
                  {},
                  {},
                  {},
                  {{"primary", root(kDefault, kHfContainer, "models-local", true, false)},
                   {"primary_exists", true},
                   {"roots", json::array({root(kDefault, kHfContainer, "models-local", true, false)})},
                   {"extra_roots", json::array()},
                   {"shared_origin", nullptr},
                   {"shared_origin_inventory", true},
                   {"allow_unmanaged", false},
                   {"free_space_floor_gb", nullptr}}},
        RootsCase{"recorded_local_models_path",
                  std::nullopt,
                  "",
                  "/var/lib/tolvane/local",
                  {},
                  {},
                  {},
                  {{"primary", root("/var/lib/tolvane/local", kHfContainer, "models-local", true, false)},
                   {"primary_exists", true}}},
        RootsCase{"hf_home_over_the_recorded_path",
                  std::nullopt,
                  "",
                  "/var/lib/tolvane/local",
                  {{"HF_HOME", "/var/lib/tolvane/hf"}},
                  {},
                  {},
                  {{"primary", root("/var/lib/tolvane/hf", "/var/lib/tolvane/hf", "models-local", true, false)}}},
        RootsCase{"cache_host_path_over_hf_home",
                  std::nullopt,
                  "",
                  std::nullopt,
                  {{"HF_HOME", "/var/lib/tolvane/hf"}, {"TLVN_CACHE_HOST_PATH", "/var/lib/tolvane/host"}},
                  {},
                  {},
                  {{"primary", root("/var/lib/tolvane/host", "/var/lib/tolvane/hf", "models-local", true, false)}}},
        RootsCase{"read_only_writable_read_only",
                  "[" + disk(kA, true) + "," + disk(kB, false) + "," + disk(kC, true) + "]",
                  "",
                  std::nullopt,
                  {},
                  {kA, kB, kC},
                  {},
                  {{"primary", root(kB, kHfContainer, nullptr, true, false)},
                   {"roots", json::array({root(kA, kHfContainer, nullptr, false, true),
                                          root(kB, kHfContainer, nullptr, true, false),
                                          root(kC, kHfContainer, nullptr, false, true)})},
                   {"extra_roots", json::array({kA, kC})}}},
        RootsCase{"read_only_disk_that_is_the_primary_through_a_link",
                  "[" + disk(kA, true) + "," + disk(kB, false) + "," + disk(kC, true) + "]",
                  "",
                  std::nullopt,
                  {},
                  {kA, kB},
                  {{kC, kB}},
                  {{"extra_roots", json::array({kA})}}},
        RootsCase{"only_read_only_disks",
                  "[" + disk(kA, true) + "," + disk(kC, true) + "]",
                  R"(,"eviction":{"allowUnmanaged":true,"freeSpaceFloorGb":12.5},"sharedOriginInventory":false)",
                  std::nullopt,
                  {},
                  {kA, kC},
                  {},
                  {{"primary", root(kDefault, kHfContainer, "models-local", true, false)},
                   {"roots", json::array({root(kA, kHfContainer, nullptr, false, true),
                                          root(kC, kHfContainer, nullptr, false, true),
                                          root(kDefault, kHfContainer, "models-local", true, false)})},
                   {"extra_roots", json::array({kA, kC})},
                   {"allow_unmanaged", true},
                   {"free_space_floor_gb", 12.5},
                   {"shared_origin_inventory", false}}},
        RootsCase{"shared_path_reaching_the_primary_through_a_link",
                  std::nullopt,
                  "",
                  std::nullopt,
                  {{"TLVN_MODELS_SHARED_PATH", "/var/lib/tolvane/shared"}},
                  {},
                  {{"/var/lib/tolvane/shared", kDefault}},
                  {{"shared_origin", nullptr}}},
        RootsCase{"shared_path_of_its_own",
                  std::nullopt,
                  "",
                  std::nullopt,
                  {{"TLVN_MODELS_SHARED_PATH", "/var/lib/tolvane/shared"}},
                  {"/var/lib/tolvane/shared"},
                  {},
                  {{"shared_origin", {{"kind", "path"}, {"hostPath", "/var/lib/tolvane/shared"}}}}},
        RootsCase{
            "manifest_origin_over_the_variable_blank_subpath_dropped",
            "[]",
            R"(,"sharedOrigin":{"kind":"nfs","host":"10.0.0.5","export":"/models","subpath":"  "})",
            std::nullopt,
            {{"TLVN_MODELS_SHARED_PATH", "/var/lib/tolvane/shared"}},
            {},
            {},
            {{"shared_origin", {{"kind", "nfs"}, {"host", "10.0.0.5"}, {"export", "/models"}, {"subpath", nullptr}}}}},
        RootsCase{"blank_container_path",
                  "[" + disk(kB, false, "   ") + "]",
                  "",
                  std::nullopt,
                  {{"HF_HOME", "/hf"}},
                  {kB},
                  {},
                  {{"primary", root(kB, "/hf", nullptr, true, false)}}}),
    [](const auto& info) { return info.param.name; });

// Covers both path comparisons: same_directory, which resolves its two sides, and
// canonical_path_within, which resolves only the base.
TEST(SameDirectory, ResolvesLinksAndFallsBackToTheTexts) {
  testing::TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_TRUE(same_directory((dir / "real").string(), (dir / "link").string()));
  EXPECT_TRUE(same_directory((dir / "real").string(), (dir / "real/").string()));
  // A folder and its parent are different directories, even though one path begins with the other.
  EXPECT_FALSE(same_directory((dir / "real").string(), dir.path().string()));
  // Neither exists: the texts are compared component by component.
  EXPECT_TRUE(same_directory("/no/such/a/b/", "/no/such/a/b"));
  // Compared as plain prefixes these would match; as components, "b" and "bc" differ.
  EXPECT_FALSE(same_directory("/no/such/a/b", "/no/such/a/bc"));

  // The base is resolved from link to real before the comparison. "real/sub" was never created, so
  // the path asked about need not exist.
  EXPECT_TRUE(canonical_path_within(dir / "real/sub", (dir / "link").string()));
  // The base counts as being within itself.
  EXPECT_TRUE(canonical_path_within(dir / "real", (dir / "link").string()));
  // "realm" starts with the text "real" but is a sibling, so a match has to end at a component
  // boundary.
  EXPECT_FALSE(canonical_path_within(dir / "realm", (dir / "real").string()));
  // The folder is taken as written: a path through the link is not the base's canonical form.
  EXPECT_FALSE(canonical_path_within(dir / "link/sub", (dir / "real").string()));
  // A base that does not exist gives a plain false, not an exception.
  EXPECT_FALSE(canonical_path_within(dir / "x", "/no/such/base"));
}

}  // namespace
}  // namespace tlvn
