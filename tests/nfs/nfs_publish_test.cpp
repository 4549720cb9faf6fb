// Publishing a repository into a real NFS server (ganesha), checked on the
// export's backing folder: the fresh publish, the staging directories that
// this node's earlier attempt and other writers left, an origin that already holds the revision, and a
// RENAME lost to another writer (the rival's repository planted while the
// upload waits on its pacer), with the pauses between attempts on the time
// seam. Against the scripted server: a RENAME carried out whose reply is lost,
// a stale staging directory that vanishes as it is taken aside, and a RENAME
// lost to the same revision, whose staging directory is taken aside too.
#include "cache/origin/nfs_publish.hpp"

#include <cstdio>
#include <map>

#include "cache/origin/nfs_origin_removal.hpp"
#include "cache/repo_copy.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs_fault_server/nfs_fault_server.hpp"
#include "fake_clock/pause_skipping_clock.hpp"
#include "nfs_fixture.hpp"
#include "support/log_capture.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using testing::kRevisionA;
using testing::kRevisionB;
using namespace std::chrono_literals;

constexpr std::string_view kRepoDir = "models--o--m";
const StagingOwner kOwner{"node-1", "4f1c8a52-9b3e-4d7a-8c21-5e6f7a8b9c0d"};

// The beginning of every staging directory of revision A this node makes.
std::string own_staging() { return owned_staging_prefix(kRepoDir, kRevisionA, kOwner); }

// One sweep of the repository's entries of the origin's hub, as a node's
// seed that finds the repository published makes it.
boost::asio::awaitable<bool> sweep_once(NfsOrigin origin, ClockPtr clock, OriginSightingsPtr sightings) {
  auto sweeping = sweep_nfs_origin(std::move(origin), std::string(kRepoDir), std::move(clock), std::move(sightings));
  co_await std::move(sweeping);
  co_return true;
}

std::string tree_differences(const fs::path& a, const fs::path& b) {
  std::string report;
  const std::string command = "diff -r --no-dereference '" + a.string() + "' '" + b.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run diff";
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) report.append(buffer, n);
  if (::pclose(pipe) != 0 && report.empty()) report = "diff failed";
  return report;
}

