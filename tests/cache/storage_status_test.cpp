// The storage view: root objects and their figures on filesystems of known
// size, the readiness report with its shared-origin probe reuse, the models
// cache folder check, the writability probe and the periodic status pass.
#include "cache/storage_status.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cache/inventory_events.hpp"
#include "cache_link_support.hpp"
#include "core/disk_reservation.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/private_tmpfs.hpp"
#include "telemetry/error_reports.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// What a root on a tmpfs of `size` reports, with `claim` bytes reserved by a
// running writer, and what the models cache folder check says of it.
struct TmpfsRootCase {
  const char* name;
  std::uint64_t size;
  // Zero means that no reservation is taken at all.
  std::uint64_t claim;
  bool critical;
  // The figure as reported, after rounding to two decimals.
  double available_gb;
  bool folder_usable;
};

// The available figure leaves out the 100 MiB kept for the OS and the bytes claimed by writers. Of
// 50 MiB nothing remains, so the root is critical and the folder is refused. Of 1 GiB there remain
// 1024 - 300 - 100 = 624 MiB, which is 0.609 GiB and is reported as 0.61.
TEST(StorageRoots, FiguresOfARootOnAFilesystemOfKnownSize) {
  for (const auto& c : {TmpfsRootCase{"50 MiB", 50ull << 20, 0, true, 0.0, false},
                        TmpfsRootCase{"1 GiB, 300 MiB claimed", 1ull << 30, 300ull << 20, false, 0.61, true}}) {
    testing::TempDir dir;
    const fs::path mount = dir / "cache";
    const auto manifest = testing::write_cache_manifest(dir.path(), mount);
    // The closure hands its result back as a string, so the root's figures and the folder check
    // are packed into one JSON object and are examined outside.
    const auto out = testing::run_with_private_tmpfs(mount, c.size, [&] {
      const DiskReservationRegistry reservations;
      // The reservation counts only while it is held, so it is declared outside the if block and
      // lives until both measurements are done.
      std::optional<DiskReservation> claim;
      if (c.claim != 0) {
        auto taken = reserve_disk_space(reservations, mount / "hub", c.claim);
        // This text is not JSON, so a failed reservation shows up as a parse error below and
        // cannot pass for a result.
        if (!taken) return "reserve: " + taken.error().message();
        claim.emplace(std::move(*taken));
      }
      CacheRoot root;
      root.host_path = mount.string();
      root.is_default_download = true;
      Json j = storage_root_json(local_storage_root(reservations, root, 0, true));
      // The check returns a text only when it has a complaint; no text is turned into the word
      // "usable".
      j["folder_check"] = check_models_cache_folder(reservations, manifest).value_or("usable");
      return j.dump();
    });
    ASSERT_TRUE(out) << out.error();
    const Json j = Json::parse(*out);
    EXPECT_EQ(j["critical"], c.critical) << c.name;
    EXPECT_EQ(j["available_gb"], c.available_gb) << c.name;
    EXPECT_EQ(j["exists"], true) << c.name;
    EXPECT_EQ(j["writable"], true) << c.name;
    // An empty cache reports 0.0, whereas null is kept for a figure that was not taken.
    EXPECT_EQ(j["used_by_models_gb"], 0.0) << c.name;
    if (c.folder_usable) {
      EXPECT_EQ(j["folder_check"], "usable") << c.name;
    } else {
      EXPECT_EQ(j["folder_check"],
                "Models cache \"" + mount.string() + "\" has no usable space. Tolvane keeps 100 MiB free for the OS.");
    }
  }
}

