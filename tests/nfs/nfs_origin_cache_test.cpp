// The cache's and staging's work on an NFS origin against a real server
// (ganesha): the inventory's scan of the origin with its limit, listing cache
// and failures, the repository removal of cmd:delete_origin_model, the
// storage-root probe and the read-speed sample of cmd:probe_origin.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "cache/cache_inventory.hpp"
#include "cache/cache_names.hpp"
#include "cache/origin/nfs_publish.hpp"
#include "cache/origin/nfs_storage_probe.hpp"
#include "cache/private_model_metadata.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/storage_status.hpp"
#include "cache/unique_names.hpp"
#include "cache/origin/origin_listing.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/session/outbound_channel.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs_fixture.hpp"
#include "modules/staging/staging_commands.hpp"
#include "staging/cache_commands.hpp"
#include "staging/cache_deletions.hpp"
#include "support/log_capture.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// ScanLog::scans picks out log records by this text, so it has to match the message the inventory
// logs. The tests count scans through it to tell a build that went to the origin from one served
// by a stored listing.
constexpr std::string_view kScannedLine = "shared origin inventory scanned";

// Sizes of every non-directory entry (links by their own size) of the
// directories down to level `deepest` below `dir` (level 0).
std::uint64_t size_to_level(const fs::path& dir, unsigned deepest, unsigned depth = 0) {
  // The limit applies to directories: with `deepest` 16, the files lying directly in a level 16
  // directory still count, while a level 17 directory adds 0 without being opened.
  if (depth > deepest) return 0;
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    // lstat keeps a link from being followed, so a link to a directory fails S_ISDIR below and
    // counts by its own length, and a link loop cannot recurse. An entry that cannot be read is
    // left out of the sum.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    total += S_ISDIR(st.st_mode) ? size_to_level(entry.path(), deepest, depth + 1)
                                 : static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

// A sound private model's record over one file "model.bin" of `content`.
PrivateModelMetadata private_record(const std::string& handle, const std::string& content) {
  // The root hash is computed from the file list, so the list has to be filled first. The
  // inventory test also uses that hash as the snapshot's revision when it lays the model out on
  // the origin.
  PrivateModelMetadata meta;
  meta.handle = handle;
  meta.manifest.files.push_back({"model.bin", util::sha256_hex(content), content.size()});
  meta.manifest.total_size = content.size();
  meta.manifest.root_sha256 = compute_weights_root_sha256(meta.manifest.files);
  return meta;
}

// A complete repository with one small file, quick to lay out by the hundred.
void add_bare_repo(const fs::path& root, const std::string& dir_name) {
  // Takes the directory name as it stands on disk, such as "models--org--l000", not a repository
  // id. refs/main has to hold the same revision that names the snapshot directory, or the
  // repository would not be complete.
  const fs::path repo = root / "hub" / dir_name;
  fs::create_directories(repo / "snapshots" / testing::kRevisionA);
  testing::write_file(repo / "snapshots" / testing::kRevisionA / "config.json", "{}");
  testing::write_file(repo / "refs/main", testing::kRevisionA);
}

// Each test lays out repositories in an export folder, makes a node whose manifest names that
// folder as shared origin, and runs the real commands on the fixture's loop. The server outlives a
// single test and keeps listings it has read, so a new test needs a folder name of its own. The
// helpers go through run(), which never moves `clock_`: code that sleeps on that clock would hang
// until run() gives up after 120 real seconds.
class NfsOriginCacheTest : public testing::NfsServerTest {
 protected:
  // A skip or a failed assertion in the base SetUp returns from that function only, so the line
  // after it runs even when there is no server. It may therefore touch nothing but this object's
  // own state.
  void SetUp() override {
    NfsServerTest::SetUp();
    invalidate_status_caches(*state_);
  }

  // The nodes of one test are one worker process: they share its command state.
  CommandStatePtr state_ = std::make_shared<CommandState>();

  // A node whose primary cache is `local` and whose shared origin is the
  // export's folder `name` (seen with `uid`, 0 when unset).
  std::shared_ptr<link::ModuleContext> node(const fs::path& local, const std::string& name,
                                            std::optional<std::uint32_t> uid = std::nullopt) {
    // The manifest is named after `local`, so two nodes made with the same `local` share one
    // manifest file and the later call rewrites it for both. build() loads the roots from that
    // file each time, so an older context follows the origin named last.
    fs::create_directories(local / "hub");
    NfsOrigin origin = origin_at(name);
    Json shared{{"kind", "nfs"}, {"host", origin.host}, {"export", origin.export_path}, {"subpath", name}};
    // The uid serves as gid too, so the node does not gain access through another user's group.
    // Without a uid both keys stay out of the manifest.
    if (uid) {
      shared["uid"] = *uid;
      shared["gid"] = *uid;
    }
    Json disk{{"hostPath", local.string()}, {"readOnly", false}};
    Json manifest{{"image", "i"},          {"dataRoot", "/data"},
                  {"cacheDisks", {disk}},  {"sharedOrigin", shared},
                  {"sharedOriginInventory", true}};
    const fs::path path = local.parent_path() / (local.filename().string() + "-manifest.json");
    testing::write_text(path, manifest.dump());
    auto ctx = std::make_shared<link::ModuleContext>();
    auto [sender, receiver] = link::make_outbound_channel(io_.get_executor(), 64);
    // The receiving end is kept for the whole test, so the channel behind `ctx->outbound` does not
    // lose its receiver when this function returns. Nothing here reads from it.
    receivers_.push_back(receiver);
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io_.get_executor();
    ctx->clock = clock_;
    ctx->manifest_path = path;
    ctx->state = state_;
    return ctx;
  }
  CacheInventorySnapshot build(const std::shared_ptr<link::ModuleContext>& ctx) {
    // run() stores the result in an optional and so needs a coroutine with a value; the wrapper
    // returns a bool for that reason alone. Roots and context are parameters, not captures, so
    // that they live in the coroutine's frame. The snapshot is taken from the shared state only
    // after the build has ended.
    run([](CacheRoots roots, std::shared_ptr<link::ModuleContext> c) -> asio::awaitable<bool> {
      auto building = build_cache_inventory(std::move(roots), std::move(c));
      co_await std::move(building);
      co_return true;
    }(load_cache_roots(ctx->manifest_path), ctx));
    return build_cache_inventory_snapshot(*ctx->state);
  }
  // Gives "repository@disk", such as "org/plain@shared", in the snapshot's own order, so comparing
  // whole vectors checks the order of the entries as well as their presence.
  static std::vector<std::string> repos(const CacheInventorySnapshot& s) {
    std::vector<std::string> out;
    for (const auto& e : s.entries) out.push_back(e["hfRepo"].get<std::string>() + "@" + e["disk"].get<std::string>());
    return out;
  }
  // A repository added through the server: ganesha keeps listings it has read
  // and misses what changes behind it in its backing folder.
  void publish_through_server(const std::string& name, const std::string& repo_id) {
    // The repository is first built in a local folder and then uploaded over one NFS session. The
    // origin's "hub" must already exist, since only the repository's own directory is made here. A
    // failed ASSERT leaves this helper alone: the calling test carries on and fails later on the
    // missing repository.
    testing::HubFixture local(local_.path() / ("upload-" + name));
    const fs::path repo = local.add_repo(repo_id, testing::kRevisionA, {{"x", "y"}});
    auto opened = run(nfs::NfsOriginSession::open(origin_at(name), clock_));
    ASSERT_TRUE(opened) << opened.error();
    auto& session = **opened;
    auto hub = run(nfs::nfs_lookup_optional(session, session.root(), "hub"));
    // Two checks in one: the first operand is false on an NFS error, the second when the lookup
    // worked but found no "hub".
    ASSERT_TRUE(hub && *hub);
    auto dir = run(nfs::nfs_mkdir(session, **hub, repo.filename().string()));
    ASSERT_TRUE(dir) << dir.error().display();
    auto uploaded = run(nfs::seed_upload_tree(session, nfs::seed_source(repo), *dir, nullptr, 0));
    ASSERT_TRUE(uploaded) << uploaded.error().display();
    // Closing takes over the session, so `session` and everything looked up through it must not be
    // used after this. The bool is there for run(), as in build().
    run([](std::unique_ptr<nfs::NfsOriginSession> s) -> asio::awaitable<bool> {
      auto closing = nfs::NfsOriginSession::close(std::move(s));
      co_await std::move(closing);
      co_return true;
    }(std::move(*opened)));
  }
  link::ModuleResult delete_origin_model(const std::shared_ptr<link::ModuleContext>& ctx, const std::string& repo) {
    return run(modules::delete_origin_model_command(ctx, Json{{"repoId", repo}}));
  }

  testing::TempDir local_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::vector<link::OutboundReceiver> receivers_;
};

// The scan's debug line names each scan with its limit and NFS call count.
struct ScanLog {
  // As a member, the capture is constructed before the constructor's body and destroyed after the
  // destructor's, so it is there during both changes of the log filter. The destructor puts the
  // plain "info" level back for the tests that follow.
  testing::LogCapture capture{true};
  ScanLog() { log::init_logging_with("info,tolvane_worker::cache::inventory=debug", true); }
  ~ScanLog() { log::init_logging_with("info", true); }
  std::vector<nlohmann::json> scans() const { return capture.records(kScannedLine); }
};

// The origin holds sound repositories beside near misses, each spoilt in one respect, and a single
// build must list just the sound ones. A case added here changes the expected list, the entry
// positions used below and the repository count in the scan's log line.
TEST_F(NfsOriginCacheTest, TheInventoryListsTheOriginsRepositoriesAndPrivateOnesOnlyWhenTheOriginBearsThemOut) {
  const fs::path dir = case_dir("inventory");
  testing::HubFixture hub(dir);
  hub.add_repo("org/plain", testing::kRevisionA, {{"config.json", "{}"}, {"w.bin", std::string(5000, 'w')}});
  // Levels 16 and 17 below the repository: the first counts, the second not.
  fs::path deep = hub.repo_dir("org/plain");
  // Each file's size tells its level: level 1 holds 101 bytes, level 16 holds 116 and level 17
  // holds 117. A size that is off by one of these numbers shows which level was wrongly counted or
  // missed.
  for (int level = 1; level <= 17; ++level) {
    deep /= fmt::format("d{}", level);
    testing::write_file(deep / "f", std::string(static_cast<std::size_t>(100 + level), 'x'));
  }
  hub.add_snapshot("org/no-refs", testing::kRevisionA, {{"x", "y"}});
  hub.add_repo("org/no-snapshots", testing::kRevisionA, {{"x", "y"}});
  // Only the revision's directory goes. "snapshots" itself stays, now empty, and refs/main is left
  // pointing at a snapshot that does not exist.
  fs::remove_all(hub.repo_dir("org/no-snapshots") / "snapshots" / testing::kRevisionA);
  // The node's own names beside repositories are never repositories.
  hub.mark_owned("org/plain");
  hub.add_sibling_dir("org/plain", std::string(".staging-tmp-") + std::string(testing::kRevisionB), {{"x", "y"}});
  // Gives the staging directory a refs/main too, so that a missing ref, the flaw of org/no-refs,
  // is not what keeps it out of the list.
  testing::write_file(hub.repo_dir("org/plain").string() + ".staging-tmp-" + std::string(testing::kRevisionB) +
                          "/refs/main",
                      testing::kRevisionB);
  fs::create_directories(hub.hub() / (std::string(kRemovingPrefix) + "0011223344556677") / "snapshots");

  struct PrivateCase {
    std::string handle;
    std::size_t record_bytes;  // 0: the record as written, else padded with spaces to this size
    bool with_record;
    std::string on_origin;  // the content of model.bin on the origin
    bool listed;
  };
  const std::string weights = "private weights";
  // The record always describes the full 15 bytes of `weights`. "tlvn/shorter-on-origin" has only
  // 7 of them on the origin, so its record is not borne out. The last two rows stand on either
  // side of the record's size limit: 67108864 bytes is accepted, one byte more is not.
  const std::vector<PrivateCase> cases = {
      {"tlvn/sound", 0, true, weights, true},
      {"tlvn/unrecorded", 0, false, weights, false},
      {"tlvn/shorter-on-origin", 0, true, "private", false},
      {"tlvn/record-of-64mib", 67108864, true, weights, true},
      {"tlvn/record-past-64mib", 67108865, true, weights, false},
  };
  std::map<std::string, Json> expected_metadata;
  for (const auto& c : cases) {
    const PrivateModelMetadata meta = private_record(c.handle, weights);
    const fs::path repo = hub.add_repo(c.handle, meta.manifest.root_sha256, {{"model.bin", c.on_origin}});
    std::string text = Json(meta).dump();
    // Spaces after a JSON document leave it valid, so a padded record differs from the sound one
    // in length alone. A size of 0 skips the padding; resizing to it would empty the record.
    if (c.record_bytes != 0) text.resize(c.record_bytes, ' ');
    if (c.with_record) testing::write_file(repo / std::string(kPrivateMetadataFile), text);
    if (c.listed) expected_metadata[c.handle] = serialize_private_model_metadata(meta);
  }
  const fs::path local = local_.path() / "local";
  testing::HubFixture local_hub(local);
  local_hub.add_repo("org/local", testing::kRevisionA, {{"config.json", "{}"}});

  ScanLog log;
  const auto ctx = node(local, "inventory");
  const auto s = build(ctx);
  // An ASSERT, because the checks below take entries by position: 1 is org/plain, 2 and 3 are the
  // private models.
  ASSERT_EQ(repos(s), (std::vector<std::string>{"org/local@primary", "org/plain@shared", "tlvn/record-of-64mib@shared",
                                                "tlvn/sound@shared"}))
      << log.capture.all();
  const Json& plain = s.entries[1];
  const std::uint64_t size = size_to_level(hub.repo_dir("org/plain"), 16);
  EXPECT_EQ(plain["sizeBytes"], size);
  // Checks the test's own layout: exactly one file of 117 bytes lies past the limit, so the size
  // expected above really differs from that of a scan without one.
  EXPECT_EQ(size_to_level(hub.repo_dir("org/plain"), 17) - size, 117u) << "only level 17's file is left out";
  EXPECT_EQ(plain["revision"], testing::kRevisionA);
  EXPECT_FALSE(plain.contains("privateMetadata"));
  EXPECT_FALSE(plain.contains("quants"));
  for (std::size_t i : {2u, 3u}) {
    const std::string handle = s.entries[i]["hfRepo"];
    EXPECT_EQ(s.entries[i]["privateMetadata"], expected_metadata[handle]) << handle;
  }
  const auto scans = log.scans();
  ASSERT_EQ(scans.size(), 1u) << log.capture.all();
  EXPECT_EQ(scans[0]["fields"]["origin"], nfs::nfs_origin_label(origin_at("inventory")));
  // Counts org/plain and the two accepted private models; the repositories that were turned down
  // are not in it.
  EXPECT_EQ(scans[0]["fields"]["repositories"], 3);
  EXPECT_GT(scans[0]["fields"]["nfs_calls"].get<int>(), 20);
}

// One stored listing is followed through a series of builds on a manual clock. The number of scan
// log lines shows whether a build reused the listing or read the origin, and the logged limit
// shows how much room the local entries left.
TEST_F(NfsOriginCacheTest, TheScanLimitIsTheRoomLeftPlusOneAndItsListingServesSixtySecondsForOneOrigin) {
  const fs::path dir = case_dir("limit");
  case_dir("limit-other");
  testing::HubFixture hub(dir);
  for (const char* name : {"org/b", "org/c", "org/d"}) hub.add_repo(name, testing::kRevisionA, {{"x", "y"}});
  testing::HubFixture other(server().export_dir() / "limit-other");
  for (const char* name : {"org/elsewhere", "org/further"}) other.add_repo(name, testing::kRevisionA, {{"x", "y"}});
  const fs::path local = local_.path() / "local";
  for (int i = 0; i < 511; ++i) add_bare_repo(local, fmt::format("models--org--l{:03}", i));

  ScanLog log;
  const auto ctx = node(local, "limit");
  struct Step {
    std::chrono::seconds advance;
    const char* origin;
    std::size_t scans_after;
    const char* shared_entry;
  };
  // 511 local entries leave room for 1 shared one: the scan asks for 2, and the
  // second row marks the list truncated. A repository added later shows only
  // once the listing is older than 60 s; another origin never uses it.
  const std::vector<Step> steps = {
      {0s, "limit", 1, "org/b@shared"},   {30s, "limit", 1, "org/b@shared"},
      {31s, "limit", 2, "org/a@shared"},  {0s, "limit-other", 3, "org/elsewhere@shared"},
      {0s, "limit", 4, "org/a@shared"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(::testing::Message() << step.origin << " after " << step.advance.count() << " s");
    clock_->advance(step.advance);
    // org/a sorts before org/b, so a fresh scan puts it in the single shared place, and the
    // entry's name alone tells a new listing from the old one. It is added only after the clock
    // has moved, just before the build that has to find it.
    if (step.advance == 31s) publish_through_server("limit", "org/a");
    const auto s = build(node(local, step.origin));
    ASSERT_EQ(s.entries.size(), 512u);
    EXPECT_TRUE(s.truncated);
    // Local entries come before shared ones whatever their names: org/b stands last, after
    // org/l510.
    EXPECT_EQ(repos(s).back(), step.shared_entry);
    const auto scans = log.scans();
    ASSERT_EQ(scans.size(), step.scans_after);
    EXPECT_EQ(scans.back()["fields"]["limit"], 2);
  }

  // Exactly 512 local entries: the scan still runs, with limit 1, and one
  // shared repository marks the list truncated.
  add_bare_repo(local, "models--org--l511");
  // The clock has not moved since the last build, so what was stored is dropped by hand before the
  // next one.
  invalidate_status_caches(*state_);
  // `ctx` reads the manifest that every step above has rewritten. It still means the folder
  // "limit" only because the last step named it; a step for another origin at the end of the table
  // would change what is scanned here.
  auto s = build(ctx);
  EXPECT_EQ(s.entries.size(), 512u);
  EXPECT_TRUE(s.truncated);
  ASSERT_EQ(log.scans().size(), 5u);
  EXPECT_EQ(log.scans().back()["fields"]["limit"], 1);
  // The origin holds four repositories by now, but the scan stops at its limit of 1. That one
  // finds no room among the 512 entries and serves only to set `truncated`.
  EXPECT_EQ(log.scans().back()["fields"]["repositories"], 1);

  // More than 512: the origin is not even opened.
  add_bare_repo(local, "models--org--l512");
  invalidate_status_caches(*state_);
  s = build(ctx);
  EXPECT_EQ(s.entries.size(), 512u);
  EXPECT_TRUE(s.truncated);
  EXPECT_EQ(log.scans().size(), 5u);
  // Skipping the origin for lack of room is no failure, so it must not log the warning of an
  // unreachable origin.
  EXPECT_EQ(log.capture.count("shared origin inventory unavailable"), 0u) << log.capture.all();
}

// The first build stores a listing of a good origin, the second fails partway through another. A
// successful scan of the second would have replaced the stored listing, so finding the first one
// still there shows that a failed scan stores nothing.
TEST_F(NfsOriginCacheTest, AnNfsErrorMidScanIsLoggedKeepsTheLocalEntriesAndLeavesTheListingCacheAsItWas) {
  testing::HubFixture fine(case_dir("scan-fine"));
  fine.add_repo("org/fine", testing::kRevisionA, {{"x", "y"}});
  // Behind a readable repository, one whose snapshots the origin's uid may not list.
  testing::HubFixture failing(case_dir("mid-scan"));
  failing.add_repo("org/fine", testing::kRevisionA, {{"x", "y"}});
  failing.add_repo("org/locked", testing::kRevisionA, {{"x", "y"}});
  // Mode 0700 leaves the directory to its owner, so the node that comes as uid 1000 is refused
  // when it lists the snapshots. Seen as root, the same origin would scan without an error.
  fs::permissions(failing.repo_dir("org/locked") / "snapshots", fs::perms::owner_all);
  const fs::path local = local_.path() / "local";
  testing::HubFixture local_hub(local);
  local_hub.add_repo("org/local", testing::kRevisionA, {{"x", "y"}});
  const std::string fine_label = nfs::nfs_origin_label(origin_at("scan-fine"));
  const std::string label = nfs::nfs_origin_label(origin_at("mid-scan"));

  ScanLog log;
  // Taken before the builds, but still the time of storing, since the manual clock does not move
  // in this test. The lookup below thus falls within the listing's lifetime.
  const auto stored_at = clock_->steady_now();
  ASSERT_EQ(repos(build(node(local, "scan-fine", 1000))),
            (std::vector<std::string>{"org/local@primary", "org/fine@shared"}))
      << log.capture.all();
  const auto s = build(node(local, "mid-scan", 1000));
  // org/fine on the failing origin could be read, yet it is missing too: what a scan found before
  // its error is thrown away, not shown as a partial list.
  EXPECT_EQ(repos(s), (std::vector<std::string>{"org/local@primary"}));
  const auto unavailable = log.capture.records("shared origin inventory unavailable");
  ASSERT_EQ(unavailable.size(), 1u) << log.capture.all();
  EXPECT_EQ(unavailable[0]["level"], "WARN");
  EXPECT_EQ(unavailable[0]["fields"]["origin"], label);
  EXPECT_EQ(unavailable[0]["fields"]["error"], "nfs origin readdir: NFS3ERR_ACCES");
  // The limit has to be the one the scan used: 512 entries less 1 local one, plus 1 to notice
  // truncation, which makes 512.
  const auto kept = state_->part<SharedListingCache>().lookup(fine_label, 513 - 1, stored_at);
  ASSERT_TRUE(kept) << "the failed scan left the stored listing alone";
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].hf_repo, "org/fine");
}

