// Seeding the shared origin as the staging module runs it: every refusal of
// the command in one table (a real NFS server for the NFS origin, a folder for
// a mounted one), a seed into a mounted origin, the seed's pace and the
// failure an origin transfer error becomes.
#include "staging/origin_seed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/use_future.hpp>
#include <functional>

#include "../cache/cache_link_support.hpp"
#include "cache/directory_size.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/origin/shared_origin.hpp"
#include "cache/repo_state.hpp"
#include "cache/weights_manifest.hpp"
#include "core/model_target_lock.hpp"
#include "core/disk_reservation.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/session/outbound_channel.hpp"
#include "modules/staging/staging_commands.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_session.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/origin_transfer_error.hpp"
#include "nfs_fixture.hpp"
#include "util/digest.hpp"

namespace tlvn::staging {
namespace {

namespace fs = std::filesystem;
using link::Json;
using link::ModuleError;
using nfs::OriginTransferError;
using testing::kRevisionA;
using testing::kRevisionB;

// Rewrites the marker of the staging folder `staging` of the export's hub
// through the server, as its writer does.
boost::asio::awaitable<bool> rewrite_marker_over_nfs(NfsOrigin origin, std::string staging, std::string marker) {
  auto opening = nfs::NfsOriginSession::open(std::move(origin), real_clock());
  auto session = co_await std::move(opening);
  if (!session) co_return false;
  bool written = false;
  auto finding_hub = nfs::nfs_lookup_optional(**session, (*session)->root(), "hub");
  auto hub = co_await std::move(finding_hub);
  if (hub && *hub) {
    auto finding = nfs::nfs_lookup_optional(**session, **hub, std::move(staging));
    auto dir = co_await std::move(finding);
    if (dir && *dir) {
      auto writing = nfs::nfs_write_file_chunks(**session, **dir, ".tlvn-staging-revision", std::move(marker));
      written = (co_await std::move(writing)).has_value();
    }
  }
  auto closing = nfs::NfsOriginSession::close(std::move(*session));
  co_await std::move(closing);
  co_return written;
}

class OriginSeedTest : public testing::NfsServerTest {
 protected:
  void SetUp() override {
    NfsServerTest::SetUp();
    if (IsSkipped()) return;
    primary_ = dir_.path() / "primary";
    local_ = testing::HubFixture(primary_).add_repo(
        "o/m", kRevisionA, {{"config.json", "{}"}, {"w/model.gguf", std::string(20'000, 'w')}});
  }
  // The node's manifest: its primary cache and `shared` as "sharedOrigin" (none: left out).
  void set_origin(const std::optional<Json>& shared, std::uint32_t aggregate_mibps = 0) {
    std::string extra = R"(,"peerServe":{"aggregateMiBps":)" + std::to_string(aggregate_mibps) + "}";
    if (shared) extra += R"(,"sharedOrigin":)" + shared->dump();
    manifest_ = testing::write_cache_manifest(dir_.path(), primary_, extra);
  }
  static Json nfs_json(const NfsOrigin& origin) {
    Json j{{"kind", "nfs"}, {"host", origin.host}, {"export", origin.export_path}};
    if (origin.subpath) j["subpath"] = *origin.subpath;
    if (origin.uid) j["uid"] = *origin.uid;
    if (origin.gid) j["gid"] = *origin.gid;
    return j;
  }
  // With `clock`, the seed's waits on it pass at once, each adding `step`
  // to `advanced`.
  link::ModuleResult seed(const Json& payload, std::shared_ptr<testing::ManualClock> clock = nullptr,
                          std::chrono::milliseconds* advanced = nullptr) {
    auto [sender, receiver] = link::make_outbound_channel(io_.get_executor(), 256);
    auto ctx = std::make_shared<link::ModuleContext>();
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io_.get_executor();
    ctx->manifest_path = manifest_;
    ctx->state = state_;
    if (clock) ctx->clock = clock;
    auto request = util::read_json_value<SeedModelPayload>(payload);
    if (!request) throw std::runtime_error(request.error().message);
    return run_advancing(modules::seed_model_to_origin_command(ctx, std::move(*request)), clock.get(), std::chrono::milliseconds(100),
                         advanced);
  }

  testing::TempDir dir_;
  fs::path primary_;
  fs::path local_;
  fs::path manifest_;
  // The seeds of one test run in one worker process: they share its command state.
  CommandStatePtr state_ = std::make_shared<CommandState>();
};

TEST_F(OriginSeedTest, EveryRefusalOfTheCommandInItsOrder) {
  const fs::path small = server().small_export_dir();
  // A model larger than the small export, in a cache of its own.
  const fs::path big_primary = dir_.path() / "big";
  const fs::path big = testing::HubFixture(big_primary)
                           .add_repo("o/big", kRevisionA,
                                     {{"w.bin", std::string(testing::NfsServer::kSmallExportBytes + (1u << 20), 'b')}});
  struct statvfs fs_stat {};
  ASSERT_EQ(::statvfs(small.c_str(), &fs_stat), 0);
  const std::uint64_t small_free = static_cast<std::uint64_t>(fs_stat.f_bavail) * fs_stat.f_frsize;

  const fs::path readonly = case_dir("seed-readonly");
  ASSERT_EQ(::chown(readonly.c_str(), 0, 0), 0);
  ::chmod(readonly.c_str(), 0755);
  NfsOrigin not_writable = origin_at("seed-readonly");
  not_writable.uid = 1000;
  not_writable.gid = 1000;
  const fs::path writable = case_dir("seed-open");
  const std::string open_label = cache::shared_origin_display_label(origin_at("seed-open"));

  // A sound manifest whose one digest the local file does not match.
  const auto manifest_for = [](std::string sha) {
    const std::vector<cache::ManifestFile> files{{"config.json", sha, 2}};
    return Json{{"version", 1},
                {"files", Json::array({Json{{"path", "config.json"}, {"sha256", sha}, {"size", 2}}})},
                {"total_size", 2},
                {"root_sha256", cache::compute_weights_root_sha256(files)}};
  };

  struct Case {
    std::string name;
    Json payload;
    std::optional<Json> origin;  // none: no shared origin
    std::string error;           // the display
    std::optional<std::uint8_t> failure_class;
    fs::path primary;  // empty: the common one
  };
  const std::string no_origin_tail =
      " has nowhere to be published. Configure a shared model cache (Settings \u2192 Cache folders) first.";
  const Case cases[] = {
      {"blank id", {{"hfRepo", "  \t "}}, nfs_json(origin_at("seed-open")), "bad payload: hfRepo is required"},
      {"marker id",
       {{"hfRepo", " o/m.tlvn.lock "}},
       nfs_json(origin_at("seed-open")),
       "bad payload: `hfRepo` ends with \".tlvn.lock\", a name the node keeps for the marker files of its cache"},
      {"staging id",
       {{"hfRepo", "o/m.staging-tmp-x"}},
       nfs_json(origin_at("seed-open")),
       "bad payload: `hfRepo` contains \".staging-tmp\", a name the node keeps for the staging directories of its "
       "cache"},
      {"padded id, no origin",
       {{"hfRepo", "  o/m  "}},
       std::nullopt,
       "This node has no shared cache origin distinct from its own cache, so \"o/m\"" + no_origin_tail},
      {"mounted origin not writable",
       {{"hfRepo", "o/m"}},
       Json{{"kind", "path"}, {"hostPath", (dir_.path() / "no-such-origin").string()}},
       "The shared cache origin \"" + (dir_.path() / "no-such-origin").string() + "\" is not writable by this node."},
      {"nfs root the uid may not write",
       {{"hfRepo", "o/m"}},
       nfs_json(not_writable),
       "The shared cache origin \"" + cache::shared_origin_display_label(not_writable) +
           "\" is not writable by this node."},
      {"not held",
       {{"hfRepo", "o/other"}},
       nfs_json(origin_at("seed-open")),
       "This node does not hold a complete copy of \"o/other\"."},
      {"other revision",
       {{"hfRepo", "o/m"}, {"revision", kRevisionB}},
       nfs_json(origin_at("seed-open")),
       "Refusing to publish \"o/m\": this node holds revision " + std::string(kRevisionA) + " but " +
           std::string(kRevisionB) + " was requested."},
      {"failed manifest",
       {{"hfRepo", "o/m"}, {"manifest", manifest_for(std::string(64, 'a'))}},
       nfs_json(origin_at("seed-open")),
       "Refusing to publish \"o/m\": the local copy failed manifest verification (",
       8},
      {"export too small",
       {{"hfRepo", "o/big"}},
       nfs_json(server().small_origin()),
       "The shared origin \"" + cache::shared_origin_display_label(server().small_origin()) + "\" has " +
           std::to_string(small_free) + " bytes free but \"o/big\" needs " +
           std::to_string(cache::directory_size_bytes(big)) + ".",
       std::nullopt,
       big_primary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path common = primary_;
    if (!c.primary.empty()) primary_ = c.primary;
    set_origin(c.origin);
    primary_ = common;
    const auto r = seed(c.payload);
    ASSERT_FALSE(r) << r->dump();
    if (c.name == "failed manifest") {
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
      EXPECT_TRUE(r.error().display().ends_with(").")) << r.error().display();
    } else {
      EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(r.error().failure_class(), c.failure_class);
    // Nothing is left on any origin: no probe file, no hub.
    EXPECT_EQ(testing::names_in(writable), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(readonly), std::vector<std::string>{});
    EXPECT_EQ(testing::names_in(small), std::vector<std::string>{});
  }
}

TEST_F(OriginSeedTest, AnOriginListingTheRepositoryAtAnyRevisionRepliesNotSeededAndIsLeftAlone) {
  const fs::path backing = case_dir("seed-present");
  testing::HubFixture(backing).add_repo("o/m", kRevisionB, {{"config.json", "theirs"}});
  set_origin(nfs_json(origin_at("seed-present")));
  const auto r = seed({{"hfRepo", " o/m "}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Json{{"seeded", false}, {"reason", "already present in the shared origin"}, {"hfRepo", "o/m"}}));
  EXPECT_EQ(testing::names_in(backing / "hub"), std::vector<std::string>{"models--o--m"});
}

TEST_F(OriginSeedTest, AMountedOriginGetsAPacedCopyUnderAReservationWithTheMarkerBesideIt) {
  const fs::path origin = dir_.path() / "mounted";
  fs::create_directories(origin);
  set_origin(Json{{"kind", "path"}, {"hostPath", origin.string()}}, 200);
  // A listing of the origin cached before the seed must not outlive it.
  state_->part<cache::SharedListingCache>().store(origin.string(), 16, {}, std::chrono::steady_clock::now());
  const auto r = seed({{"hfRepo", "o/m"}, {"revision", kRevisionA}});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (Json{{"seeded", true}, {"hfRepo", "o/m"}, {"revision", kRevisionA}, {"originPath", origin.string()}}));
  const fs::path hub = origin / "hub";
  EXPECT_EQ(testing::names_in(hub), (std::vector<std::string>{"models--o--m", "models--o--m.tlvn.lock"}));
  EXPECT_EQ(testing::read_text(hub / "models--o--m" / "snapshots" / std::string(kRevisionA) / "w" / "model.gguf"),
            std::string(20'000, 'w'));
  const auto marker = Json::parse(testing::read_text(hub / "models--o--m.tlvn.lock"));
  EXPECT_EQ(marker["source"], "seed");
  EXPECT_EQ(marker["repo"], "o/m");
  EXPECT_EQ(marker["revision"], kRevisionA);
  EXPECT_EQ(marker["node_id"], "node-1");
  const auto key = resolve_reservation_path(hub);
  ASSERT_TRUE(key);
  EXPECT_EQ(disk_reservation_lookup(state_->part<DiskReservationRegistry>(), key->device), 0u);
  // The inventory refreshed after the seed listed the origin anew.
  const auto listed = state_->part<cache::SharedListingCache>().lookup(origin.string(), 16, std::chrono::steady_clock::now());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().hf_repo, "o/m");
}

// Other nodes read what is seeded: a model of uid 1001 in the primary hub
// that not every local user may read (0700 folders, 0600 files), or reach
// (readable, below a folder only its owner enters), is refused for a
// mounted origin and an NFS one alike, and nothing of it reaches either.
TEST_F(OriginSeedTest, AUsersPrivateModelIsNotSeeded) {
  struct Case {
    const char* name;
    mode_t folders, files, above;
  };
  for (const auto& c : {Case{"private", 0700, 0600, 0755}, Case{"closed", 0755, 0644, 0700}}) {
    testing::give_to_user(local_, 1001, c.folders, c.files);
    ASSERT_EQ(::chmod(primary_.c_str(), c.above), 0);
    const fs::path mounted = dir_.path() / (std::string("mounted-") + c.name);
    fs::create_directories(mounted);
    const fs::path exported = case_dir(std::string("seed-") + c.name);
    for (const auto& [origin, shared] :
         {std::pair{mounted, Json{{"kind", "path"}, {"hostPath", mounted.string()}}},
          std::pair{exported, nfs_json(origin_at(std::string("seed-") + c.name))}}) {
      SCOPED_TRACE(std::string(c.name) + " " + shared["kind"].get<std::string>());
      set_origin(shared);
      const auto r = seed({{"hfRepo", "o/m"}, {"revision", kRevisionA}}, std::make_shared<testing::ManualClock>());
      if (r) {
        ADD_FAILURE() << "seeded " << r->dump();
      } else {
        EXPECT_NE(r.error().display().find("the repository is private to a user"), std::string::npos)
            << r.error().display();
      }
      for (const auto& e : fs::recursive_directory_iterator(origin))
        EXPECT_FALSE(e.path().filename().string().starts_with("models--o--m")) << e.path();
    }
  }
}

// A mounted origin is swept as an NFS one is: a seed that finds the
// repository published, and a removal, take what writers that are gone left
// in the hub (the repository's staging folders of any revision and any
// writer, and a removal never finished) once the node saw it unchanged for
// an hour of its own clock; the staging folder of a writer at work, which
// touches its marker, stays. On a mounted origin only what a node marked as
// its own (its mark bound to the folder, which goes with a staging folder
// renamed aside for removal) is taken: an older node's staging folder, which
// carries no such mark, may as well be a folder a writer of the hub renamed
// there, and stays.
TEST_F(OriginSeedTest, AMountedOriginsSeedsAndRemovalsTakeWhatWritersThatAreGoneLeftOnceUnchangedForAnHour) {
  const std::string rev_a(kRevisionA);
  const std::string rev_b(kRevisionB);
  const std::string dead = "models--o--m.staging-tmp-" + rev_b + ".node-dead.00112233445566bb.staging-tmp";
  const std::string older = "models--o--m.staging-tmp-" + rev_a;
  const std::string removal = ".tlvn-removing-00112233445566cc";
  const std::string live = "models--o--m.staging-tmp-" + rev_a + ".node-live.fedcba9876543210.staging-tmp";
  for (const bool nfs : {false, true}) for (const bool remove : {false, true}) {
    const std::string name = std::string(nfs ? "nfs" : "mounted") + (remove ? "-removal" : "-seed");
    SCOPED_TRACE(name);
    const fs::path origin = nfs ? case_dir(name) : dir_.path() / name;
    const SharedOrigin shared = nfs ? SharedOrigin(origin_at(name)) : SharedOrigin(PathOrigin{origin.string()});
    const fs::path hub = origin / "hub";
    testing::HubFixture(origin).add_repo("o/m", kRevisionA, {{"config.json", "theirs"}});
    // The mark a node writes in a staging folder it makes, bound to it.
    const auto mark = [](const fs::path& dir, std::string_view revision) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
      testing::write_file(dir / ".tlvn-staging-revision", cache::bound_mark_text(revision, cache::identity_of(st)));
    };
    testing::write_file(hub / dead / "blobs" / "big", std::string(1u << 20, 'd'));
    mark(hub / dead, rev_b);
    testing::write_file(hub / older / "refs" / "main", rev_a);
    testing::write_file(hub / removal / "blobs" / "x", "x");
    mark(hub / removal, rev_a);
    testing::write_file(hub / live / ".tlvn-staging-revision", rev_a);
    set_origin(nfs ? nfs_json(origin_at(name)) : Json{{"kind", "path"}, {"hostPath", origin.string()}});
    auto clock = std::make_shared<testing::ManualClock>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                            std::chrono::system_clock::now().time_since_epoch())
                                                            .count());
    for (int round = 0; round < 3; ++round) {
      if (round > 0) {
        clock->advance(std::chrono::hours(2));
        // The live writer's keep-alive, as the server sees it: through the
        // server for an export (its own view of the folder is the one
        // judged). The marker grows by a byte each time, where a writer's
        // rewrites ten minutes apart would show in the server's times, which
        // have whole seconds only.
        const std::string marker = rev_a + std::string(static_cast<std::size_t>(round), '\n');
        if (nfs) {
          ASSERT_TRUE(run(rewrite_marker_over_nfs(origin_at(name), live, marker)));
        } else {
          testing::write_file(hub / live / ".tlvn-staging-revision", marker);
        }
      }
      if (remove) {
        const auto removed = run(cache::open_model_origin(shared)->remove_repo("o/m", clock));
        ASSERT_TRUE(removed) << removed.error().display();
        EXPECT_EQ(*removed, round == 0);
      } else {
        const auto r = seed({{"hfRepo", "o/m"}}, clock);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(r->value("seeded", true), false);
      }
    }
    std::vector<std::string> expected{live};
    // The NFS origin's sweep does not yet read the marks: it takes the older
    // node's staging folder too.
    if (!nfs) expected.push_back(older);
    if (!remove) expected.push_back("models--o--m");
    std::ranges::sort(expected);
    EXPECT_EQ(testing::names_in(hub), expected);
    EXPECT_EQ(testing::read_text(hub / live / ".tlvn-staging-revision"), rev_a + "\n\n");
  }
}

// A writer of the mounted origin plants links and markers where the seed
// creates the hub, copies the repository and writes its marker: nothing
// outside the origin may change, and a refusal says why.
TEST_F(OriginSeedTest, PlantedLinksInAMountedOriginNeverTurnTheSeedOutsideIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant entries as another uid";
  constexpr uid_t kWriter = 65534;
  struct Case {
    const char* name;
    std::function<void(const fs::path& origin, const fs::path& outside)> plant;
    std::string refusal;  // a part of the text; empty when the seed may succeed
  };
  const Case cases[] = {
      {"the hub is a link",
       [](const fs::path& origin, const fs::path& outside) { fs::create_symlink(outside, origin / "hub"); },
       // The writer's link: the seed's gate refuses the path before it opens anything.
       "lets a user other than root and the worker choose where the worker writes"},
      {"the repository is a link",
       [](const fs::path& origin, const fs::path& outside) {
         fs::create_directories(origin / "hub");
         fs::create_symlink(outside, origin / "hub" / "models--o--m");
       },
       ""},
      {"the marker is a link",
       [](const fs::path& origin, const fs::path& outside) {
         fs::create_directories(origin / "hub");
         fs::create_symlink(outside / "passwd", origin / "hub" / "models--o--m.tlvn.lock");
       },
       ""},
  };
  for (const auto& c : cases) {
    for (const bool planted_marker : {false, true}) {
      for (const bool sticky : {false, true}) {
        SCOPED_TRACE(::testing::Message() << c.name << " planted marker " << planted_marker << " sticky " << sticky);
        testing::TempDir tmp;
        const fs::path origin = tmp.path() / "mounted";
        const fs::path outside = tmp.path() / "outside";
        fs::create_directories(origin);
        testing::write_file(outside / "passwd", "root:x:0:0");
        testing::write_file(outside / "main", "kept");
        const auto before = testing::names_in(outside);
        c.plant(origin, outside);
        const bool hub_folder = fs::is_directory(fs::symlink_status(origin / "hub"));
        if (hub_folder) {
          ASSERT_EQ(::chmod((origin / "hub").c_str(), sticky ? 01777 : 0777), 0);
          if (planted_marker && !fs::exists(fs::symlink_status(origin / "hub" / "models--o--m.tlvn.lock"))) {
            testing::write_text(origin / "hub" / "models--o--m.tlvn.lock", "{}");
          }
        }
        // The writer's entries; the hub stays root's, as the operator made it.
        for (const auto& e : fs::recursive_directory_iterator(origin))
          if (e.path() != origin / "hub" || !hub_folder) ::lchown(e.path().c_str(), kWriter, kWriter);
        set_origin(Json{{"kind", "path"}, {"hostPath", origin.string()}}, 200);
        const auto r = seed({{"hfRepo", "o/m"}, {"revision", kRevisionA}});
        EXPECT_EQ(testing::names_in(outside), before);
        EXPECT_EQ(testing::read_text(outside / "passwd"), "root:x:0:0");
        EXPECT_EQ(testing::read_text(outside / "main"), "kept");
        // Without the sticky bit the origin gets no write at all, whatever stands in it.
        const std::string refusal = hub_folder && !sticky ? std::string("move entries in it") : c.refusal;
        if (refusal.empty()) {
          if (r) {
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(origin / "hub" / "models--o--m")));
            struct stat st {};
            ASSERT_EQ(::lstat((origin / "hub" / "models--o--m.tlvn.lock").c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, ::geteuid());
          }
        } else {
          ASSERT_FALSE(r);
          EXPECT_NE(r.error().display().find(refusal), std::string::npos) << r.error().display();
        }
      }
    }
  }
}

// A copy into a mounted origin that fails is the origin's side failing: its
// class is 9, where the same copy error staging into the local cache has 10.
TEST_F(OriginSeedTest, ACopyThatFailsInsideAMountedOriginCarriesTheOriginsClass) {
  const fs::path origin = dir_.path() / "mounted";
  fs::create_directories(origin / "hub");
  // A local snapshot deeper than the copy goes.
  fs::path deep = local_ / "snapshots" / std::string(kRevisionA);
  for (int i = 0; i < 18; ++i) deep /= "d";
  fs::create_directories(deep);
  testing::write_text(deep / "f", "x");
  set_origin(Json{{"kind", "path"}, {"hostPath", origin.string()}}, 200);
  const auto r = seed({{"hfRepo", "o/m"}, {"revision", kRevisionA}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ModuleError::other_with_class("copy failed: source tree too deep", 9));
  EXPECT_FALSE(fs::exists(origin / "hub" / "models--o--m"));
  const auto key = resolve_reservation_path(origin / "hub");
  ASSERT_TRUE(key);
  EXPECT_EQ(disk_reservation_lookup(state_->part<DiskReservationRegistry>(), key->device), 0u);
}

// A seed waits for every holder of the repository's targets: a local
// staging or deletion (primary) and a staging into the origin (shared).
TEST_F(OriginSeedTest, ASeedWaitsForTheStagingsThatHoldTheRepository) {
  for (const auto kind : {ModelTargetKind::Primary, ModelTargetKind::Shared}) {
    SCOPED_TRACE(model_target_kind_text(kind));
    const fs::path origin = dir_.path() / ("held-" + std::string(model_target_kind_text(kind)));
    fs::create_directories(origin);
    set_origin(Json{{"kind", "path"}, {"hostPath", origin.string()}});
    const ModelTargetLock lock = state_->part<ModelTargetLockRegistry>().lock({"o/m", kind});
    auto hold = try_acquire_model_target_lock(lock);
    ASSERT_TRUE(hold);
    auto ctx = std::make_shared<link::ModuleContext>();
    auto [sender, receiver] = link::make_outbound_channel(io_.get_executor(), 256);
    ctx->node_id = "node-1";
    ctx->outbound = sender;
    ctx->executor = io_.get_executor();
    ctx->manifest_path = manifest_;
    ctx->state = state_;
    auto request = util::read_json_value<SeedModelPayload>(Json{{"hfRepo", "o/m"}});
    ASSERT_TRUE(request);
    auto seeding = boost::asio::co_spawn(io_, modules::seed_model_to_origin_command(ctx, std::move(*request)), boost::asio::use_future);
    // Until the seed queues for the target, or ends without waiting for it.
    io_.restart();
    while (model_target_lock_waiters(lock) == 0 &&
           seeding.wait_for(std::chrono::seconds(0)) == std::future_status::timeout && !io_.stopped())
      io_.run_one();
    ASSERT_EQ(seeding.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the seed did not wait";
    EXPECT_EQ(model_target_lock_waiters(lock), 1u);
    EXPECT_FALSE(fs::exists(origin / "hub"));
    hold.reset();
    io_.restart();
    io_.run();
    const auto r = seeding.get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["seeded"], true);
    EXPECT_TRUE(fs::exists(origin / "hub" / "models--o--m"));
  }
}

// The same seed of 3 MiB at a pace of 1 MiB/s waits on the clock for about
// two seconds of its schedule; at a pace of 0 (no cap) it never waits.
TEST_F(OriginSeedTest, ASeedAtPaceZeroIsUnpacedWhereOneMiBpsWaitsItsSchedule) {
  testing::HubFixture(primary_).add_repo("o/big", kRevisionA, {{"w/model.bin", std::string(3u << 20, 'b')}});
  struct Case {
    std::uint32_t mibps;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds at_most;
  };
  for (const Case c : {Case{1, std::chrono::milliseconds(1900), std::chrono::hours(1)},
                       Case{0, std::chrono::milliseconds(0), std::chrono::milliseconds(0)}}) {
    SCOPED_TRACE(c.mibps);
    const fs::path origin = dir_.path() / ("mounted-" + std::to_string(c.mibps));
    fs::create_directories(origin);
    set_origin(Json{{"kind", "path"}, {"hostPath", origin.string()}}, c.mibps);
    auto clock = std::make_shared<testing::ManualClock>();
    std::chrono::milliseconds advanced{0};
    const auto r = seed({{"hfRepo", "o/big"}}, clock, &advanced);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)["seeded"], true);
    EXPECT_GE(advanced, c.at_least);
    EXPECT_LE(advanced, c.at_most);
    if (c.mibps == 0) {
      EXPECT_EQ(clock->sleeps_begun(), 0u);
    }
  }
}

TEST(SeedPace, AggregateMiBpsOfTheManifestWithZeroUncapped) {
  testing::TempDir dir;
  struct Case {
    std::string manifest;  // empty: no manifest file
    std::uint64_t rate;
  };
  const Case cases[] = {
      {R"({"image":"i","dataRoot":"/d","peerServe":{"aggregateMiBps":0}})", 0},
      {R"({"image":"i","dataRoot":"/d","peerServe":{"aggregateMiBps":200}})", 200u << 20},
      {R"({"image":"i","dataRoot":"/d"})", 0},
      {"", 1u << 20},
      {"{not json", 1u << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    const fs::path path = dir.path() / "manifest.json";
    fs::remove(path);
    if (!c.manifest.empty()) testing::write_text(path, c.manifest);
    EXPECT_EQ(seed_rate_bytes_per_second(path), c.rate);
  }
}

TEST(SeedFreeSpace, EqualCountsPassAndOneByteShortFails) {
  EXPECT_EQ(origin_free_space_refusal("nfs://h/e", "o/m", 100, 100), std::nullopt);
  EXPECT_EQ(origin_free_space_refusal("nfs://h/e", "o/m", 101, 100), std::nullopt);
  EXPECT_EQ(origin_free_space_refusal("nfs://h/e", "o/m", 99, 100),
            "The shared origin \"nfs://h/e\" has 99 bytes free but \"o/m\" needs 100.");
}

TEST(OriginTransferFailure, TheDisplayWithItsClassOrPlainWithout) {
  struct Case {
    OriginTransferError error;
    ModuleError failure;
  };
  const auto conflict = OriginTransferError::publish_conflict("nfs origin: publish conflict");
  const auto origin = OriginTransferError::origin("nfs origin remove x: NFS3ERR_IO");
  const Case cases[] = {
      {origin, ModuleError::other_with_class("nfs origin remove x: NFS3ERR_IO", 9)},
      {OriginTransferError::local("l"), ModuleError::other_with_class("l", 10)},
      {OriginTransferError::plan_mismatch("p"), ModuleError::other_with_class("p", 8)},
      {OriginTransferError::copy("copy failed: x", std::nullopt), ModuleError::other("copy failed: x")},
      {OriginTransferError::copy("copy task panicked: x", 0),
       ModuleError::other_with_class("copy task panicked: x", 0)},
      {conflict, ModuleError::other("nfs origin: publish conflict")},
      {OriginTransferError::attempts_exhausted(3, conflict),
       ModuleError::other("nfs origin: seed failed after 3 attempts: nfs origin: publish conflict")},
      {OriginTransferError::attempts_exhausted(3, origin),
       ModuleError::other_with_class("nfs origin: seed failed after 3 attempts: nfs origin remove x: NFS3ERR_IO", 9)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.into_failure(), c.failure) << c.error.display();
}

}  // namespace
}  // namespace tlvn::staging