// The root's folder does not exist, so each measured figure is null and not 0, and critical stays
// false: a missing root is not reported as a full one.
TEST(StorageRoots, AMissingRootHasNoFiguresAndTheKeysStandInWireOrder) {
  CacheRoot root;
  root.host_path = "/nonexistent/tolvane-cache";
  root.label = "fast";
  root.budget_gb = 12.5;
  const Json j = storage_root_json(local_storage_root(DiskReservationRegistry{}, root, 3, true));
  std::vector<std::string> keys;
  // The JSON type keeps the keys in the order of insertion, which is what makes this comparison of
  // the order meaningful. The plain nlohmann::json type would sort them.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "label", "shared", "read_only", "is_default_download",
                                            "enabled", "budget_gb", "exists", "readable", "writable", "total_gb",
                                            "free_gb", "available_gb", "used_by_models_gb", "private_repos",
                                            "critical"}));
  // The whole text is compared, so a key that is added, renamed or moved, or a null that becomes a
  // number, fails here.
  EXPECT_EQ(j.dump(), R"({"id":3,"path":"/nonexistent/tolvane-cache","label":"fast","shared":false,"read_only":false,)"
                      R"("is_default_download":false,"enabled":true,"budget_gb":12.5,"exists":false,"readable":false,)"
                      R"("writable":false,"total_gb":null,"free_gb":null,"available_gb":null,"used_by_models_gb":null,)"
                      R"("private_repos":null,"critical":false})");
}

TEST(StorageRoots, UsedByModelsCountsEachBlobOnceThoughSnapshotsLinkToIt) {
  testing::TempDir dir;
  const auto blob = dir / "hub/models--org--m/blobs/b1";
  testing::write_file(blob, std::string(3 << 20, 'x'));
  fs::create_directories(dir / "hub/models--org--m/snapshots/r");
  // The target is relative to the link's own folder: from snapshots/r two levels up and into
  // blobs, the way hub snapshots point to their blobs.
  fs::create_symlink("../../blobs/b1", dir / "hub/models--org--m/snapshots/r/w.bin");
  CacheRoot root;
  root.host_path = dir.path().string();
  // The 3 MiB blob is 0.003 GiB and rounds to 0.0. Counted a second time through the link it would
  // be 6 MiB, or 0.006 GiB, and round to 0.01, so this is the check that catches double counting.
  EXPECT_EQ(storage_root_json(local_storage_root(DiskReservationRegistry{}, root, 0, true))["used_by_models_gb"], 0.0);
  testing::write_file(dir / "hub/models--org--m/blobs/b2", std::string(8 << 20, 'y'));
  // Together the blobs make 11 MiB, or 0.0107 GiB, which shows that the earlier 0.0 was a rounded
  // figure and that blobs are counted at all.
  EXPECT_EQ(storage_root_json(local_storage_root(DiskReservationRegistry{}, root, 0, true))["used_by_models_gb"], 0.01);
}

TEST(WriteProbe, APlantedProbeLinkIsNeverOpenedAndItsTargetStaysAsItWas) {
  testing::TempDir dir;
  const auto target = dir / "precious";
  testing::write_text(target, "keep me");
  fs::create_directories(dir / "cache");
  // A probe that opened this name for writing would follow the link and could truncate or change
  // the target.
  fs::create_symlink(target, dir / "cache/.tlvn-write-probe");
  EXPECT_TRUE(dir_is_writable(dir / "cache"));
  EXPECT_EQ(testing::read_text(target), "keep me");
  // symlink_status looks at the link itself, so this also fails if the probe replaced it with a
  // file.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir / "cache/.tlvn-write-probe")));
  // The planted link is the only entry left, so the probe left nothing of its own behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "cache"), fs::directory_iterator()), 1);
  EXPECT_FALSE(dir_is_writable(dir / "missing"));
}