TEST_F(NfsOriginCacheTest, DeletingARepositoryRemovesItsTreeAndMarkersAndAnAbsentOneStillLosesALeftoverMarker) {
  const fs::path dir = case_dir("delete");
  testing::HubFixture hub(dir);
  const fs::path outside = local_.path() / "outside";
  testing::write_file(outside / "target", "kept");
  hub.add_repo("org/gone", testing::kRevisionA, {{"config.json", "{}"}, {"q4/nested/m.gguf", "weights"}});
  const fs::path repo = hub.repo_dir("org/gone");
  fs::create_symlink(outside / "target", repo / "absolute-link");
  fs::create_symlink("../../../../outside", repo / "relative-link");
  // The byte 0xff never occurs in valid UTF-8, so the removal has to pass names on as raw bytes;
  // decoding them would leave this file, and with it the directory, behind.
  testing::write_file(repo / "blobs" / "name-\xff-not-utf8", "odd");
  hub.mark_owned("org/gone");
  testing::write_file(repo.string() + std::string(kVerificationMarkerSuffix), "{}");
  testing::write_file(repo.string() + std::string(kVerificationMarkerTempSuffix), "{");
  hub.add_repo("org/stays", testing::kRevisionA, {{"x", "y"}});
  hub.mark_owned("org/stays");
  hub.mark_owned("org/only-marker");
  const auto ctx = node(local_.path() / "local", "delete");
  const std::string label = nfs::nfs_origin_label(origin_at("delete"));

  struct Case {
    const char* repo;
    bool deleted;
  };
  // `deleted` tells whether a repository was there, not whether anything was removed:
  // org/only-marker loses its marker and still answers false. Deleting a repository that never
  // existed succeeds as well.
  for (const Case& c : {Case{"org/gone", true}, Case{"org/only-marker", false}, Case{"org/never", false}}) {
    SCOPED_TRACE(c.repo);
    const auto reply = delete_origin_model(ctx, c.repo);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, (Json{{"deleted", c.deleted}, {"origin", label}}));
  }
  EXPECT_EQ(testing::names_in(hub.hub()), (std::vector<std::string>{"models--org--stays", "models--org--stays.tlvn.lock"}));
  EXPECT_EQ(testing::read_text(outside / "target"), "kept") << "links are removed, never followed";
}

