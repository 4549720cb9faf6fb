// The cache inventory over fixture trees: which repositories become entries,
// the 512-entry cut, private models, GGUF selections, the shared origin with
// its listing reuse, and the digest; the GGUF grouping rules.
#include "cache/cache_inventory.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <tuple>

#include "cache/cache_audit.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/gguf_groups.hpp"
#include "cache/hub_layout.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/origin/mounted_origin.hpp"
#include "cache/origin/origin_listing.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/storage_status.hpp"
#include "cache_link_support.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A complete repository with one small file and nothing else: quick to lay
// out by the hundred.
void add_bare_repo(const fs::path& root, const std::string& dir_name) {
  // The layout is a snapshot folder named after the revision and a refs/main that holds that same
  // revision. The two must agree, since the ref is what leads from the repository to its snapshot.
  const fs::path repo = root / "hub" / dir_name;
  fs::create_directories(repo / "snapshots" / testing::kRevisionA);
  testing::write_text(repo / "snapshots" / testing::kRevisionA / "config.json", "{}");
  testing::write_file(repo / "refs/main", testing::kRevisionA);
}

std::string rev_of_a() { return std::string(testing::kRevisionA); }

// Members are initialised in declaration order, so `dir` has to stay ahead of the two paths built
// from it, and those ahead of the fixtures that take them. `link` is filled last, in the
// constructor body, because its manifest needs the finished paths.
struct InventoryNode {
  testing::TempDir dir;
  fs::path primary = dir / "cache";
  fs::path origin = dir / "origin";
  testing::HubFixture hub{primary};
  testing::HubFixture shared_hub{origin};
  std::unique_ptr<testing::CacheLink> link;

  // `manifest_extra` may name the fixture's origin folder as {origin}.
  explicit InventoryNode(std::string manifest_extra = "") {
    // Both hub folders exist even when a test adds no repository, so an empty cache here means an
    // empty folder and not a missing one.
    fs::create_directories(primary / "hub");
    fs::create_directories(origin / "hub");
    // Replaces the first {origin} alone; 8 is the length of that placeholder. The path goes into
    // JSON text unescaped, so it must hold no quote or backslash.
    if (const auto at = manifest_extra.find("{origin}"); at != std::string::npos)
      manifest_extra.replace(at, 8, origin.string());
    link = std::make_unique<testing::CacheLink>(testing::write_cache_manifest(dir.path(), primary, manifest_extra));
    // Starts the node with no cached status, so that the first build reads the fixture trees as
    // the test laid them out.
    invalidate_status_caches(*link->ctx->state);
  }
  // The text starts with a comma because write_cache_manifest pastes it straight after the
  // cacheDisks array. `listed` sets the switch for listing the origin and leaves the origin itself
  // configured.
  static std::string path_origin(bool listed = true) {
    return std::string(R"(,"sharedOrigin":{"kind":"path","hostPath":"{origin}"},"sharedOriginInventory":)") +
           (listed ? "true" : "false");
  }
  // Works in two steps: the coroutine runs to its end on the link's io_context and leaves its
  // result in the context's state, then the snapshot is taken from that state. The manifest is
  // loaded again on each call, and calling this again after a change to the trees shows what was
  // reused.
  CacheInventorySnapshot build() {
    link->run(build_cache_inventory(load_cache_roots(link->ctx->manifest_path), link->ctx));
    return build_cache_inventory_snapshot(*link->ctx->state);
  }
  // Gives "repo@disk" for each entry in the snapshot's order, so comparing with a list checks the
  // order as well as the membership. An entry without a string `disk` would make get throw.
  static std::vector<std::string> repos(const CacheInventorySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entries) out.push_back(e["hfRepo"].get<std::string>() + "@" + e["disk"].get<std::string>());
    return out;
  }
};

TEST(CacheInventory, AnEmptyCacheHasTheDigestOfTheEmptyText) {
  InventoryNode node;
  const auto s = node.build();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_FALSE(s.truncated);
  // FNV-1a begins with its 64-bit offset basis and mixes in one byte at a time, so a text of no
  // bytes leaves that basis as the result.
  EXPECT_EQ(s.digest, "cbf29ce484222325");
}