// Where the filesystem has no unnamed files the probe is a named file, made
// and removed through the one descriptor of the folder: the folder's name
// taken by another folder between the two (holding a file of the probe's
// name) loses nothing, and the probe goes from the folder it was made in.
TEST(WriteProbe, TheNamedProbeIsRemovedFromTheFolderItWasMadeInThoughTheNameMoved) {
  // The hook below captures nothing, so it reaches the test's folder through a static pointer. The
  // pointer refers to a local object and is valid only while this test runs, which is why the hook
  // is cleared before the end.
  static testing::TempDir* dir = nullptr;
  testing::TempDir owned;
  dir = &owned;
  fs::create_directories(owned / "cache");
  // This forces the named-file probe even on a filesystem that supports unnamed files.
  g_without_unnamed_files = true;
  g_after_named_write_probe = [](const fs::path& folder, std::string_view name) {
    // The hook runs after the probe file is made and before it is removed. Removal by path would
    // now delete the other file of that name and leave the probe behind in "moved".
    fs::rename(folder, *dir / "moved");
    fs::create_directories(folder);
    testing::write_text(folder / std::string(name), "another's file of that name");
  };
  const bool writable = dir_is_writable(owned / "cache");
  // Both globals are reset before the first assertion, because a fatal one would return early and
  // leave them set for later tests.
  g_after_named_write_probe = nullptr;
  g_without_unnamed_files = false;
  EXPECT_TRUE(writable);
  const auto left = testing::names_in(owned / "cache");
  ASSERT_EQ(left.size(), 1u) << "the file in the folder now at the name stays";
  EXPECT_EQ(testing::read_text(owned / "cache" / left[0]), "another's file of that name");
  EXPECT_EQ(testing::names_in(owned / "moved"), std::vector<std::string>{}) << "the probe itself is gone";
}

// The readiness of a folder that can be written but not listed, as a user
// without root's privileges sees it (root lists everything).
TEST(Readiness, AWritableFolderThatCannotBeListedIsUsableWithAReason) {
  testing::TempDir dir;
  const auto folder = dir / "cache";
  fs::create_directories(folder);
  // Users other than the owner need search permission on the parent to reach the folder; without
  // it the child could not get as far as the folder being tested.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  // Writable by everyone but listable by nobody; sticky, as a shared root the
  // node writes must be.
  ASSERT_EQ(::chmod(folder.c_str(), 01333), 0);
  // The check runs in a child process so that the test itself keeps its privileges. The flag and
  // the reason come back joined by "|".
  const auto out = testing::output_of_child([&] {
    CacheStatusReport report;
    fill_local_readiness(folder.string(), report);
    return (report.local_ok ? "ok|" : "not ok|") + report.local_reason.value_or("none");
  });
  EXPECT_EQ(out, "ok|local cache dir not readable: " + folder.string());

  CacheStatusReport report;
  fill_local_readiness((dir / "gone").string(), report);
  // The whole report is compared, so the last three values also show that filling in the local
  // half leaves the shared half as it was.
  EXPECT_EQ(report, (CacheStatusReport{false, "local cache dir missing: " + (dir / "gone").string(), false, true,
                                       std::nullopt}));
}

TEST(Readiness, TheSharedOriginOutcomeIsReusedForTenSecondsOrUntilInvalidated) {
  testing::TempDir dir;
  const auto origin = dir / "origin";
  fs::create_directories(origin);
  fs::create_directories(dir / "cache");
  const auto manifest = testing::write_cache_manifest(
      dir.path(), dir / "cache", R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin.string() + "\"}");
  testing::CacheLink link(manifest);
  // Outcomes are cached in the link's state, so they are dropped first and the first report has to
  // probe.
  invalidate_status_caches(*link.ctx->state);
  const auto report = [&] { return link.run(build_cache_status_report(load_cache_roots(manifest), link.ctx)); };
  const CacheStatusReport ready{true, std::nullopt, true, true, std::nullopt};
  const CacheStatusReport gone{true, std::nullopt, true, false, "shared origin not mounted at " + origin.string()};

  EXPECT_EQ(report(), ready);
  fs::remove(origin);
  // The test's own clock is advanced, so nothing really waits. At exactly 10 s the stored outcome
  // still counts, and at 10.001 s the origin is probed again and found missing.
  link.clock->advance(10s);
  EXPECT_EQ(report(), ready) << "a probe at most 10 s old is reused";
  link.clock->advance(1ms);
  EXPECT_EQ(report(), gone);
  fs::create_directories(origin);
  // The origin is back, but the clock has not moved since the failed probe, so only the
  // invalidation below brings the new state to light before the time runs out.
  EXPECT_EQ(report(), gone) << "the failure is reused too";
  invalidate_status_caches(*link.ctx->state);
  EXPECT_EQ(report(), ready);
}