// Directory modes let the rename succeed and the emptying fail, which stops the removal between
// its two halves without having to interrupt it. The test then looks at the remains through the
// readers and through a second deletion.
TEST_F(NfsOriginCacheTest, ADeletionCutShortAfterItsRenameLeavesNoRepositoryThatAnyNodeListsAsPresent) {
  const fs::path dir = case_dir("cut-short");
  fs::permissions(dir, fs::perms::all);
  testing::HubFixture hub(dir);
  hub.add_repo("org/half", testing::kRevisionA, {{"config.json", "{}"}, {"w.bin", "weights"}});
  // The rename needs write access to the hub, not to the repository. The mode can be set only once
  // add_repo has made the directory.
  fs::permissions(hub.hub(), fs::perms::all);
  hub.mark_owned("org/half");
  // The uid may rename the repository in the hub but not empty its blobs.
  const fs::path repo = hub.repo_dir("org/half");
  // Mode 0555 lets uid 1000 list and enter the blobs but not unlink them, so the error comes from
  // a remove and not from reading the directory.
  fs::permissions(repo / "blobs", fs::perms(0555));
  const auto ctx = node(local_.path() / "local", "cut-short", 1000);

  const auto failed = delete_origin_model(ctx, "org/half");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().display().starts_with("nfs origin remove ")) << failed.error().display();
  EXPECT_TRUE(failed.error().display().ends_with(": NFS3ERR_ACCES")) << failed.error().display();
  EXPECT_EQ(failed.error().failure_class(), 9);

  // Every reader sees the repository gone; only the reserved name and the
  // ownership marker (which goes last) are left.
  const auto names = testing::names_in(hub.hub());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(names[0].starts_with(kRemovingPrefix)) << names[0];
  EXPECT_EQ(names[1], "models--org--half.tlvn.lock");
  const auto view = run(read_origin_repo(origin_at("cut-short"), "org/half", clock_));
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(*view);
  EXPECT_EQ(repos(build(ctx)), std::vector<std::string>{});

  // Another deletion finds nothing to unpublish and finishes the markers.
  const auto again = delete_origin_model(ctx, "org/half");
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)["deleted"], false);
  // The marker is gone and one name is left in the hub, so this second deletion did not clear the
  // renamed tree.
  EXPECT_EQ(testing::names_in(hub.hub()).size(), 1u);
}