std::vector<std::string> hub_names(const fs::path& hub) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(hub)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class NfsPublishTest : public testing::NfsServerTest {
 protected:
  void SetUp() override {
    NfsServerTest::SetUp();
    if (IsSkipped()) return;
    local_ =
        testing::HubFixture(local_dir_.path())
            .add_repo(
                "o/m", kRevisionA,
                {{"config.json", R"({"m":1})"}, {"w/deep/model.gguf", std::string(300'000, 'w')}, {"empty.txt", ""}});
  }
  NfsPublishRequest request(const std::string& name) {
    return NfsPublishRequest{.origin = origin_at(name),
                             .repo_dir_name = std::string(kRepoDir),
                             .local_repo = local_,
                             .ownership_record = record_,
                             .pacer = {},
                             .clock = clock_,
                             .owner = kOwner,
                             .sightings = std::make_shared<OriginSightings>()};
  }
  std::expected<void, nfs::OriginTransferError> publish(NfsPublishRequest r) {
    return run(publish_to_nfs_origin(std::move(r)));
  }

  testing::TempDir local_dir_;
  fs::path local_;
  std::string record_ = testing::ownership_record("o/m", kRevisionA, "node-1", "seed");
  std::shared_ptr<testing::PauseSkippingClock> clock_ = std::make_shared<testing::PauseSkippingClock>(kNfsPublishPause);
};

TEST_F(NfsPublishTest, AFreshPublishRenamesTheWholeUploadIntoPlaceAndWritesTheOwnershipMarkerBesideIt) {
  const fs::path backing = case_dir("fresh");
  const auto published = publish(request("fresh"));
  ASSERT_TRUE(published) << published.error().display();
  const fs::path hub = backing / "hub";
  EXPECT_EQ(tree_differences(local_, hub / kRepoDir), "");
  EXPECT_EQ(testing::read_text(hub / "models--o--m.tlvn.lock"), record_);
  // Neither the staging directory nor its marker is left.
  EXPECT_EQ(hub_names(hub), (std::vector<std::string>{"models--o--m", "models--o--m.tlvn.lock"}));
  EXPECT_EQ(clock_->pauses, 0);
}

// Only this node's own staging directory is resumed, and only when its
// marker names the revision (a restarted node finds it by its node and
// machine ids); this node's others go. Another writer's, under a name of
// another node or the name older nodes use, is theirs until this node saw
// neither it nor its marker change for an hour (the clock's seam): it
// stays, then it goes.
TEST_F(NfsPublishTest, OnlyThisNodesOwnStagingDirectoryIsResumedAndAnotherWritersOnlyTakenWhenStale) {
  enum class Fate { Resumed, Taken, Left };
  struct Case {
    std::string name;
    std::string staging;
    std::optional<std::string> marker;  // none: no marker
    std::chrono::hours later;
    Fate fate;
  };
  const std::string older = "models--o--m.staging-tmp-" + std::string(kRevisionA);
  const std::string theirs =
      owned_staging_prefix(kRepoDir, kRevisionA, StagingOwner{"node-2", "machine-2"}) + "fedcba9876543210.staging-tmp";
  const std::string mine = own_staging() + "0123456789abcdef.staging-tmp";
  const std::string revision_a = std::string(kRevisionA);
  const Case cases[] = {
      {"own-same-revision-with-newline", mine, revision_a + "\n", 0h, Fate::Resumed},
      {"own-other-revision", mine, std::string(kRevisionB), 0h, Fate::Taken},
      {"own-no-marker", mine, std::nullopt, 0h, Fate::Taken},
      {"other-node-at-work", theirs, revision_a, 0h, Fate::Left},
      {"other-node-stale", theirs, revision_a, 2h, Fate::Taken},
      {"older-node-at-work", older, revision_a, 0h, Fate::Left},
      {"older-node-unmarked-stale", older, std::nullopt, 2h, Fate::Taken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backing = case_dir(c.name);
    const fs::path staging = backing / "hub" / c.staging;
    // What an interrupted attempt left: a file the local copy lacks shows
    // whether the directory was kept.
    testing::write_file(staging / "left-behind", "x");
    // An upload resumes a shorter file from its end: a cut-off copy.
    testing::write_file(staging / "refs" / "main", kRevisionA.substr(0, 10));
    if (c.marker) testing::write_file(staging / ".tlvn-staging-revision", *c.marker);
    // Nested folders, a name that is not UTF-8 and a link out of the tree:
    // a removal takes them all and leaves the link's target alone.
    const fs::path outside = local_dir_.path() / ("outside-" + c.name);
    testing::write_file(outside, "kept");
    testing::write_file(staging / "d1" / "d2" / "f", "deep");
    testing::write_file(staging / "name-\xff\xfe", "odd");
    fs::create_symlink(outside, staging / "out");

    NfsPublishRequest r = request(c.name);
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto manual = std::make_shared<testing::ManualClock>(now_ms);
    // Stale: this node saw it unchanged `later` ago.
    if (c.later > 0h) {
      run(sweep_once(origin_at(c.name), manual, r.sightings));
      manual->advance(c.later);
    }
    r.clock = std::make_shared<testing::PauseSkippingClock>(kNfsPublishPause, manual);
    const auto published = publish(std::move(r));
    ASSERT_TRUE(published) << published.error().display();
    const fs::path repo = backing / "hub" / kRepoDir;
    const bool resumed = c.fate == Fate::Resumed;
    EXPECT_EQ(fs::exists(repo / "left-behind"), resumed);
    EXPECT_EQ(testing::read_text(repo / "refs" / "main"), kRevisionA);
    EXPECT_EQ(testing::read_text(repo / "snapshots" / std::string(kRevisionA) / "config.json"), R"({"m":1})");
    // A repository from a fresh upload is the local copy, nothing else.
    if (!resumed) {
      EXPECT_EQ(tree_differences(local_, repo), "");
    }
    EXPECT_FALSE(fs::exists(repo / ".tlvn-staging-revision"));
    // A directory taken leaves nothing behind, not even under the name it
    // was taken aside to; one left is whole.
    std::vector<std::string> expected{"models--o--m", "models--o--m.tlvn.lock"};
    if (c.fate == Fate::Left) expected.insert(expected.begin() + 1, c.staging);
    EXPECT_EQ(hub_names(backing / "hub"), expected);
    if (c.fate == Fate::Left) {
      EXPECT_EQ(testing::read_text(staging / "d1" / "d2" / "f"), "deep");
      EXPECT_EQ(testing::read_text(staging / ".tlvn-staging-revision"), *c.marker);
    }
    EXPECT_EQ(fs::exists(repo / "d1" / "d2" / "f"), resumed);
    EXPECT_EQ(fs::exists(repo / "name-\xff\xfe"), resumed);
    EXPECT_EQ(testing::read_text(outside), "kept");
  }
}

TEST_F(NfsPublishTest, AnOriginAlreadyHoldingTheRevisionSucceedsWithoutUploadOrMarker) {
  const fs::path backing = case_dir("early");
  testing::HubFixture(backing).add_repo("o/m", kRevisionA, {{"config.json", "theirs"}});
  const auto published = publish(request("early"));
  ASSERT_TRUE(published) << published.error().display();
  EXPECT_EQ(hub_names(backing / "hub"), (std::vector<std::string>{"models--o--m"}));
  EXPECT_EQ(testing::read_text(backing / "hub" / kRepoDir / "snapshots" / std::string(kRevisionA) / "config.json"),
            "theirs");
}

TEST_F(NfsPublishTest, ARenameLostToAnotherWriterKeepsTheSameRevisionAndRefusesAnother) {
  struct Case {
    std::string name;
    std::string_view rival;  // the revision the other writer publishes
    std::string error;       // empty: success
    std::vector<std::string> warned;
  };
  const std::string conflict = "nfs origin: publish conflict \u2014 models--o--m ";
  const Case cases[] = {
      {"rival-same", kRevisionA, "", {}},
      {"rival-other",
       kRevisionB,
       "nfs origin: seed failed after 3 attempts: " + conflict + "already holds revision " + std::string(kRevisionB),
       {conflict + "now holds revision " + std::string(kRevisionB),
        conflict + "already holds revision " + std::string(kRevisionB)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log(true);
    clock_->pauses = 0;
    const fs::path backing = case_dir(c.name);
    NfsPublishRequest r = request(c.name);
    // The rival's RENAME lands while this upload waits for its first chunk.
    auto planted = std::make_shared<bool>(false);
    r.pacer = [backing, rival = std::string(c.rival), planted](std::uint64_t) -> boost::asio::awaitable<void> {
      if (!*planted) testing::HubFixture(backing).add_repo("o/m", rival, {{"config.json", "rival"}});
      *planted = true;
      co_return;
    };
    const auto published = publish(std::move(r));
    const fs::path hub = backing / "hub";
    if (c.error.empty()) {
      ASSERT_TRUE(published) << published.error().display();
      EXPECT_EQ(hub_names(hub), (std::vector<std::string>{"models--o--m", "models--o--m.tlvn.lock"}));
      EXPECT_EQ(testing::read_text(hub / "models--o--m.tlvn.lock"), record_);
    } else {
      ASSERT_FALSE(published);
      EXPECT_EQ(published.error().display(), c.error);
      EXPECT_EQ(published.error().failure_class(), std::nullopt);
      // The winner is left alone; the upload stays for a later seed of its
      // revision by this node: one staging directory of its own, reused by
      // every attempt.
      const auto names = hub_names(hub);
      ASSERT_EQ(names.size(), 2u);
      EXPECT_EQ(names[0], "models--o--m");
      EXPECT_TRUE(names[1].starts_with(own_staging())) << names[1];
    }
    EXPECT_EQ(testing::read_text(hub / kRepoDir / "snapshots" / std::string(c.rival) / "config.json"), "rival");
    const auto warnings = log.records("nfs origin: seed interrupted; resuming from the remote staging dir");
    ASSERT_EQ(warnings.size(), c.warned.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      EXPECT_EQ(warnings[i]["fields"]["attempt"], i + 2);
      EXPECT_EQ(warnings[i]["fields"]["error"], c.warned[i]);
      EXPECT_EQ(warnings[i]["level"], "WARN");
    }
    EXPECT_EQ(clock_->pauses, static_cast<int>(c.warned.size()));
  }
}

// Two nodes publish and remove one repository while a third node, dead,
// left its staging folders (1 MiB of an upload of the revision the others
// publish, one of another revision, one under the name older nodes use) and
// a removal it never finished. Each node has its own clock, moved on
// between the calls; what the others left goes once a node has seen it
// unchanged for an hour of its own clock, whether the origin holds the
// revision already or the call removes the repository.
TEST_F(NfsPublishTest, WhatADeadNodeLeftGoesOnceANodeSawItUnchangedForAnHourAlsoOnceTheRevisionIsPublished) {
  const StagingOwner dead{"node-dead", "9d3e7c1a-0b2f-4e5d-a6c7-8b9a0f1e2d3c"};
  const std::string dead_a = owned_staging_prefix(kRepoDir, kRevisionA, dead) + "00112233445566aa.staging-tmp";
  const std::string dead_b = owned_staging_prefix(kRepoDir, kRevisionB, dead) + "00112233445566bb.staging-tmp";
  const std::string dead_older = "models--o--m.staging-tmp-" + std::string(kRevisionB);
  const std::string dead_removal = ".tlvn-removing-00112233445566cc";
  // Another repository's staging folder is that repository's seeds' to judge.
  const std::string other_repo = owned_staging_prefix("models--o--x", kRevisionA, dead) + "00112233445566dd.staging-tmp";
  struct Step {
    std::string node;           // publishes, or with "remove" removes
    bool remove;
    std::chrono::hours later;   // the node's clock moved on before the call
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"publishes", {{"node-a", false, 0h}, {"node-b", false, 0h}, {"node-a", false, 2h}, {"node-b", false, 24h},
                      {"node-a", false, 30 * 24h}}},
      {"removals", {{"node-a", true, 0h}, {"node-b", true, 2h}, {"node-b", true, 24h}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path backing = case_dir(c.name);
    const fs::path hub = backing / "hub";
    if (c.steps.front().remove) testing::HubFixture(backing).add_repo("o/m", kRevisionA, {{"config.json", "theirs"}});
    testing::write_file(hub / dead_a / ".tlvn-staging-revision", kRevisionA);
    testing::write_file(hub / dead_a / "blobs" / "big", std::string(1u << 20, 'd'));
    testing::write_file(hub / dead_b / ".tlvn-staging-revision", kRevisionB);
    testing::write_file(hub / dead_older / "refs" / "main", kRevisionB);
    testing::write_file(hub / dead_removal / "blobs" / "x", "x");
    testing::write_file(hub / other_repo / ".tlvn-staging-revision", kRevisionA);
    std::map<std::string, std::shared_ptr<testing::ManualClock>> clocks;
    // Each node keeps what it saw in its own process.
    std::map<std::string, OriginSightingsPtr> sightings;
    for (const auto& step : c.steps) {
      auto& clock = clocks[step.node];
      // Node b's clock runs an hour and a minute ahead of node a's.
      if (!clock) {
        clock = std::make_shared<testing::ManualClock>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                (std::chrono::system_clock::now() + (step.node == "node-b" ? 61min : 0min)).time_since_epoch())
                .count());
      }
      clock->advance(step.later);
      NfsPublishRequest r = request(c.name);
      r.owner = StagingOwner{step.node, "machine-of-" + step.node};
      auto& seen = sightings[step.node];
      if (!seen) seen = std::make_shared<OriginSightings>();
      r.sightings = seen;
      r.clock = std::make_shared<testing::PauseSkippingClock>(kNfsPublishPause, clock);
      if (step.remove) {
        const auto removed = run(delete_nfs_origin_model(origin_at(c.name), "o/m", r.clock, seen));
        ASSERT_TRUE(removed) << removed.error().display();
      } else {
        const auto published = publish(std::move(r));
        ASSERT_TRUE(published) << published.error().display();
      }
    }
    std::vector<std::string> expected{other_repo};
    if (!c.steps.front().remove) expected = {"models--o--m", "models--o--m.tlvn.lock", other_repo};
    EXPECT_EQ(hub_names(hub), expected);
  }
}

// A node whose clock runs an hour and a minute ahead of the server's takes
// nothing of another node's at work for stale: neither the upload another
// node wrote that second nor its removal in progress, whether the node
// publishes or removes.
TEST_F(NfsPublishTest, ANodeWhoseClockRunsAheadTakesNoLiveUploadOrRemovalOfAnotherNode) {
  const std::string theirs =
      owned_staging_prefix(kRepoDir, kRevisionA, StagingOwner{"node-b", "machine-b"}) + "fedcba9876543210.staging-tmp";
  const std::string removal = ".tlvn-removing-fedcba9876543210";
  for (const bool remove : {false, true}) {
    const std::string name = remove ? "skewed-remove" : "skewed-publish";
    SCOPED_TRACE(name);
    const fs::path backing = case_dir(name);
    const fs::path hub = backing / "hub";
    if (remove) testing::HubFixture(backing).add_repo("o/m", kRevisionA, {{"config.json", "theirs"}});
    testing::write_file(hub / theirs / ".tlvn-staging-revision", kRevisionA);
    testing::write_file(hub / theirs / "blobs" / "part", "uploading");
    testing::write_file(hub / removal / "blobs" / "x", "being removed");
    const auto ahead = std::chrono::duration_cast<std::chrono::milliseconds>(
                           (std::chrono::system_clock::now() + 61min).time_since_epoch())
                           .count();
    NfsPublishRequest r = request(name);
    r.clock = std::make_shared<testing::PauseSkippingClock>(kNfsPublishPause, std::make_shared<testing::ManualClock>(ahead));
    if (remove) {
      const auto removed = run(delete_nfs_origin_model(origin_at(name), "o/m", r.clock, r.sightings));
      ASSERT_TRUE(removed) << removed.error().display();
    } else {
      const auto published = publish(std::move(r));
      ASSERT_TRUE(published) << published.error().display();
    }
    EXPECT_EQ(testing::read_text(hub / theirs / "blobs" / "part"), "uploading");
    EXPECT_EQ(testing::read_text(hub / removal / "blobs" / "x"), "being removed");
  }
}

using testing::NfsFaultServer;
using FaultReply = NfsFaultServer::Reply;
using FaultCall = NfsFaultServer::Call;

class NfsPublishFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = NfsFaultServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
    local_ = testing::HubFixture(local_dir_.path()).add_repo("o/m", kRevisionA, {{"config.json", "{}"}});
  }
  // Publishes on the test's loop; once `gate` is set, the clock moves past
  // one call's deadline, once (the sessions opened afterwards see no more
  // virtual time pass).
  std::expected<void, nfs::OriginTransferError> publish(const std::atomic<bool>& gate) {
    NfsPublishRequest request{.origin = server_->origin(),
                              .repo_dir_name = std::string(kRepoDir),
                              .local_repo = local_,
                              .ownership_record = "record",
                              .pacer = pacer_,
                              .clock = std::make_shared<testing::PauseSkippingClock>(kNfsPublishPause, clock_),
                              .owner = kOwner,
                              .sightings = std::make_shared<OriginSightings>()};
    std::optional<std::expected<void, nfs::OriginTransferError>> result;
    std::atomic<bool> done{false};
    boost::asio::co_spawn(io_, publish_to_nfs_origin(std::move(request)), [&](std::exception_ptr e, auto value) {
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    std::thread loop([this] { io_.run(); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool advanced = false;
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (gate && !advanced && clock_->sleeping() > 0) {
        clock_->advance(nfs::kNfsCallDeadline + std::chrono::seconds(1));
        advanced = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) io_.stop();
    loop.join();
    if (!result) throw std::runtime_error("the publish did not finish");
    return std::move(*result);
  }
  std::vector<std::string> names_of(const std::string& procedure) const {
    std::vector<std::string> names;
    for (const auto& call : server_->calls_of(procedure))
      names.push_back(call.procedure == "RENAME" ? call.to_name : call.name);
    return names;
  }

  boost::asio::io_context io_;
  nfs::NfsUploadPacer pacer_;
  std::unique_ptr<NfsFaultServer> server_;
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  testing::TempDir local_dir_;
  fs::path local_;
};

TEST_F(NfsPublishFaultTest, ARenameWhoseReplyIsLostIsJudgedOnAFreshSessionAndTheMarkerWritten) {
  std::atomic<bool> lost{false};
  server_->set_script([&](const FaultCall& call, std::size_t) {
    if (call.procedure == "RENAME" && call.to_name == kRepoDir) {
      lost = true;
      return FaultReply::lost();
    }
    return FaultReply{};
  });
  testing::LogCapture log(true);
  const auto published = publish(lost);
  ASSERT_TRUE(published) << published.error().display();
  // One attempt: its RENAME had landed, which a second session saw.
  EXPECT_EQ(log.records("nfs origin: seed interrupted; resuming from the remote staging dir").size(), 0u);
  EXPECT_EQ(server_->calls_of("MNT").size(), 2u);
  const auto creates = names_of("CREATE");
  EXPECT_NE(std::find(creates.begin(), creates.end(), "models--o--m.tlvn.lock"), creates.end());
  bool record_written = false;
  for (const auto& write : server_->calls_of("WRITE")) record_written = record_written || write.data == "record";
  EXPECT_TRUE(record_written);
}

TEST_F(NfsPublishFaultTest, AnOwnStagingDirectoryThatVanishesAsItIsTakenAsideSendsTheAttemptBackToTheOrigin) {
  const auto hub = server_->add(server_->root(), "hub", NfsFaultServer::kDir);
  // This node's own, unmarked: not resumable, so it is taken aside.
  const std::string staging = own_staging() + "0123456789abcdef.staging-tmp";
  const auto stale = server_->add(hub, staging, NfsFaultServer::kDir);
  server_->add(stale, "half", NfsFaultServer::kFile, "x");
  server_->set_script([&](const FaultCall& call, std::size_t nth) {
    if (call.procedure == "RENAME" && call.to_name.starts_with(".tlvn-removing-") && nth == 0)
      return FaultReply::failing(2);  // NFS3ERR_NOENT
    return FaultReply{};
  });
  std::atomic<bool> never{false};
  const auto published = publish(never);
  ASSERT_TRUE(published) << published.error().display();
  const auto renames = names_of("RENAME");
  ASSERT_EQ(renames.size(), 4u);
  EXPECT_TRUE(renames[0].starts_with(".tlvn-removing-"));
  EXPECT_TRUE(renames[1].starts_with(".tlvn-removing-"));
  EXPECT_NE(renames[0], renames[1]) << "each take-aside name is new";
  // The new staging directory, made and marked under a reserved name first.
  EXPECT_TRUE(renames[2].starts_with(own_staging())) << renames[2];
  EXPECT_EQ(renames[3], kRepoDir);
  const auto mkdirs = names_of("MKDIR");
  ASSERT_FALSE(mkdirs.empty());
  EXPECT_TRUE(mkdirs[0].starts_with(".tlvn-removing-")) << mkdirs[0];
  for (const auto& made : mkdirs) EXPECT_EQ(made.find(".staging-tmp"), std::string::npos) << made;
  // The origin was asked again for the repository before the second try,
  // and only the directory taken aside was removed.
  const auto lookups = names_of("LOOKUP");
  EXPECT_EQ(std::count(lookups.begin(), lookups.end(), std::string(kRepoDir)), 2);
  EXPECT_EQ(names_of("RMDIR"), std::vector<std::string>{renames[1]});
  EXPECT_EQ(names_of("REMOVE"), (std::vector<std::string>{"half", ".tlvn-staging-revision", "models--o--m.tlvn.lock"}));
}

TEST_F(NfsPublishFaultTest, ARenameLostToTheSameRevisionTakesTheStagingDirectoryAsideBeforeRemovingIt) {
  const auto hub = server_->add(server_->root(), "hub", NfsFaultServer::kDir);
  const auto repo = server_->add(hub, std::string(kRepoDir), NfsFaultServer::kDir);
  server_->add(server_->add(repo, "refs", NfsFaultServer::kDir), "main", NfsFaultServer::kFile,
               std::string(kRevisionA));
  // The rival's repository shows only after the first look, and refuses the RENAME.
  int repo_lookups = 0;
  server_->set_script([&](const FaultCall& call, std::size_t) {
    if (call.procedure == "LOOKUP" && call.name == kRepoDir && repo_lookups++ == 0) return FaultReply::failing(2);
    if (call.procedure == "RENAME" && call.to_name == kRepoDir) return FaultReply::failing(17);  // NFS3ERR_EXIST
    return FaultReply{};
  });
  std::atomic<bool> never{false};
  const auto published = publish(never);
  ASSERT_TRUE(published) << published.error().display();
  // By the time the RENAME failed, the staging name could stand for another
  // writer's upload: only a name of this attempt's own is removed.
  const auto renames = names_of("RENAME");
  ASSERT_EQ(renames.size(), 3u);
  EXPECT_TRUE(renames[0].starts_with(own_staging())) << renames[0];
  EXPECT_EQ(renames[1], kRepoDir);
  EXPECT_TRUE(renames[2].starts_with(".tlvn-removing-"));
  const auto rmdirs = names_of("RMDIR");
  ASSERT_FALSE(rmdirs.empty());
  EXPECT_EQ(rmdirs.back(), renames[2]);
  EXPECT_EQ(std::count(rmdirs.begin(), rmdirs.end(), renames[0]), 0);
  const auto creates = names_of("CREATE");
  EXPECT_NE(std::find(creates.begin(), creates.end(), "models--o--m.tlvn.lock"), creates.end());
}

// An upload that runs past the keep-alive period rewrites its staging
// directory's marker, so that other writers, who take only a staging
// directory nobody touched for an hour, leave it alone.
TEST_F(NfsPublishFaultTest, AnUploadRunningPastTheKeepAlivePeriodRewritesItsMarker) {
  auto advanced = std::make_shared<bool>(false);
  pacer_ = [clock = clock_, advanced](std::uint64_t) -> boost::asio::awaitable<void> {
    if (!*advanced) clock->advance(kStagingKeepAlive + std::chrono::minutes(1));
    *advanced = true;
    co_return;
  };
  std::atomic<bool> never{false};
  const auto published = publish(never);
  ASSERT_TRUE(published) << published.error().display();
  const auto creates = names_of("CREATE");
  EXPECT_EQ(std::count(creates.begin(), creates.end(), ".tlvn-staging-revision"), 2) << ::testing::PrintToString(creates);
}

}  // namespace
}  // namespace tlvn::cache
