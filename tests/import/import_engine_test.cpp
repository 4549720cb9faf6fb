// The import driver on real folders, in process: a primary cache and sources
// beside it (the roots come from the environment), each request built from a
// probe as the controller builds it, the outbound channel read for the models
// event. The roads of hub sources, raw weights folders and consumed moves, the
// reconciliation's refusals and the recovery of a move interrupted between
// its two renames.
#include "import/import_engine.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <set>

#include "cache/hub_layout.hpp"
#include "cache/repo_state.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import_engine_fixtures.hpp"
#include "link/commands/module_context.hpp"
#include "import/import_payloads.hpp"
#include "modules/model_import/model_import_module.hpp"
#include "import/import_engine_routines.hpp"
#include "import/import_source.hpp"
#include "private_fixtures.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using engine_fixtures::SteppingClock;
using testing::kRevisionA;

const std::string kRev(kRevisionA);

struct DriverFixture {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path primary = base / "primary";
  fs::path hub_source = base / "sources" / "c";
  fs::path raw = base / "sources" / "raw";
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  boost::asio::io_context channel_io;
  link::OutboundReceiver receiver;
  std::shared_ptr<link::ModuleContext> context = std::make_shared<link::ModuleContext>();

  DriverFixture() {
    fs::create_directories(primary);
    ::setenv("TLVN_CACHE_HOST_PATH", primary.c_str(), 1);
    ::setenv("TLVN_MANIFEST_PATH", (base / "absent-manifest.json").c_str(), 1);
    ::unsetenv("HF_HOME");
    ::unsetenv("TLVN_MODELS_SHARED_PATH");
    auto [sender, rx] = link::make_outbound_channel(channel_io.get_executor(), 4096);
    receiver = rx;
    context->node_id = "node-1";
    context->clock = clock;
    context->outbound = sender;
    context->manifest_path = base / "absent-manifest.json";
  }

  [[nodiscard]] fs::path target(std::string_view repo) const {
    return primary / "hub" / cache::hf_repo_dir_name(repo);
  }

  // A request for every unit of the folder as a probe sees it now.
  [[nodiscard]] ImportRequest request(const fs::path& source, ImportMode mode,
                                                 std::optional<std::string> slug = std::nullopt) const {
    auto probed = inspect_import_source(std::nullopt, source.native(), [] { return WalkResult{}; });
    EXPECT_TRUE(probed) << probed.error().display();
    ImportRequest r;
    r.operation_id = "op-1";
    r.path = source.native();
    r.mode = mode;
    r.slug = std::move(slug);
    r.expected = probed->response();
    for (const auto& unit : r.expected.units) r.selected_unit_ids.push_back(unit.id());
    return r;
  }

  struct Ran {
    ImportResult<ImportOutcome> result;
    std::size_t models_events = 0;
  };
  Ran run(ImportRequest request) {
    auto operation = new_import_operation(std::move(request));
    return run_operation(operation);
  }
  Ran run_operation(const ModelImportOperationPtr& operation) {
    Ran out{engine_fixtures::run_async(run_import_engine(modules::import_environment(context), operation)), 0};
    while (auto message = receiver.try_receive()) {
      if (message->type == "worker:models_event") ++out.models_events;
    }
    return out;
  }
  // Runs `operation` on a loop of its own and cancels it once `cancel_now`
  // holds, looked at every 5 ms. Nothing when the run never ended.
  std::optional<ImportResult<ImportOutcome>> run_cancelled_when(const ModelImportOperationPtr& operation,
                                                 const std::function<bool()>& cancel_now) {
    boost::asio::io_context io;
    std::optional<ImportResult<ImportOutcome>> result;
    boost::asio::co_spawn(io, run_import_engine(modules::import_environment(context), operation),
                          [&](std::exception_ptr, ImportResult<ImportOutcome> r) { result = std::move(r); });
    boost::asio::steady_timer poll(io);
    std::function<void()> check = [&] {
      if (cancel_now()) {
        cancel_import_operation(*operation);
        return;
      }
      poll.expires_after(std::chrono::milliseconds(5));
      poll.async_wait([&](boost::system::error_code) { check(); });
    };
    check();
    io.run();
    return result;
  }
};