// A node killed during a removal leaves the reserved name for ever unless
// the next removal or seed sweeps it. The leftover's times say two hours
// ago, which alone makes nothing stale (the server's clock need not agree
// with the node's): it stays at the node's first look, and goes at a look
// two hours on (the clock's seam) that finds it unchanged.
TEST_F(NfsOriginCacheTest, ALeftoverRemovalGoesAtTheNextRemovalOrSeedOnceSeenUnchangedForAnHour) {
  struct Case {
    const char* name;
    bool seed;
    std::chrono::hours later;  // 0: one look only
    bool gone;
  };
  const Case cases[] = {{"removal-now", false, 0h, false},
                        {"removal-later", false, 2h, true},
                        {"seed-now", true, 0h, false},
                        {"seed-later", true, 2h, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_dir(c.name);
    testing::HubFixture hub(dir);
    hub.add_repo("org/other", testing::kRevisionA, {{"x", "y"}});
    const fs::path leftover = hub.hub() / (std::string(kRemovingPrefix) + "0123456789abcdef");
    testing::write_file(leftover / "snapshots" / "nested" / "w.bin", "weights");
    testing::write_file(leftover / "refs" / "main", std::string(testing::kRevisionA));
    const auto two_hours_ago = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch() - 2h)
                                   .count();
    const struct timespec times[2] = {{two_hours_ago, 0}, {two_hours_ago, 0}};
    // Done after the files are written, because creating entries inside the directory would set
    // its modification time back to the present.
    ASSERT_EQ(::utimensat(AT_FDCWD, leftover.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // This clock starts at the real present, so that the two-hour-old times on the leftover look
    // old by the node's clock too.
    auto clock = std::make_shared<testing::ManualClock>(now_ms);
    // One object serves both looks of a seed. With a new one for each publish, the second look
    // would count as a first, and the leftover would stay.
    const auto sightings = std::make_shared<OriginSightings>();
    testing::HubFixture local(local_.path() / (std::string("seed-") + c.name));
    const fs::path repo = c.seed ? local.add_repo("org/seeded", testing::kRevisionA, {{"config.json", "{}"}}) : fs::path();
    auto ctx = node(local_.path() / (std::string("local-") + c.name), c.name);
    // Has to follow node(), which sets the fixture's clock; advancing the case's own clock would
    // otherwise not reach the removal.
    ctx->clock = clock;
    // A case with `later` 0 gets one look and must keep the leftover. With 2h there are two looks:
    // the first notes it, the clock moves on, and the second finds it unchanged for longer than
    // the hour and removes it.
    for (int look = 0; look < (c.later > 0h ? 2 : 1); ++look) {
      if (look > 0) clock->advance(c.later);
      if (c.seed) {
        NfsPublishRequest request{.origin = origin_at(c.name),
                                  .repo_dir_name = repo.filename().string(),
                                  .local_repo = repo,
                                  .ownership_record = "{}",
                                  .pacer = nullptr,
                                  .clock = clock,
                                  .sightings = sightings};
        const auto published = run(publish_to_nfs_origin(std::move(request)));
        ASSERT_TRUE(published) << published.error().display();
      } else {
        // There is no org/absent on the origin, so sweeping the leftover is the only change this
        // removal can make in the hub.
        const auto reply = delete_origin_model(ctx, "org/absent");
        ASSERT_TRUE(reply) << reply.error().display();
      }
    }
    EXPECT_EQ(fs::exists(leftover), !c.gone);
    EXPECT_TRUE(fs::exists(hub.repo_dir("org/other")));
  }
}

// A removal from the origin waits for every holder of the repository's
// targets: a local staging (primary) or a staging into the origin (shared).
TEST_F(NfsOriginCacheTest, ARemovalWaitsForTheStagingsThatHoldTheRepository) {
  for (const auto kind : {ModelTargetKind::Primary, ModelTargetKind::Shared}) {
    const std::string name = std::string("held-") + std::string(model_target_kind_text(kind));
    SCOPED_TRACE(name);
    const fs::path dir = case_dir(name);
    testing::HubFixture hub(dir);
    hub.add_repo("org/held", testing::kRevisionA, {{"x", "y"}});
    const auto ctx = node(local_.path() / ("local-" + name), name);
    // The registry belongs to the node's state and is asked for the same repository and kind as
    // the command will ask for, so test and command meet on one lock.
    const ModelTargetLock lock = ctx->state->part<ModelTargetLockRegistry>().lock({"org/held", kind});
    auto hold = try_acquire_model_target_lock(lock);
    ASSERT_TRUE(hold);
    // run() would block until the removal ends, which it cannot do while `hold` is kept. The
    // coroutine is therefore only queued here, and the loop below drives it on this thread.
    auto removal = asio::co_spawn(io_, modules::delete_origin_model_command(ctx, Json{{"repoId", "org/held"}}), asio::use_future);
    // Until the removal queues for the target, or ends without waiting for it.
    io_.restart();
    // Runs one handler at a time, so the test can look at the lock between handlers without a
    // race. The other two conditions end the loop if the removal finishes or the loop runs out of
    // work, so that a removal that does not wait fails the next check instead of hanging the test.
    while (model_target_lock_waiters(lock) == 0 && removal.wait_for(0s) == std::future_status::timeout &&
           !io_.stopped())
      io_.run_one();
    ASSERT_EQ(removal.wait_for(0s), std::future_status::timeout) << "the removal did not wait";
    EXPECT_EQ(model_target_lock_waiters(lock), 1u);
    EXPECT_TRUE(fs::exists(hub.repo_dir("org/held")));
    hold.reset();
    // The loop may have stopped for lack of work while the removal stood waiting, and a stopped
    // io_context runs nothing until it is restarted. This run() has no time limit, unlike the
    // fixture's.
    io_.restart();
    io_.run();
    const auto reply = removal.get();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ((*reply)["deleted"], true);
    EXPECT_FALSE(fs::exists(hub.repo_dir("org/held")));
  }
}

TEST_F(NfsOriginCacheTest, TheStorageRootOfAnExportShowsWhatItsUidMayDoAndLeavesNoProbeFile) {
  const fs::path dir = case_dir("storage");
  testing::write_file(dir / "present", "x");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint16_t> nfs_port;
    DirAccess access;
    bool totals;
  };
  // The uid 1000 row relies on case_dir giving others no write access, which depends on the umask
  // of the test process. An origin that cannot be reached still yields a storage root, with every
  // access flag false and no totals.
  const std::vector<Case> cases = {
      {"root", std::nullopt, std::nullopt, {true, true, true}, true},
      {"uid 1000 on a 0755 folder", 1000, std::nullopt, {true, true, false}, true},
      {"nothing listening", std::nullopt, 9, {false, false, false}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ctx = node(local_.path() / "local", "storage", c.uid);
    CacheRoots roots = load_cache_roots(ctx->manifest_path);
    // The ports are changed in the loaded roots, not in the manifest. Both are set, so neither the
    // mount nor the NFS service of the running server can answer in this case.
    if (c.nfs_port) {
      auto& origin = std::get<NfsOrigin>(*roots.shared_origin);
      origin.nfs_port = c.nfs_port;
      origin.mount_port = c.nfs_port;
    }
    const auto root = run(probe_shared_storage_root(roots, ctx));
    ASSERT_TRUE(root);
    const Json j = storage_root_json(*root);
    EXPECT_EQ(j["path"], nfs::nfs_origin_label(origin_at("storage")));
    EXPECT_EQ(j["label"], "models-shared");
    EXPECT_EQ(j["shared"], true);
    // Holds in every case, also for root, who may write: this field does not follow the access
    // that was probed.
    EXPECT_EQ(j["read_only"], true);
    EXPECT_EQ(root->access, c.access);
    EXPECT_EQ(j["total_gb"].is_number(), c.totals);
    EXPECT_EQ(j["free_gb"].is_number(), c.totals);
    EXPECT_TRUE(j["available_gb"].is_null());
    EXPECT_TRUE(j["used_by_models_gb"].is_null());
    // The probe tests writing with a file of its own, so the folder must look as before, both
    // where the write succeeded and where it was refused.
    EXPECT_EQ(testing::names_in(dir), std::vector<std::string>{"present"});
  }
}

TEST_F(NfsOriginCacheTest, TwoWriteProbesAtOnceBothFindTheExportWritable) {
  const fs::path dir = case_dir("two-probes");
  const NfsOrigin origin = origin_at("two-probes");
  EXPECT_TRUE(write_probe_name().starts_with(".tlvn-write-probe-"));
  // Each call must give a new name. With a shared one, either probe could trip over the other's
  // file or remove it, and report a writable export as read-only.
  EXPECT_NE(write_probe_name(), write_probe_name());
  using namespace asio::experimental::awaitable_operators;
  for (int round = 0; round < 5; ++round) {
    auto both = run([](NfsOrigin o, ClockPtr clock) -> asio::awaitable<std::pair<bool, bool>> {
      auto first = probe_nfs_storage(o, clock);
      auto second = probe_nfs_storage(o, clock);
      // Making the two awaitables starts neither; the && operator runs them side by side on the
      // loop and resumes when both are done. Awaiting them one after the other would never let
      // them overlap. How they interleave varies, hence the five rounds.
      auto together = std::move(first) && std::move(second);
      auto [a, b] = co_await std::move(together);
      co_return std::pair{a.access.writable, b.access.writable};
    }(origin, clock_));
    EXPECT_TRUE(both.first && both.second) << "round " << round;
  }
  EXPECT_TRUE(testing::names_in(dir).empty());
}

TEST_F(NfsOriginCacheTest, TheProbeOfAnOriginTimesAReadOfItsLargestBlobAndHasNoRateOverEmptyBlobs) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> blobs;  // repository id, blob size
    bool rate;
  };
  // The largest blob, 9 MiB, belongs to org/b, while the request names org/a: the repository asked
  // about and the blob to be timed are separate matters. With nothing but empty blobs there are no
  // bytes to time, so the rate is no number, yet the probe still reports `ok`.
  const std::vector<Case> cases = {
      {"probe-blobs", {{"org/a", 3u << 20}, {"org/b", 9u << 20}, {"org/c", 0}}, true},
      {"probe-empty", {{"org/a", 0}, {"org/b", 0}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = case_dir(c.name);
    testing::HubFixture hub(dir);
    for (const auto& [repo, size] : c.blobs) hub.add_repo(repo, testing::kRevisionA, {{"w.bin", std::string(size, 'b')}});
    const auto ctx = node(local_.path() / "local", c.name);
    const auto reply = run(modules::probe_origin_command(ctx, Json{{"measure", true}, {"hfRepo", "org/a"}}));
    EXPECT_EQ(reply["configured"], true);
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["origin"], nfs::nfs_origin_label(origin_at(c.name)));
    EXPECT_EQ(reply["readMbps"].is_number(), c.rate) << reply.dump();
    if (c.rate) {
      EXPECT_GT(reply["readMbps"].get<double>(), 0.0);
    }
    EXPECT_EQ(reply["repo"], (Json{{"present", true}, {"revision", testing::kRevisionA}}));
  }
}

}  // namespace
}  // namespace tlvn::cache
