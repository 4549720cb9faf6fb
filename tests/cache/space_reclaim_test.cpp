// The space reclaim before a staging, over a real hub whose repositories were
// aged with touch -d, against a controller that answers the eviction request
// through the connection's reader.
#include "cache/space_reclaim.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <sstream>

#include "cache/cache_repositories.hpp"
#include "cache/directory_size.hpp"
#include "cache/inventory_events.hpp"
#include "cache/ownership_marker.hpp"
#include "cache_link_support.hpp"
#include "core/disk_reservation.hpp"
#include "core/model_target_lock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/commands/command_task_list.hpp"
#include "link/session/inbound_handler.hpp"
#include "support/log_capture.hpp"
#include "support/private_tmpfs.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr double kTestGib = 1073741824.0;

// Sum of the regular files inside the hub's repository folders, as find sees
// them (markers beside the folders are not model bytes).
std::uint64_t model_file_bytes(const fs::path& hub) {
  const auto r = testing::run_process({"find", hub.string(), "-mindepth", "2", "-type", "f", "-printf", "%s\n"});
  std::uint64_t total = 0;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) total += std::stoull(line);
  return total;
}

void age(const fs::path& path, const char* when) {
  const auto r = testing::run_process({"touch", "-d", when, path.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A primary cache with three owned repositories, oldest first: org/old,
// org/mid, org/new; an unowned one (2019) and the node's own files beside them.
struct ReclaimHub {
  fs::path root;
  testing::HubFixture hub{root};
  explicit ReclaimHub(fs::path r, std::size_t unit = 1000) : root(std::move(r)) {
    hub.add_repo("org/old", testing::kRevisionA, {{"w.bin", std::string(unit, 'o')}});
    hub.add_repo("org/mid", testing::kRevisionA, {{"w.bin", std::string(2 * unit, 'm')}});
    hub.add_repo("org/new", testing::kRevisionA, {{"w.bin", std::string(3 * unit, 'n')}});
    hub.add_repo("org/stray", testing::kRevisionA, {{"w.bin", "s"}});
    for (const char* id : {"org/old", "org/mid", "org/new"}) hub.mark_owned(id);
    hub.add_sibling_dir("org/new", ".staging-tmp", {{"part", "p"}});
    age(hub.repo_dir("org/stray"), "2019-01-01");
    age(hub.repo_dir("org/old"), "2020-01-01");
    age(hub.repo_dir("org/mid"), "2021-01-01");
    age(hub.repo_dir("org/new"), "2022-01-01");
    age(fs::path(hub.repo_dir("org/new").string() + ".staging-tmp"), "2018-01-01");
  }
  std::uint64_t used() const {
    std::uint64_t total = 0;
    for (const auto& r : scan_cache_repositories(hub.hub())) total += r.size_bytes;
    return total;
  }
  std::uint64_t size_of(const char* id) const { return directory_size_bytes(hub.repo_dir(id)); }
};

struct ReclaimRun {
  std::optional<Json> request;  // the eviction request, when one was sent
  std::vector<Json> events;     // worker:models_event payloads
};

using Census = std::optional<std::vector<std::string>>;

// Runs one reclaim; the controller answers its request with `allowed`. The
// census taken after the answer is `census` unless `before_answer`, run while
// the request waits, sets `later` otherwise.
// A writer of the hub who is not the node (uid 2000, the hub made writable
// to all without the sticky bit) swaps two of its folders in one rename.
void exchange_as_hub_writer(const ReclaimHub& cache, std::string_view a, std::string_view b) {
  // The folders above the hub up to the test's own temporary folder.
  for (fs::path p = cache.root; p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path()) {
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    if (p.parent_path() == fs::temp_directory_path()) break;
  }
  fs::permissions(cache.hub.hub(), fs::perms(0777));
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(2000, 2000, 2000) != 0 || ::setresuid(2000, 2000, 2000) != 0)
      ::_exit(2);
    ::_exit(::renameat2(AT_FDCWD, cache.hub.repo_dir(a).c_str(), AT_FDCWD, cache.hub.repo_dir(b).c_str(),
                        RENAME_EXCHANGE) == 0
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // Sticky again before the node's removal: the node writes only there, and
  // the swap made meanwhile stays.
  fs::permissions(cache.hub.hub(), fs::perms(01777));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the hub writer could not swap the folders";
}

ReclaimRun run_reclaim(testing::CacheLink& link, const fs::path& destination, std::optional<double> budget_gb,
                       EvictionSettings settings, std::uint64_t needed, std::vector<std::string> census,
                       const Json& allowed, const std::function<void(Census& later)>& before_answer = {}) {
  ReclaimRun out;
  link::CommandTaskList tasks{link.io.get_executor()};
  auto later = std::make_shared<Census>(census);
  WorkloadCensusSource retake = [later]() -> boost::asio::awaitable<Census> { co_return *later; };
  auto done = link.spawn(
      reclaim_cache_space(link.ctx, destination, budget_gb, settings, needed, std::move(census), std::move(retake)));
  link.run_until([&] {
    while (auto m = link.receiver.try_receive()) {
      if (m->type == "worker:models_event") out.events.push_back(m->payload);
      if (m->type != "worker:eviction_advice_request") continue;
      out.request = m->payload;
      if (before_answer) before_answer(*later);
      Json frame{{"type", "cmd:eviction_advice_response"},
                 {"payload", {{"requestId", m->payload["requestId"]}, {"allowed", allowed}}},
                 {"timestamp", 1}};
      (void)link::handle_controller_message(frame.dump(), link.ctx, nullptr, tasks);
    }
    return testing::is_ready(done);
  });
  done.get();
  return out;
}

std::vector<std::string> offered(const ReclaimRun& run) {
  std::vector<std::string> out;
  if (run.request)
    for (const auto& c : (*run.request)["candidates"]) out.push_back(c["hfRepo"]);
  return out;
}

TEST(SpaceReclaim, DeletesTheAllowedOldestUntilTheBudgetHoldsAndReportsThemInOneEvent) {
  testing::LogCapture logs(true);
  testing::TempDir dir;
  ReclaimHub cache(dir / "cache");
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
  link.run(connection_inventory_baseline(link.ctx));
  const std::uint64_t before = model_file_bytes(cache.hub.hub());
  const std::uint64_t used = cache.used();
  const std::uint64_t old_size = cache.size_of("org/old");
  // Over budget by one byte more than the oldest holds: two must go.
  const double budget_gb = static_cast<double>(used - old_size - 1) / kTestGib;
  const auto run = run_reclaim(link, cache.root, budget_gb, {}, 0, {},
                               Json::parse(R"([{"hfRepo":"ORG/OLD"},{"hfRepo":"org/mid"},{"hfRepo":"org/new"}])"));

  ASSERT_TRUE(run.request);
  EXPECT_EQ(offered(run), (std::vector<std::string>{"org/old", "org/mid", "org/new"}));
  EXPECT_EQ((*run.request)["diskId"], cache.root.string());
  EXPECT_DOUBLE_EQ((*run.request)["neededGb"].get<double>(), static_cast<double>(old_size + 1) / kTestGib);
  EXPECT_FALSE(fs::exists(cache.hub.repo_dir("org/old")));
  EXPECT_FALSE(fs::exists(cache.hub.repo_dir("org/mid")));
  EXPECT_FALSE(fs::exists(fs::path(cache.hub.repo_dir("org/old").string() + ".tlvn.lock")));
  EXPECT_TRUE(fs::exists(cache.hub.repo_dir("org/new")));

  ASSERT_EQ(run.events.size(), 1u);
  EXPECT_EQ(run.events[0]["reason"], "evicted");
  EXPECT_EQ(run.events[0]["removed"].size(), 2u);
  double freed_gb = 0;
  for (const auto& r : logs.records("evicted to reclaim cache space")) freed_gb += r["fields"]["size_gb"].get<double>();
  EXPECT_DOUBLE_EQ(freed_gb * kTestGib, static_cast<double>(before - model_file_bytes(cache.hub.hub())));
  EXPECT_EQ(logs.count("cache still over its limit"), 0u);
}

// Which repositories are offered: owned ones unless unmanaged are allowed,
// never one a running workload names, never the node's own files.
struct OfferCase {
  const char* name;
  bool allow_unmanaged;
  std::vector<std::string> census;
  std::vector<std::string> offered;
};

TEST(SpaceReclaim, OffersOnlyRepositoryFoldersThatNoWorkloadNamesOldestFirst) {
  const std::vector<OfferCase> cases = {
      {"owned only", false, {}, {"org/old", "org/mid", "org/new"}},
      {"unmanaged allowed", true, {}, {"org/stray", "org/old", "org/mid", "org/new"}},
      {"named by a workload",
       true,
       {"vllm serve org/mid --port 8000", "x models--org--stray y"},
       {"org/old", "org/new"}},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ReclaimHub cache(dir / "cache");
    testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
    testing::LogCapture logs;
    const auto run =
        run_reclaim(link, cache.root, 1e-12, {std::nullopt, c.allow_unmanaged}, 0, c.census, Json::array());
    EXPECT_EQ(offered(run), c.offered) << c.name;
    EXPECT_TRUE(run.events.empty()) << c.name;
    EXPECT_EQ(logs.count("cache still over its limit after eviction — no more evictable models, proceeding anyway"), 1u)
        << c.name;
  }
}

TEST(SpaceReclaim, AnotherRevisionDeletesNothingAndWithoutBudgetOrFloorNothingIsAsked) {
  testing::TempDir dir;
  ReclaimHub cache(dir / "cache");
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
  auto run =
      run_reclaim(link, cache.root, 1e-12, {}, 0, {},
                  Json::parse(R"([{"hfRepo":"org/old","revision":")" + std::string(testing::kRevisionB) + R"("}])"));
  EXPECT_TRUE(run.request);
  EXPECT_TRUE(fs::exists(cache.hub.repo_dir("org/old")));
  EXPECT_TRUE(run.events.empty());

  run = run_reclaim(link, cache.root, std::nullopt, {0.0, true}, 1ull << 40, {}, Json::array());
  EXPECT_FALSE(run.request);
  run = run_reclaim(link, cache.root, 0.0, {std::nullopt, true}, 1ull << 40, {}, Json::array());
  EXPECT_FALSE(run.request);

  run = run_reclaim(link, cache.root, 1e-12, {}, 0, {},
                    Json::parse(R"([{"hfRepo":"org/old","revision":")" + std::string(testing::kRevisionA) + R"("}])"));
  EXPECT_FALSE(fs::exists(cache.hub.repo_dir("org/old")));
}

// What happens between the offer and the answer keeps an allowed model: a
// staging that holds it (writing it, or about to publish it), an engine
// launched on it, a staging that used it, or a census that cannot be taken.
TEST(SpaceReclaim, AnAllowedModelThatWasTakenUpWhileTheControllerDecidedStays) {
  using Hold = std::optional<ModelTargetGuard>;
  struct Case {
    const char* name;
    std::function<void(ReclaimHub&, Census&, Hold&, const ModelTargetLockRegistry&)> meanwhile;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"nothing happened", [](ReclaimHub&, Census&, Hold&, const ModelTargetLockRegistry&) {}, false},
      {"another staging holds it",
       [](ReclaimHub&, Census&, Hold& hold, const ModelTargetLockRegistry& locks) {
         auto taken = try_acquire_model_target_lock(locks.lock({"org/old", ModelTargetKind::Primary}));
         ASSERT_TRUE(taken);
         hold.emplace(std::move(*taken));
       },
       true},
      {"an engine was launched on it",
       [](ReclaimHub&, Census& later, Hold&, const ModelTargetLockRegistry&) {
         later = std::vector<std::string>{"vllm serve org/old --port 8000"};
       },
       true},
      {"a staging used it",
       [](ReclaimHub& cache, Census&, Hold&, const ModelTargetLockRegistry&) {
         age(cache.hub.repo_dir("org/old"), "now");
       },
       true},
      {"the census fails", [](ReclaimHub&, Census& later, Hold&, const ModelTargetLockRegistry&) { later.reset(); },
       true},
      // The folder at its name is another one now (an operator's model that
      // the node never owned, of the same age to the second): neither is removed.
      {"a hub writer swapped another folder onto its name",
       [](ReclaimHub& cache, Census&, Hold&, const ModelTargetLockRegistry&) {
         age(cache.hub.repo_dir("org/stray"), "2020-01-01");
         exchange_as_hub_writer(cache, "org/old", "org/stray");
       },
       true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    ReclaimHub cache(dir / "cache");
    testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
    Hold hold;
    const auto& locks = link.ctx->state->part<ModelTargetLockRegistry>();
    const auto run = run_reclaim(link, cache.root, 1e-12, {}, 0, {}, Json::parse(R"([{"hfRepo":"org/old"}])"),
                                 [&](Census& later) { c.meanwhile(cache, later, hold, locks); });
    EXPECT_EQ(offered(run), (std::vector<std::string>{"org/old", "org/mid", "org/new"})) << c.name;
    EXPECT_EQ(fs::exists(cache.hub.repo_dir("org/old")), c.kept) << c.name;
    EXPECT_EQ(fs::exists(testing::ownership_marker_of(cache.hub.repo_dir("org/old"))), c.kept) << c.name;
    EXPECT_EQ(run.events.empty(), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(cache.hub.repo_dir("org/stray"))) << c.name;
    hold.reset();
    // The reclaim gave its own hold back.
    EXPECT_TRUE(try_acquire_model_target_lock(locks.lock({"org/old", ModelTargetKind::Primary}))) << c.name;
  }
}

// The node's markers bound to their folders (as every staging now writes
// them), in place of the fixture's.
void bind_markers(const ReclaimHub& cache) {
  auto hub = util::DirFd::open_trusted(cache.hub.hub());
  ASSERT_TRUE(hub);
  for (const char* id : {"org/old", "org/mid", "org/new"}) {
    const std::string name = hf_repo_dir_name(id);
    const auto st = hub->stat_at(name);
    ASSERT_TRUE(st);
    ASSERT_TRUE(write_ownership_marker_at(*hub, name, build_cache_lock_record(id, std::nullopt, "node-1", "test"),
                                          identity_of(*st)));
  }
}

// Folders swapped by a hub writer before the scan: the owned name now holds
// an operator's folder (its marker is bound to the folder that left), and the
// node's folder stands under a name it holds no marker for. Neither is
// offered, and both stay.
TEST(SpaceReclaim, FoldersSwappedByAHubWriterAreNeitherOfferedNorRemoved) {
  testing::TempDir dir;
  ReclaimHub cache(dir / "cache");
  bind_markers(cache);
  exchange_as_hub_writer(cache, "org/old", "org/stray");
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
  const auto run =
      run_reclaim(link, cache.root, 1e-12, {}, 0, {}, Json::parse(R"([{"hfRepo":"org/old"},{"hfRepo":"org/stray"}])"));
  EXPECT_EQ(offered(run), (std::vector<std::string>{"org/mid", "org/new"}));
  EXPECT_TRUE(fs::exists(cache.hub.repo_dir("org/old") / "snapshots" / std::string(testing::kRevisionA) / "w.bin"));
  EXPECT_TRUE(fs::exists(cache.hub.repo_dir("org/stray") / "snapshots" / std::string(testing::kRevisionA) / "w.bin"));
  EXPECT_TRUE(run.events.empty());
}

// The free-space floor alone, on a filesystem of known size. The reclaim runs
// its disk work on the blocking pool, which a forked child has only when the
// parent never started it: the test runs alone in its process (as ctest runs it).
TEST(SpaceReclaim, AFloorAloneFreesWhatTheFloorLacks) {
  if (::testing::UnitTest::GetInstance()->test_to_run_count() != 1) GTEST_SKIP() << "needs a process of its own";
  testing::TempDir dir;
  const fs::path mount = dir / "cache";
  const auto manifest = testing::write_cache_manifest(dir.path(), mount);
  constexpr std::size_t kUnit = 10u << 20;
  const auto out = testing::run_with_private_tmpfs(mount, 300ull << 20, [&] {
    ReclaimHub cache(mount, kUnit);
    testing::CacheLink link(manifest);
    const std::uint64_t available = *statvfs_available_bytes(mount);
    // 15 MiB short: the oldest (10 MiB) is not enough, the next one is.
    const double floor_gb = static_cast<double>(available + (15u << 20)) / kTestGib;
    const auto run = run_reclaim(link, mount, std::nullopt, {floor_gb, false}, 0, {},
                                 Json::parse(R"([{"hfRepo":"org/old"},{"hfRepo":"org/mid"},{"hfRepo":"org/new"}])"));
    std::string result = fs::exists(cache.hub.repo_dir("org/old")) ? "old kept " : "old gone ";
    result += fs::exists(cache.hub.repo_dir("org/mid")) ? "mid kept " : "mid gone ";
    result += fs::exists(cache.hub.repo_dir("org/new")) ? "new kept" : "new gone";
    result += run.request ? " needed " + (*run.request)["neededGb"].dump() : " no request";
    return result;
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "old gone mid gone new kept needed " + Json(static_cast<double>(15u << 20) / kTestGib).dump());
}

// The node's own copies of other users' repositories (HUB/.tlvn-own-copies)
// take room like any repository of the node's: they count against the
// budget, are offered oldest first with the rest, and go when allowed; one a
// running workload names is never offered.
TEST(SpaceReclaim, TheNodesOwnCopiesCountAgainstTheBudgetAndGoByTheSameRules) {
  testing::TempDir dir;
  ReclaimHub cache(dir / "cache");
  testing::HubFixture own(cache.hub.hub() / ".tlvn-own-copies");
  for (const char* id : {"org/copy", "org/served"}) {
    own.add_repo(id, testing::kRevisionA, {{"w.bin", std::string(4000, 'c')}});
    own.mark_owned(id);
  }
  age(own.repo_dir("org/copy"), "2019-06-01");
  age(own.repo_dir("org/served"), "2019-06-01");
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), cache.root));
  link.run(connection_inventory_baseline(link.ctx));
  // The hub's own repositories alone fit; with the copies they do not.
  const double budget_gb = static_cast<double>(cache.used() + 1) / kTestGib;
  const auto run = run_reclaim(link, cache.root, budget_gb, {}, 0, {"vllm serve org/served --port 8000"},
                               Json::parse(R"([{"hfRepo":"org/copy"},{"hfRepo":"org/served"}])"));

  ASSERT_TRUE(run.request);
  EXPECT_EQ(offered(run), (std::vector<std::string>{"org/copy", "org/old", "org/mid", "org/new"}));
  EXPECT_FALSE(fs::exists(own.repo_dir("org/copy")));
  EXPECT_FALSE(fs::exists(testing::ownership_marker_of(own.repo_dir("org/copy"))));
  EXPECT_TRUE(fs::exists(own.repo_dir("org/served")));
  for (const char* id : {"org/old", "org/mid", "org/new"}) EXPECT_TRUE(fs::exists(cache.hub.repo_dir(id))) << id;
}

}  // namespace
}  // namespace tlvn::cache