// A mounted origin whose hub others may move entries in (0777) is still read
// from: the report keeps it usable but says why nothing is seeded into it,
// and its root in the status is not writable.
TEST(Readiness, AMountedOriginOthersMayMoveEntriesInIsReadableButNotWritableWithTheReason) {
  testing::TempDir dir;
  const auto origin = dir / "origin";
  fs::create_directories(origin / "hub");
  fs::create_directories(dir / "cache");
  // Without the sticky bit, write permission on a folder lets anyone rename or remove entries that
  // belong to others. The mode is set by chmod because the umask may trim the one given at
  // creation.
  ASSERT_EQ(::chmod((origin / "hub").c_str(), 0777), 0);
  const auto manifest = testing::write_cache_manifest(
      dir.path(), dir / "cache", R"(,"sharedOrigin":{"kind":"path","hostPath":")" + origin.string() + "\"}");
  testing::CacheLink link(manifest);
  invalidate_status_caches(*link.ctx->state);
  const CacheRoots roots = load_cache_roots(manifest);
  const auto report = link.run(build_cache_status_report(roots, link.ctx));
  EXPECT_TRUE(report.local_ok) << report.local_reason.value_or("");
  EXPECT_TRUE(report.shared_ok);
  ASSERT_TRUE(report.shared_reason);
  // The expected text names owner uid 0, so the test has to run as root. The path is compared in
  // its canonical form.
  EXPECT_NE(report.shared_reason->find("the folder \"" + fs::canonical(origin / "hub").string() +
                                       "\" (owner uid 0, mode 0777) lets users other than root and the worker"),
            std::string::npos)
      << *report.shared_reason;
  const auto shared = link.run(probe_shared_storage_root(roots, link.ctx));
  ASSERT_TRUE(shared);
  EXPECT_TRUE(shared->access.readable);
  EXPECT_FALSE(shared->access.writable);
  // The status and the report must give the same words, so an operator sees one reason in both
  // places.
  EXPECT_EQ(shared->access.refusal, report.shared_reason);

  ::chmod((origin / "hub").c_str(), 01777);
  // With the sticky bit only the owner of an entry or of the folder, or root, may move it, so the
  // reason goes away. No invalidation and no clock step comes before this call, so the reason has
  // to follow the folder's present mode.
  EXPECT_EQ(link.run(build_cache_status_report(roots, link.ctx)).shared_reason, std::nullopt);
}

TEST(Readiness, AnUnreachableNfsOriginGivesTheSessionTextAndItsRootIsAbsentAndReadOnly) {
  testing::TempDir dir;
  fs::create_directories(dir / "cache");
  // Port 1 on loopback refuses at once.
  const auto manifest = testing::write_cache_manifest(
      dir.path(), dir / "cache",
      R"(,"sharedOrigin":{"kind":"nfs","host":"127.0.0.1","export":"/models/","subpath":"/a/","nfsPort":1,"mountPort":1})");
  testing::CacheLink link(manifest);
  invalidate_status_caches(*link.ctx->state);
  const CacheRoots roots = load_cache_roots(manifest);
  const auto report = link.run(build_cache_status_report(roots, link.ctx));
  EXPECT_FALSE(report.shared_ok);
  ASSERT_TRUE(report.shared_reason);
  // The slashes around "/models/" and "/a/" collapse into one clean path. Only the start is
  // compared, which leaves the wording of the connection failure open.
  EXPECT_TRUE(report.shared_reason->starts_with("nfs origin: mount nfs://127.0.0.1/models/a failed: "))
      << *report.shared_reason;
  const auto list = link.run(probe_storage_roots(roots, link.ctx));
  // The local cache comes first with id 0 and the shared origin follows with id 1; an origin that
  // cannot be reached is still listed.
  ASSERT_EQ(list.size(), 2u);
  const Json shared = storage_root_json(list[1]);
  EXPECT_EQ(shared["id"], 1);
  EXPECT_EQ(shared["path"], "nfs://127.0.0.1/models/a");
  EXPECT_EQ(shared["label"], "models-shared");
  EXPECT_EQ(shared["read_only"], true);
  EXPECT_EQ(shared["exists"], false);
  EXPECT_EQ(shared["total_gb"], nullptr);
}