TEST(CacheInventory, SixHundredRepositoriesGive512EntriesTruncatedAndNoSharedOnes) {
  InventoryNode node(InventoryNode::path_origin());
  // Three-digit padding makes name order equal number order: m000 to m511 are the 512 entries
  // kept, and m512 to m599 fall to the cut.
  for (int i = 0; i < 600; ++i) add_bare_repo(node.primary, fmt::format("models--org--m{:03}", i));
  // A valid shared repository, so its absence comes from the cut: the primary entries have already
  // used up all 512 places, as the last entry's disk shows.
  node.shared_hub.add_repo("org/shared", testing::kRevisionA, {{"a", "b"}});
  const auto s = node.build();
  ASSERT_EQ(s.entries.size(), 512u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(s.entries.front()["hfRepo"], "org/m000");
  EXPECT_EQ(s.entries.back()["hfRepo"], "org/m511");
  EXPECT_EQ(s.entries.back()["disk"], "primary");
}

TEST(CacheInventory, EntriesOfCompleteRepositoriesWithTheirSizesPrivateModelsOnlyWithTheirRecord) {
  InventoryNode node;
  node.hub.add_repo("org/plain", testing::kRevisionA, {{"config.json", "{}"}, {"w.bin", "0123456789"}});
  // A snapshot that no ref points to: the repository is not listed.
  node.hub.add_snapshot("org/no-refs", testing::kRevisionA, {{"x", "y"}});
  node.hub.add_repo("org/bad-ref", testing::kRevisionA, {{"x", "y"}});
  // Overwrites a good ref with text that is no revision; the snapshot is still there, yet the
  // repository drops out of the inventory.
  node.hub.write_ref("org/bad-ref", "main", "not-a-revision");
  node.hub.mark_owned("org/plain");  // a marker file beside it is no repository
  node.hub.add_sibling_dir("org/plain", ".staging-tmp", {{"x", "y"}});
  // With a ref and a matching snapshot folder added, the staging directory has the shape of a
  // repository, so its name is what must keep it out.
  testing::write_file(node.hub.repo_dir("org/plain").string() + ".staging-tmp/refs/main", rev_of_a());
  fs::create_directories(node.hub.repo_dir("org/plain").string() + ".staging-tmp/snapshots/" + rev_of_a());

  PrivateModelMetadata meta;
  meta.handle = "tlvn/mine";
  const std::vector<testing::HubFile> files{{"model.bin", "abc"}};
  // The size 3 is the length of "abc". Path, hash and size have to match the file laid out below,
  // because the root hash is computed from this list.
  meta.manifest.files.push_back({"model.bin", util::sha256_hex("abc"), 3});
  meta.manifest.total_size = 3;
  meta.manifest.root_sha256 = compute_weights_root_sha256(meta.manifest.files);
  // The root hash of the weights serves as the revision of both private repositories. They hold
  // the same files and differ in the record written at the top of this one.
  const auto with_record = node.hub.add_repo("tlvn/mine", meta.manifest.root_sha256, files);
  testing::write_text(with_record / ".tlvn-private.json", Json(meta).dump());
  node.hub.add_repo("tlvn/unrecorded", meta.manifest.root_sha256, files);

  const auto s = node.build();
  ASSERT_EQ(InventoryNode::repos(s), (std::vector<std::string>{"org/plain@primary", "tlvn/mine@primary"}));
  // Comparing the dumped text also fixes the order of the keys, which ordered_json keeps, and
  // shows that a plain model has neither a quants nor a privateMetadata key. The few bytes come
  // out as 0.0 in sizeGb, while sizeBytes is the size of the whole repository folder.
  EXPECT_EQ(s.entries[0].dump(), R"({"hfRepo":"org/plain","revision":")" + std::string(testing::kRevisionA) +
                                     R"(","sizeGb":0.0,"sizeBytes":)" +
                                     std::to_string(dir_size_bytes(node.hub.repo_dir("org/plain"))) +
                                     R"(,"disk":"primary"})");
  // Converted into an ordered_json, so that its dump below has the same key order as the text that
  // goes into the digest.
  Json expected_meta;
  to_json(expected_meta, meta);
  EXPECT_EQ(s.entries[1]["privateMetadata"], expected_meta);
  EXPECT_EQ(s.digest, cache_inventory_digest(s.entries));
  // The digest's text has one line per entry, repo@revision@disk@quants@metadata, joined by a
  // newline with none at the end. An empty part keeps its separator, hence the "@@" where there
  // are no quants.
  const std::string lines = "org/plain@" + std::string(testing::kRevisionA) + "@primary@@\n" + "tlvn/mine@" +
                            meta.manifest.root_sha256 + "@primary@@" + expected_meta.dump();
  EXPECT_EQ(s.digest, util::fnv1a64_hex(lines));
}