std::string text_of(const ImportResult<ImportOutcome>& r) {
  if (!r) return "error: " + r.error().display();
  return import_outcome_json(*r).dump();
}

std::string outcome(const std::string& status, const std::string& published, const std::string& failed,
                    const std::string& summary) {
  return R"({"operationId":"op-1","status":")" + status + R"(","published":[)" + published + R"(],"failed":[)" +
         failed + R"(],"summary":")" + summary + R"("})";
}
std::string published(const std::string& repo, const std::string& rev, std::uint64_t size, bool present) {
  return R"({"hfRepo":")" + repo + R"(","revision":")" + rev + R"(","sizeBytes":)" + std::to_string(size) +
         R"(,"outcome":")" + (present ? "already_present" : "published") + R"("})";
}
std::string failed(const std::string& repo, const std::string& reason) {
  return R"({"hfRepo":")" + repo + R"(","reason":")" + reason + R"("})";
}

// Two repositories of a hub cache: a/x (21 bytes), b/y (13 bytes).
void two_repositories(testing::HubFixture& hub) {
  hub.add_repo("a/x", kRevisionA, {{"config.json", "{\"a\":1}"}, {"model.safetensors", "weights of a/x"}});
  hub.add_repo("b/y", kRevisionA, {{"config.json", "{}"}, {"sub/model.safetensors", "b/y weights"}});
}

const std::string kAx = "a/x@" + kRev + " \u2014 ";
const std::string kBy = "b/y@" + kRev + " \u2014 ";

// Hub roads whose folder changes between the probe and the import, each with
// the text the run ends with or the outcome it reports.
struct HubCase {
  const char* name;
  ImportMode mode;
  std::function<void(DriverFixture&, testing::HubFixture&)> after_probe;
  std::string expected;
  std::size_t models_events;
};