TEST(CacheStatusTask, PublishesAtOnceThenEvery1800SecondsAndFeedsTheHeartbeatDigest) {
  testing::TempDir dir;
  fs::create_directories(dir / "cache");
  const auto manifest = testing::write_cache_manifest(dir.path(), dir / "cache");
  testing::CacheLink link(manifest);
  // Before the first pass there is no report and the answer is "none"; afterwards it is the JSON
  // text "true" or "false".
  const auto ready_of = [&] {
    const auto report = cache_report_snapshot(*link.ctx->state);
    return report ? report->ready["local_ok"].dump() : std::string("none");
  };
  auto task = link.spawn(cache_status_task(link.ctx));
  // The task sleeps on the clock only after a finished pass, so one sleeper means that the first
  // report has been published.
  ASSERT_TRUE(link.run_until([&] { return link.clock->sleeping() == 1; }));
  auto report = cache_report_snapshot(*link.ctx->state);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status[0]["used_by_models_gb"], nullptr) << "the periodic pass never walks the hub";
  EXPECT_EQ(report->status[0]["path"], (dir / "cache").string());
  EXPECT_EQ(telemetry::model_inventory_digest(), report->digest);
  // The digest is taken over the exact serialized text, so status has to be inserted before ready;
  // the other order would give a different hash.
  Json both;
  both["status"] = report->status;
  both["ready"] = report->ready;
  EXPECT_EQ(report->digest, util::fnv1a64_hex(both.dump()));
  EXPECT_EQ(ready_of(), "true");

  // Removing the folder changes what the next pass reports, which makes that pass visible from
  // outside.
  fs::remove(dir / "cache");
  link.clock->advance(1799s);
  // The condition never holds, so the loop simply runs for 50 ms of real time and gives a pass
  // that came too early the chance to show itself.
  link.run_until([] { return false; }, 50ms);
  EXPECT_EQ(ready_of(), "true");
  link.clock->advance(1s);
  ASSERT_TRUE(link.run_until([&] { return ready_of() == "false"; }));
  // The variable still holds the first report, so this compares the digest from before the folder
  // went with the one published now.
  EXPECT_NE(telemetry::model_inventory_digest(), report->digest);
  // The task repeats its pass periodically, so the test stops the event loop instead of waiting
  // for the task to finish.
  link.io.stop();
}

// Unusable and Io share 10, a mismatch is 8 and a failed task is 0; the other four cases give 255.
// The table names each case explicitly, so a changed code fails under that error's own text.
TEST(WeightsErrorClass, EachCaseMapsToItsFailureClass) {
  const std::vector<std::pair<WeightsError, std::uint8_t>> cases = {{WeightsError::invalid_manifest("x"), 255},
                                                                    {WeightsError::unusable("x"), 10},
                                                                    {WeightsError::mismatch("x"), 8},
                                                                    {WeightsError::marker_encoding("x"), 255},
                                                                    {WeightsError::operation_closed("x"), 255},
                                                                    {WeightsError::cancelled(), 255},
                                                                    {WeightsError::io("read", util::IoError{}), 10},
                                                                    {WeightsError::task_failed("x"), 0}};
  for (const auto& [error, code] : cases) EXPECT_EQ(weights_error_stage_code(error), code) << error.display();
}

}  // namespace
}  // namespace tlvn::cache