TEST(CacheInventory, GgufSelectionsBecomeQuantsInSelectionOrder) {
  InventoryNode node;
  // The larger file is given first, yet the 10-byte Q4_K_M comes before the 20-byte Q8_0 in the
  // result. README is no GGUF file and adds no selection.
  node.hub.add_repo("org/gguf", testing::kRevisionA,
                    {{"m-Q8_0.gguf", std::string(20, 'x')}, {"m-Q4_K_M.gguf", std::string(10, 'x')}, {"README", ""}});
  const auto s = node.build();
  ASSERT_EQ(s.entries.size(), 1u);
  EXPECT_EQ(s.entries[0]["quants"], Json::parse(R"(["Q4_K_M","Q8_0"])"));
  EXPECT_EQ(s.entries[0]["quantSelections"][0].dump(),
            R"({"groupKey":"m-Q4_K_M.gguf","label":"Q4_K_M","files":["m-Q4_K_M.gguf"],"weightBytes":10,"revision":")" +
                std::string(testing::kRevisionA) + "\"}");
  // The labels are joined by commas in selection order, so a change of order would change the
  // digest. The last @ is followed by nothing, as there is no private metadata.
  EXPECT_EQ(s.digest, util::fnv1a64_hex("org/gguf@" + std::string(testing::kRevisionA) + "@primary@Q4_K_M,Q8_0@"));
}

TEST(CacheInventory, TheSharedOriginAddsItsOwnEntriesAndItsListingIsReusedForAMinute) {
  InventoryNode node(InventoryNode::path_origin());
  testing::HubFixture& origin = node.shared_hub;
  // The same repository and revision in both hubs gives two entries, not one; the disk is what
  // keeps their keys apart.
  node.hub.add_repo("org/both", testing::kRevisionA, {{"a", "1"}});
  origin.add_repo("org/both", testing::kRevisionA, {{"a", "1"}});
  origin.add_repo("org/only-shared", testing::kRevisionB, {{"b", "22"}});
  const auto first = node.build();
  EXPECT_EQ(InventoryNode::repos(first),
            (std::vector<std::string>{"org/both@primary", "org/both@shared", "org/only-shared@shared"}));
  EXPECT_NE(inventory_entry_key(first.entries[0]), inventory_entry_key(first.entries[1]));
  EXPECT_FALSE(first.entries[1].contains("quants"));

  fs::remove_all(origin.repo_dir("org/only-shared"));
  // The limit is inclusive: at exactly 60 s the removed repository is still listed, and 1 ms later
  // the origin is read again. The reuse at 60 s does not renew the listing's age, or the next
  // build would still show three entries.
  node.link->clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(node.build().entries.size(), 3u) << "a listing 60 s old is reused";
  node.link->clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(node.build().entries.size(), 2u);
  fs::remove_all(origin.repo_dir("org/both"));
  // The listing was read a moment ago on the manual clock, so without this the removed org/both
  // would still appear as shared.
  invalidate_status_caches(*node.link->ctx->state);
  EXPECT_EQ(InventoryNode::repos(node.build()), (std::vector<std::string>{"org/both@primary"}));
}

using testing::give_to_user;