TEST(ImportEngine, HubRoadsAfterTheProbe) {
  const std::string absent_consumed = "destination is absent after the source was consumed";
  const std::vector<HubCase> cases = {
      {"copy publishes both", ImportMode::Copy, [](auto&, auto&) {},
       outcome("completed", published("a/x", kRev, 21, false) + "," + published("b/y", kRev, 13, false), "",
               kAx + "published; " + kBy + "published"),
       1},
      {"source deleted", ImportMode::Copy, [](DriverFixture& f, auto&) { fs::remove_all(f.hub_source); },
       "error: model import source no longer exists", 0},
      {"primary hub cannot be made", ImportMode::Copy,
       [](DriverFixture& f, auto&) { testing::write_file(f.primary / "hub", "a file at the hub's name"); },
       "error: cannot create primary model hub: Not a directory (os error 20)", 0},
      {"file added", ImportMode::Link,
       [](auto&, testing::HubFixture& hub) {
         testing::write_file(hub.repo_dir("a/x") / "snapshots" / kRev / "extra.bin", "more");
       },
       "error: model import source changed since the preflight; probe the folder again", 0},
      {"move, one already present", ImportMode::Move,
       [](DriverFixture& f, testing::HubFixture& hub) {
         testing::HubFixture cache(f.primary);
         cache.add_repo("a/x", kRevisionA, {{"config.json", "{\"a\":1}"}, {"model.safetensors", "weights of a/x"}});
         cache.mark_owned("a/x");
         // The cache copy has the same tree as the source's.
         EXPECT_TRUE(fs::exists(hub.repo_dir("a/x")));
       },
       "", 1},
      {"move after the source is gone, one destination missing", ImportMode::Move,
       [](DriverFixture& f, testing::HubFixture& hub) {
         testing::HubFixture cache(f.primary);
         cache.add_repo("b/y", kRevisionA, {{"config.json", "{}"}, {"sub/model.safetensors", "b/y weights"}});
         cache.mark_owned("b/y");
         fs::remove_all(f.hub_source);
         (void)hub;
       },
       "", 1},
      {"stray repository beside the planned ones", ImportMode::Move,
       [](auto&, testing::HubFixture& hub) { hub.add_repo("c/z", kRevisionA, {{"config.json", "{}"}}); },
       "error: move source contains unexpected repository models--c--z", 0},
      {"move retried after a/x left the source", ImportMode::Move,
       [](DriverFixture& f, testing::HubFixture& hub) {
         testing::HubFixture cache(f.primary);
         cache.add_repo("a/x", kRevisionA, {{"config.json", "{\"a\":1}"}, {"model.safetensors", "weights of a/x"}});
         cache.mark_owned("a/x");
         fs::remove_all(hub.repo_dir("a/x"));
       },
       outcome("completed", published("a/x", kRev, 61, true) + "," + published("b/y", kRev, 53, false), "",
               kAx + "already present; " + kBy + "published"),
       1},
      {"move retried after a/x left the source and never arrived", ImportMode::Move,
       [](auto&, testing::HubFixture& hub) { fs::remove_all(hub.repo_dir("a/x")); },
       outcome("partial", published("b/y", kRev, 53, false),
               failed("a/x", "destination is absent after the repository was consumed"),
               kBy + "published; a/x \u2014 failed: destination is absent after the repository was consumed"),
       1},
      {"source moved and linked back", ImportMode::Move,
       [](DriverFixture& f, auto&) {
         fs::rename(f.hub_source, f.base / "sources" / "moved");
         fs::create_directory_symlink(f.base / "sources" / "moved", f.hub_source);
       },
       "error: move source no longer resolves to its preflight path", 0},
      {"repository replaced by a link", ImportMode::Move,
       [](DriverFixture& f, testing::HubFixture& hub) {
         fs::rename(hub.repo_dir("a/x"), f.base / "elsewhere");
         fs::create_directory_symlink(f.base / "elsewhere", hub.repo_dir("a/x"));
       },
       "error: residual repository a/x is not a real directory", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverFixture f;
    testing::HubFixture hub(f.hub_source);
    two_repositories(hub);
    auto request = f.request(f.hub_source, c.mode);
    c.after_probe(f, hub);
    const auto ran = f.run(std::move(request));
    const std::string text = text_of(ran.result);
    if (std::string(c.name) == "move, one already present") {
      ASSERT_TRUE(ran.result) << text;
      // The tree size of a/x in the cache equals the source's: present.
      EXPECT_EQ(ran.result->imported.size(), 2u) << text;
      EXPECT_TRUE(ran.result->imported.at(0).already_present) << text;
      EXPECT_FALSE(ran.result->imported.at(1).already_present) << text;
      EXPECT_FALSE(fs::exists(hub.repo_dir("a/x"))) << "a moved source that was present is removed";
      EXPECT_FALSE(fs::exists(hub.repo_dir("b/y")));
      EXPECT_EQ(cache::read_repo_revision(f.target("b/y")), kRev);
    } else if (std::string(c.name) == "move after the source is gone, one destination missing") {
      ASSERT_TRUE(ran.result) << text;
      ASSERT_EQ(ran.result->failed.size(), 1u) << text;
      EXPECT_EQ(ran.result->failed[0].hf_repo, "a/x");
      EXPECT_EQ(ran.result->failed[0].reason, absent_consumed);
      EXPECT_EQ(ran.result->status, ImportStatus::Partial) << text;
      ASSERT_EQ(ran.result->imported.size(), 1u);
      EXPECT_TRUE(ran.result->imported[0].already_present);
    } else {
      EXPECT_EQ(text, c.expected);
    }
    // The inventory is the process's: a case repeating an earlier one's
    // repositories changes nothing to report. A fatal ending sends none.
    if (c.models_events == 0) {
      EXPECT_EQ(ran.models_events, 0u) << text;
    }
  }
}

// A consumed move whose plan keeps an unselected repository cannot be
// finished: that repository had to stay in a source that is gone. With the
// source still there, an unselected repository deleted by hand is refused.
TEST(ImportEngine, ConsumedMovesWithAnUnselectedRepository) {
  DriverFixture f;
  testing::HubFixture hub(f.hub_source);
  two_repositories(hub);
  auto request = f.request(f.hub_source, ImportMode::Move);
  request.selected_unit_ids.resize(1);  // a/x only
  fs::remove_all(hub.repo_dir("b/y"));
  EXPECT_EQ(text_of(f.run(request).result),
            "error: unselected repository b/y is absent from the residual move source");
  fs::remove_all(f.hub_source);
  EXPECT_EQ(text_of(f.run(request).result),
            "error: move source is absent while an unselected repository must remain present");
}

// A move whose echoed plan names a repository the probe never lists (nested
// beside the scanned hub, its figures matching exactly): refused before
// anything moves.
TEST(ImportEngine, AMoveOfARepositoryTheProbeNeverListsIsRefused) {
  DriverFixture f;
  testing::HubFixture hub(f.hub_source);
  two_repositories(hub);
  auto request = f.request(f.hub_source, ImportMode::Move);
  const fs::path nested = testing::HubFixture(f.hub_source / "deep").add_repo("evil/x", kRevisionA, {{"w.bin", "w"}});
  const auto other = f.request(f.hub_source / "deep", ImportMode::Move);
  ProbeRepository repo = other.expected.repositories.at(0);
  repo.source_relative_path = "deep/hub/models--evil--x";
  request.expected.repositories.push_back(repo);
  request.expected.units.push_back(other.expected.units.at(0));
  request.expected.repo_count += 1;
  request.expected.total_bytes += repo.size_bytes;
  request.selected_unit_ids.push_back(other.expected.units.at(0).id());
  const auto ran = f.run(std::move(request));
  EXPECT_EQ(text_of(ran.result), "error: residual repository evil/x is not a repository the probe of its source lists");
  EXPECT_TRUE(fs::exists(nested / "snapshots" / kRev / "w.bin"));
  EXPECT_TRUE(fs::exists(hub.repo_dir("a/x")));
  EXPECT_FALSE(fs::exists(f.target("a/x")));
}

// A move interrupted between its renames: the repository lies whole in its
// marked staging directory, the source and the target are gone. The retry
// publishes it; an incomplete one is reported absent and left in place.
TEST(ImportEngine, RetryPublishesAMoveLeftBetweenItsRenames) {
  for (const bool complete : {true, false}) {
    SCOPED_TRACE(complete ? "complete" : "incomplete");
    DriverFixture f;
    testing::HubFixture hub(f.hub_source);
    hub.add_repo("a/x", kRevisionA, {{"config.json", "{\"a\":1}"}, {"model.safetensors", "weights of a/x"}});
    auto request = f.request(f.hub_source, ImportMode::Move);
    fs::create_directories(f.primary / "hub");
    auto staging = import_staging_path(f.target("a/x"), kRev);
    ASSERT_TRUE(staging);
    fs::rename(hub.repo_dir("a/x"), *staging);
    // Bound to the moved folder, as the move marks it before its rename.
    struct stat moved {};
    ASSERT_EQ(::lstat(staging->c_str(), &moved), 0);
    testing::write_file(staging_identity_path(*staging),
                        cache::bound_mark_text(kMovedRepositoryTag, cache::identity_of(moved)));
    if (!complete) fs::remove(fs::canonical(*staging / "snapshots" / kRev / "model.safetensors"));
    fs::remove_all(f.hub_source);

    const auto ran = f.run(request);
    ASSERT_TRUE(ran.result) << text_of(ran.result);
    if (complete) {
      // The size of the whole repository folder: blobs and refs.
      EXPECT_EQ(text_of(ran.result), outcome("completed", published("a/x", kRev, 61, false), "",
                                             kAx + "published"));
      EXPECT_EQ(testing::read_text(f.target("a/x") / "snapshots" / kRev / "model.safetensors"), "weights of a/x");
      EXPECT_FALSE(fs::exists(*staging));
      EXPECT_FALSE(fs::exists(staging_identity_path(*staging)));
      EXPECT_TRUE(fs::exists(fs::path(f.target("a/x").string() + ".tlvn.lock")));
    } else {
      EXPECT_EQ(text_of(ran.result),
                outcome("failed", "", failed("a/x", "destination is absent after the source was consumed"),
                        "a/x \u2014 failed: destination is absent after the source was consumed"));
      EXPECT_TRUE(fs::exists(*staging));
      EXPECT_FALSE(fs::exists(f.target("a/x")));
    }
  }
}

// Raw weights folders: a copy publishes tlvn/SLUG at its content root; a
// second proof, a slug taken by other content, a move into the same content
// and retries of a consumed move.
TEST(ImportEngine, PrivateRoads) {
  DriverFixture f;
  private_fixtures::make_raw_folder(f.raw);
  const auto copy = f.run(f.request(f.raw, ImportMode::Copy, "my-model"));
  ASSERT_TRUE(copy.result) << text_of(copy.result);
  ASSERT_EQ(copy.result->imported.size(), 1u);
  const std::string root = copy.result->imported[0].revision;
  EXPECT_EQ(root.size(), 64u);
  EXPECT_EQ(cache::read_repo_revision(f.target("tlvn/my-model")), root);
  EXPECT_FALSE(copy.result->imported[0].already_present);
  EXPECT_EQ(copy.models_events, 1u);

  auto wrong = f.request(f.raw, ImportMode::Copy, "my-model");
  wrong.expected_root_sha256 = std::string(64, '0');
  EXPECT_EQ(text_of(f.run(wrong).result),
            "error: private model content root is " + root + ", expected persisted proof " + std::string(64, '0'));

  // Other weights under the same slug.
  const fs::path other = f.base / "sources" / "other";
  testing::write_file(other / "w.bin", "other weights");
  const auto taken = f.run(f.request(other, ImportMode::Copy, "my-model"));
  ASSERT_TRUE(taken.result) << text_of(taken.result);
  ASSERT_EQ(taken.result->failed.size(), 1u) << text_of(taken.result);
  EXPECT_TRUE(taken.result->failed[0].reason.ends_with(
      ". Choose a new slug, or delete the existing model and import it again"))
      << taken.result->failed[0].reason;

  // A move of the same content: the source goes, the cache holds it already.
  auto move = f.request(f.raw, ImportMode::Move, "my-model");
  const auto moved = f.run(move);
  const std::uint64_t size = copy.result->imported[0].size_bytes;
  EXPECT_EQ(text_of(moved.result), outcome("completed", published("tlvn/my-model", root, size, true), "",
                                           "tlvn/my-model@" + root + " \u2014 already present"));
  EXPECT_FALSE(fs::exists(f.raw));

  // Retried after the source is gone: without the proof it cannot be proven.
  EXPECT_EQ(text_of(f.run(move).result),
            outcome("failed", "",
                    failed("tlvn/my-model",
                           "source was consumed but the expected rootSha256 proof was not persisted; verify the "
                           "destination manually before retrying"),
                    "tlvn/my-model \u2014 failed: source was consumed but the expected rootSha256 proof was not "
                    "persisted; verify the destination manually before retrying"));
  move.expected_root_sha256 = root;
  const auto proven = f.run(move);
  ASSERT_TRUE(proven.result) << text_of(proven.result);
  ASSERT_EQ(proven.result->imported.size(), 1u) << text_of(proven.result);
  EXPECT_TRUE(proven.result->imported[0].already_present);
}

// A private move interrupted between its renames: the marked staging
// directory holds the repository, the source is gone. The retry, with the
// persisted proof, publishes it once every file hashes to its manifest; a
// file changed in place (same size) leaves it where it is, reported absent.
TEST(ImportEngine, RetryPublishesAPrivateMoveLeftBetweenItsRenames) {
  for (const bool intact : {true, false}) {
    SCOPED_TRACE(intact ? "intact" : "changed");
    DriverFixture f;
    private_fixtures::make_raw_folder(f.raw);
    auto move = f.request(f.raw, ImportMode::Move, "my-model");
    // The repository a move stages, made here by a copy and taken back
    // to its staging name.
    const auto copy = f.run(f.request(f.raw, ImportMode::Copy, "my-model"));
    ASSERT_TRUE(copy.result) << text_of(copy.result);
    const std::string root = copy.result->imported.at(0).revision;
    const fs::path target = f.target("tlvn/my-model");
    auto staging = import_staging_path(target, root);
    ASSERT_TRUE(staging);
    fs::rename(target, *staging);
    fs::permissions(*staging, fs::perms::owner_all);  // the node's private staging folder
    fs::remove(fs::path(target.string() + ".tlvn.lock"));
    fs::remove(fs::path(target.string() + ".tlvn.manifest.ok"));
    // Bound to the moved folder, as the move marks it before its rename.
    struct stat moved {};
    ASSERT_EQ(::lstat(staging->c_str(), &moved), 0);
    testing::write_file(staging_identity_path(*staging),
                        cache::bound_mark_text(kMovedRepositoryTag, cache::identity_of(moved)));
    if (!intact) testing::write_file(*staging / "snapshots" / root / "B.bin", "X weights");
    fs::remove_all(f.raw);
    move.expected_root_sha256 = root;

    const auto ran = f.run(move);
    ASSERT_TRUE(ran.result) << text_of(ran.result);
    if (intact) {
      ASSERT_EQ(ran.result->imported.size(), 1u) << text_of(ran.result);
      EXPECT_FALSE(ran.result->imported[0].already_present);
      EXPECT_EQ(cache::read_repo_revision(target), root);
      EXPECT_TRUE(fs::exists(fs::path(target.string() + ".tlvn.manifest.ok")));
      EXPECT_FALSE(fs::exists(*staging));
      EXPECT_EQ(fs::status(target).permissions(), fs::perms(0755)) << "published with the hub's mode";
      // Now a plain retry finds it present.
      const auto again = f.run(move);
      ASSERT_TRUE(again.result) << text_of(again.result);
      EXPECT_TRUE(again.result->imported.at(0).already_present) << text_of(again.result);
    } else {
      ASSERT_EQ(ran.result->failed.size(), 1u) << text_of(ran.result);
      EXPECT_EQ(ran.result->failed[0].reason, "destination is absent after the source was consumed");
      EXPECT_TRUE(fs::exists(*staging));
      EXPECT_FALSE(fs::exists(target));
      EXPECT_FALSE(fs::exists(fs::path(target.string() + ".tlvn.manifest.ok")));
    }
  }
}

// Three repositories, the third's target lock held elsewhere: the run is
// cancelled while it waits there. The two published before the fatal ending
// are announced in one models event, and the third is not.
TEST(ImportEngine, AFatalEndingAnnouncesWhatWasPublished) {
  DriverFixture f;
  testing::HubFixture hub(f.hub_source);
  for (const char* repo : {"fatal/a1", "fatal/a2", "fatal/a3"}) {
    hub.add_repo(repo, kRevisionA, {{"config.json", "{}"}, {"model.safetensors", std::string("weights of ") + repo}});
  }
  auto operation = new_import_operation(f.request(f.hub_source, ImportMode::Copy));
  auto held = try_acquire_model_target_lock(
      f.context->state->part<ModelTargetLockRegistry>().lock({"fatal/a3", ModelTargetKind::Primary}));
  ASSERT_TRUE(held);
  // Cancelled once the run waits for the third lock: the second is published by then.
  const auto result = f.run_cancelled_when(operation, [&] {
    return fs::exists(f.target("fatal/a2") / "refs" / "main") && operation->cancel_notifier.waiting() > 0;
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "error: Model folder import cancelled by the operator");
  std::vector<link::Json> events;
  while (auto message = f.receiver.try_receive()) {
    if (message->type == "worker:models_event") events.push_back(message->payload);
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "imported");
  std::set<std::string> added;
  for (const auto& entry : events[0].value("added", link::Json::array())) added.insert(entry["hfRepo"]);
  EXPECT_EQ(added, (std::set<std::string>{"fatal/a1", "fatal/a2"})) << events[0].dump();
  EXPECT_FALSE(fs::exists(f.target("fatal/a3")));
}

// An import queued behind another holder of its target's lock ends at once
// when it is cancelled, and never touches the target.
TEST(ImportEngine, CancelWhileWaitingForATargetLock) {
  DriverFixture f;
  testing::HubFixture hub(f.hub_source);
  two_repositories(hub);
  auto operation = new_import_operation(f.request(f.hub_source, ImportMode::Copy));
  auto held = try_acquire_model_target_lock(
      f.context->state->part<ModelTargetLockRegistry>().lock({"a/x", ModelTargetKind::Primary}));
  ASSERT_TRUE(held);
  // Cancelled once the run listens for cancellation, which it does only
  // while it waits for a target lock.
  const auto result = f.run_cancelled_when(operation, [&] { return operation->cancel_notifier.waiting() > 0; });
  ASSERT_TRUE(result);
  EXPECT_EQ(text_of(*result), "error: Model folder import cancelled by the operator");
  EXPECT_FALSE(fs::exists(f.target("a/x")));
}

}  // namespace
}  // namespace tlvn::import