// Gives `file` an access ACL (as setfacl u:UID:--- does) that keeps `user`
// from it and leaves the owner, the group and others their mode's bits.
bool deny_by_acl(const fs::path& file, std::uint32_t user) {
  // The mode is read first because the owner, group and other entries are derived from it; the
  // file must already have its final mode.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // Picks one class of three permission bits: for 0644, shift 6 gives 6 for the owner, and shifts
  // 3 and 0 give 4 for the group and others.
  const auto bits = [&](int shift) { return static_cast<std::uint16_t>((st.st_mode >> shift) & 7); };
  constexpr std::uint32_t kNoId = 0xffffffff;
  // The entries are the owner, the named user with no rights, the owning group, the mask and
  // others, in the order Linux requires. A named user makes the mask mandatory, and once there is
  // a mask, stat reports it as the group bits. Setting it to the old group bits leaves the mode
  // looking unchanged, so the denial shows in the ACL alone.
  const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries{
      {0x01, bits(6), kNoId}, {0x02, 0, user}, {0x04, bits(3), kNoId}, {0x10, bits(3), kNoId}, {0x20, bits(0), kNoId}};
  // The attribute is a 4-byte version followed by 8 bytes per entry: tag in 2, permissions in 2,
  // id in 4. Five entries make 4 + 5 * 8 = 44 bytes.
  std::string acl(4, '\0');
  const std::uint32_t version = 2;
  std::memcpy(acl.data(), &version, 4);
  for (const auto& [tag, perm, id] : entries) {
    char entry[8];
    std::memcpy(entry, &tag, 2);
    std::memcpy(entry + 2, &perm, 2);
    std::memcpy(entry + 4, &id, 4);
    acl.append(entry, 8);
  }
  // False also where the file system takes no ACLs, so a caller must check the result before
  // relying on the denial.
  return ::setxattr(file.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0;
}

// uid 1001 keeps one model to itself (folders 0700, files 0600) and one that
// every local user may read, in the primary hub and on the mounted origin:
// the node offers the readable one and the node's own, never the private
// one, and the status counts the private one; the origin's listing and its
// copies leave it out too.
TEST(CacheInventory, AUsersPrivateModelIsNeitherListedNorReadFromTheOriginAndIsCounted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give repositories to another user";
  constexpr uid_t kUser = 1001;
  InventoryNode node(InventoryNode::path_origin());
  // Both hubs get the same five repositories, so each way of being private is judged once on the
  // primary disk and once on the origin.
  for (testing::HubFixture* hub : {&node.hub, &node.shared_hub}) {
    give_to_user(hub->add_repo("user/private", testing::kRevisionA, {{"w.bin", "private weights"}}), kUser, 0700, 0600);
    give_to_user(hub->add_repo("user/open", testing::kRevisionA, {{"w.bin", "open weights"}}), kUser, 0755, 0644);
    // Readable folders, one file kept to its owner: still private.
    const fs::path half = hub->add_repo("user/half", testing::kRevisionA, {{"a.bin", "a"}, {"b.bin", "b"}});
    give_to_user(half, kUser, 0755, 0644);
    // 0640 takes reading away from others on each blob while the folders stay at 0755, so a check
    // of the folders alone would call this model readable.
    for (const auto& e : fs::directory_iterator(half / "blobs")) ::chmod(e.path().c_str(), 0640);
    // Readable by others, kept from the owning group: still private.
    const fs::path group = hub->add_repo("user/group", testing::kRevisionA, {{"a.bin", "a"}});
    // Under 0604 a member of the owning group is refused even though others may read, because the
    // group bits decide for members. A check of the others' bits alone would miss this.
    give_to_user(group, kUser, 0755, 0604);
    // Readable by others, kept from uid 2000 by an access ACL: still private.
    const fs::path acl = hub->add_repo("user/acl", testing::kRevisionA, {{"a.bin", "a"}});
    give_to_user(acl, kUser, 0755, 0644);
    // The ACL comes after the owner and mode are set, since deny_by_acl copies its entries from
    // the mode of that moment.
    for (const auto& e : fs::directory_iterator(acl / "blobs")) ASSERT_TRUE(deny_by_acl(e.path(), 2000));
  }
  node.hub.add_repo("org/node", testing::kRevisionA, {{"w.bin", "node weights"}});
  EXPECT_EQ(InventoryNode::repos(node.build()),
            (std::vector<std::string>{"org/node@primary", "user/open@primary", "user/open@shared"}));

  // This root names the primary cache alone, so the count of 4 leaves out the same four
  // repositories on the origin.
  CacheRoot root;
  root.host_path = node.primary.string();
  EXPECT_EQ(storage_root_json(local_storage_root(DiskReservationRegistry{}, root, 0, true))["private_repos"], 4)
      << "private to a user: user/private, user/half, user/group and user/acl";

  for (const char* id : {"user/private", "user/half", "user/group", "user/acl"}) {
    const auto view = read_path_origin_repo(node.origin, id);
    // The view has two layers: the outer one says that the read worked, the inner one whether
    // there is a copy to offer. A private model is a successful read with nothing inside, not an
    // error.
    ASSERT_TRUE(view) << id;
    EXPECT_FALSE(view->has_value()) << id << " is no copy the origin offers";
  }
  const auto open = read_path_origin_repo(node.origin, "user/open");
  ASSERT_TRUE(open && *open) << "a model every user may read is listed";
  EXPECT_EQ((*open)->files.size(), 1u);
}

// A model every user may read lies in a hub below a folder that only its
// owner enters (0700): no other local user reaches it, so the node neither
// lists it nor counts it shared, in the primary hub or on the mounted
// origin; a folder others may pass (0711, nothing listable) shares it.
TEST(CacheInventory, AReadableModelBelowAFolderOthersMayNotEnterIsPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give repositories to another user";
  constexpr uid_t kUser = 1001;
  InventoryNode node(InventoryNode::path_origin());
  for (testing::HubFixture* hub : {&node.hub, &node.shared_hub})
    give_to_user(hub->add_repo("user/open", testing::kRevisionA, {{"w.bin", "open weights"}}), kUser, 0755, 0644);
  CacheRoot root;
  root.host_path = node.primary.string();
  // Works the status out afresh on each call, so that it follows the folder mode set in the loop
  // below.
  const auto private_repos = [&] {
    return storage_root_json(local_storage_root(DiskReservationRegistry{}, root, 0, true))["private_repos"];
  };
  // The mode goes on the cache folder above the hub; the model keeps 0755 and 0644 throughout.
  // 0711 gives others the right to pass without the right to list, which is enough to reach a
  // known path. The trace prints the modes in decimal, 448 and 457.
  for (const mode_t above : {0700, 0711}) {
    SCOPED_TRACE(above);
    for (const fs::path& folder : {node.primary, node.origin}) ASSERT_EQ(::chmod(folder.c_str(), above), 0);
    // The manual clock stands still between the two passes, so the listing made under 0700 would
    // otherwise be reused under 0711.
    invalidate_status_caches(*node.link->ctx->state);
    const bool shared = above == 0711;
    EXPECT_EQ(InventoryNode::repos(node.build()),
              shared ? (std::vector<std::string>{"user/open@primary", "user/open@shared"}) : std::vector<std::string>{});
    EXPECT_EQ(private_repos(), shared ? 0 : 1);
    const auto view = read_path_origin_repo(node.origin, "user/open");
    ASSERT_TRUE(view);
    EXPECT_EQ(view->has_value(), shared) << "the origin's listing";
  }
}

class NoCopyEvents final : public CopyProgressObserver {
 public:
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

// Puts uid 1001's private model where the judged readable one was.
void swap_in_the_private_model(const fs::path& source) {
  // The readable folder must move away first, because a rename onto a folder that is not empty
  // fails. A rename keeps the folder itself, so a handle opened earlier still leads to the
  // readable model, while a new lookup of the path finds the private one.
  fs::rename(source, source.parent_path() / "judged-aside");
  fs::rename(source.parent_path() / "models--user--private", source);
}

// A whole-repository copy from the mounted origin reads the very folder it
// judged: uid 1001's private model renamed in place of its readable one
// after the judgement is never what lands in the node's cache.
TEST(CacheInventory, AnOriginCopyReadsTheFolderItJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give repositories to another user";
  constexpr uid_t kUser = 1001;
  InventoryNode node(InventoryNode::path_origin());
  give_to_user(node.shared_hub.add_repo("user/open", testing::kRevisionA, {{"w.bin", "open weights"}}), kUser, 0755,
               0644);
  give_to_user(node.shared_hub.add_repo("user/private", testing::kRevisionA, {{"w.bin", "private weights"}}), kUser,
               0700, 0600);
  MountedOrigin origin(PathOrigin{node.origin.string()}, std::make_shared<OriginSightings>());
  const fs::path local = node.hub.repo_dir("user/open");
  // The hook is a global, so it is set just before the copy and cleared straight after it, ahead
  // of the first ASSERT: a failing ASSERT returns from the test and would leave the hook set for
  // later ones.
  g_after_origin_copy_judged = &swap_in_the_private_model;
  const auto copied = node.link->run(origin.copy_repo(
      OriginRepoCopy{.repo_id = "user/open", .repo_dir = local, .observer = std::make_shared<NoCopyEvents>()},
      real_clock()));
  g_after_origin_copy_judged = nullptr;
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(testing::read_text(local / "snapshots" / std::string(testing::kRevisionA) / "w.bin"), "open weights");
  // The swap renames the private folder away from this path. If it were still here, the hook would
  // not have run and the content check above would prove nothing.
  ASSERT_FALSE(fs::exists(node.shared_hub.repo_dir("user/private"))) << "the swap took place";
}

// A copy that crashed leaves REPO.staging-tmp-REV (or REPO.staging-tmp)
// beside its repository, and it may hold a revision and a snapshot; it is
// still no model to the inventory, the shared listing, the audit or the
// eviction candidates.
TEST(CacheInventory, StagingDirectoriesLeftByACrashAreNoModels) {
  InventoryNode node(InventoryNode::path_origin());
  const std::vector<std::string> staging = {"models--org--m.staging-tmp-" + rev_of_a(), "models--org--m.staging-tmp"};
  for (const fs::path& root : {node.primary, node.origin}) {
    testing::HubFixture(root).add_repo("org/m", testing::kRevisionA, {{"config.json", "{}"}});
    // Each staging folder gets a full snapshot and ref of its own, in both the primary hub and the
    // origin.
    for (const auto& name : staging) add_bare_repo(root, name);
  }
  for (const auto& name : staging) {
    // Shows that the fixture tests the right thing: by content these folders pass as complete, so
    // the refusal has to come from the name, which maps to no repository id.
    EXPECT_TRUE(repo_snapshot_complete(node.primary / "hub" / name)) << name;
    EXPECT_EQ(hf_cache_dir_to_repo_id(name), std::nullopt) << name;
  }
  EXPECT_EQ(InventoryNode::repos(node.build()), (std::vector<std::string>{"org/m@primary", "org/m@shared"}));
  EXPECT_EQ(list_hub_repo_dirs(node.primary / "hub"), std::vector<std::string>{"models--org--m"});

  const auto unowned = list_unowned_models(node.primary / "hub");
  ASSERT_EQ(unowned["models"].size(), 1u) << unowned.dump();
  EXPECT_EQ(unowned["models"][0]["hfRepo"], "org/m");
  const auto records = scan_cache_repositories(node.primary / "hub");
  // The scan returns all three folders, org/m and its two staging ones, while the candidates drawn
  // from it hold org/m alone. Leftovers are counted, then, but not offered for eviction as models.
  EXPECT_EQ(records.size(), 3u) << "their bytes still count against the cache's budget";
  // The candidates are collected from references into `records`, so `records` must stay alive and
  // unchanged during the call.
  const auto candidates =
      collect_eviction_candidates(std::vector<std::reference_wrapper<const CacheRepoEntry>>(records.begin(), records.end()));
  ASSERT_EQ(candidates.size(), 1u);
  EXPECT_EQ(candidates[0].hf_repo, "org/m");
}

TEST(CacheInventory, NoSharedListingWhenSwitchedOffAndAFailedOneKeepsTheLocalEntries) {
  {
    InventoryNode node(InventoryNode::path_origin(false));
    node.shared_hub.add_repo("org/s", testing::kRevisionA, {{"a", "1"}});
    node.hub.add_repo("org/local", testing::kRevisionA, {{"a", "1"}});
    EXPECT_EQ(InventoryNode::repos(node.build()), (std::vector<std::string>{"org/local@primary"}));
  }
  // The capture starts before the node is built, so that the warning from the build falls within
  // it.
  testing::LogCapture logs(true);
  // This origin leaves out the sharedOriginInventory switch, and the listing is attempted all the
  // same, as the warning shows. The failure costs one warning and the shared entries; the build
  // still ends normally with the local one.
  InventoryNode node(R"(,"sharedOrigin":{"kind":"nfs","host":"10.0.0.5","export":"/models"})");
  node.hub.add_repo("org/local", testing::kRevisionA, {{"a", "1"}});
  EXPECT_EQ(InventoryNode::repos(node.build()), (std::vector<std::string>{"org/local@primary"}));
  const auto warnings = logs.records("shared origin inventory unavailable");
  ASSERT_EQ(warnings.size(), 1u) << logs.all();
  EXPECT_EQ(warnings[0]["fields"]["origin"], "nfs://10.0.0.5/models");
}

TEST(InventoryKey, AMissingDiskCountsAsPrimaryAndNoRepositoryGivesNoKey) {
  const Json bare = Json::parse(R"({"hfRepo":"o/m","revision":null})");
  const Json primary = Json::parse(R"({"hfRepo":"o/m","revision":null,"disk":"primary"})");
  EXPECT_EQ(inventory_entry_key(bare), inventory_entry_key(primary));
  // The key joins its parts with NUL bytes, and a null revision counts as empty: 3 for "o/m", 2
  // NULs, 7 for "primary" and 2 more NULs make 14. The length is given because the literal would
  // otherwise end at its first NUL.
  EXPECT_EQ(*inventory_entry_key(primary), std::string("o/m\0\0primary\0\0", 14));
  // A repository name that is not a string gives an empty result instead of an exception.
  EXPECT_FALSE(inventory_entry_key(Json::parse(R"({"hfRepo":5})")));
  EXPECT_EQ(cache_inventory_digest({bare}), cache_inventory_digest({primary}));
}

struct QuantLabelCase {
  const char* path;
  const char* label;
};

// The cases fix the edges: a shard suffix is dropped before the tag is sought, the last of several
// tags wins and keeps its case, the extension matches in capitals too, a name without a tag is its
// own label, and bf16 is not cut down to f16.
TEST(GgufGroups, LabelsAreTheLastTagOfTheFileName) {
  for (const auto& c :
       {QuantLabelCase{"dir/Model-Q4_K_M-00001-of-00002.gguf", "Q4_K_M"}, QuantLabelCase{"Model-F16.gguf", "F16"},
        QuantLabelCase{"model.Q5_K_S.imatrix-q8_0.gguf", "q8_0"}, QuantLabelCase{"notes.gguf", "notes"},
        QuantLabelCase{"x/IQ2_XS.GGUF", "IQ2_XS"}, QuantLabelCase{"bf16-model.gguf", "bf16"}}) {
    EXPECT_EQ(gguf_quant_label(c.path), c.label) << c.path;
  }
}

TEST(GgufGroups, ShardsFormOneGroupTheCurrentRevisionWinsAndFortyAreCutToThirtyTwo) {
  testing::TempDir dir;
  testing::HubFixture hub(dir.path());
  // The older revision goes in first and the second add_repo makes revision A current. Model-Q8_0
  // is in both, 12 bytes old and 2 bytes new, so the weight shows which one was taken; extra-Q2_K
  // exists in the old revision alone and is still listed.
  hub.add_repo("org/old", testing::kRevisionB, {{"Model-Q8_0.gguf", "old-and-long"}, {"extra-Q2_K.gguf", "zz"}});
  const auto repo = hub.add_repo("org/old", testing::kRevisionA,
                                 {{"dir/Model-Q4_K_M-00001-of-00002.gguf", "aaa"},
                                  {"dir/Model-Q4_K_M-00002-of-00002.gguf", "bb"},
                                  {"Model-Q8_0.gguf", "q8"},
                                  {"mmproj-Model-F16.gguf", "vision"},
                                  {"Model-F16.gguf", "f16f16"}});
  const auto groups = list_gguf_quant_groups(repo);
  const std::string a(testing::kRevisionA);
  const std::string b(testing::kRevisionB);
  // Groups run from the smallest weight to the largest: 2, 2, 5, 6. The two shards add up to 3 + 2
  // = 5 under one key, in lower case and without the shard suffix, while a single file keeps its
  // path as the key. The mmproj file forms no group.
  EXPECT_EQ(groups, (std::vector<GgufQuantGroup>{
                        {"extra-Q2_K.gguf", "Q2_K", {"extra-Q2_K.gguf"}, 2, b},
                        {"Model-Q8_0.gguf", "Q8_0", {"Model-Q8_0.gguf"}, 2, a},
                        {"dir/model-q4_k_m.gguf",
                         "Q4_K_M",
                         {"dir/Model-Q4_K_M-00001-of-00002.gguf", "dir/Model-Q4_K_M-00002-of-00002.gguf"},
                         5,
                         a},
                        {"Model-F16.gguf", "F16", {"Model-F16.gguf"}, 6, a},
                    }));

  std::vector<testing::HubFile> many;
  // Sizes fall as the number rises, from 40 bytes for m00 to 1 byte for m39. Smallest first, the
  // 32 kept are m39 down to m08 with its 32 bytes, and the eight largest, m00 to m07, are cut.
  for (int i = 0; i < 40; ++i) many.push_back({fmt::format("m{:02}-Q4_0.gguf", i), std::string(40 - i, 'w')});
  const auto wide = hub.add_repo("org/wide", testing::kRevisionA, many);
  const auto cut = list_gguf_quant_groups(wide);
  ASSERT_EQ(cut.size(), 32u);
  EXPECT_EQ(cut.front().group_key, "m39-Q4_0.gguf");
  EXPECT_EQ(cut.back().group_key, "m08-Q4_0.gguf");
}

}  // namespace
}  // namespace tlvn::cache
