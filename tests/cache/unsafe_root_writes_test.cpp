// A hub where users other than root and the node may move entries (0777, no
// sticky bit) gets no write of the node's at all: each writer of the cache
// and of a mounted origin is refused at once with the one text that names
// the folder, its owner and mode and the fix, and the hub (another user's
// private repository in it, the node's own repositories and leftovers) is
// left exactly as it was. Reads of it go on.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cache/cache_names.hpp"
#include "cache/cache_repositories.hpp"
#include "cache/cache_scans.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/model_origin.hpp"
#include "cache/plan_staging_sweep.hpp"
#include "cache/purge.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "cache/snapshot_listing.hpp"
#include "cache/storage_status.hpp"
#include "cache/weights_verification.hpp"
#include "core/command_state.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace unsafe_root_writes_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::kRevisionB;

// The user whose private repository lies in the hub.
constexpr uid_t kUserUid = 1001;
// A part of the refusal's one text.
constexpr std::string_view kRefusal = "lets users other than root and the worker move entries in it";

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct NoEvents final : CopyProgressObserver {
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

std::map<std::string, std::string> owned_tree(const fs::path& dir) { return tlvn::testing::owned_tree_entries(dir); }

// A primary hub and a mounted origin's hub, both 0777; the folders above
// them open for the other users to pass. In each: a repository of the
// node's (marked its own), uid 1001's private repository, and a leftover
// staging folder of the node's that a sweep or a purge would take.
struct OpenHubs {
  tlvn::testing::TempDir tmp;
  HubFixture source{tmp.path() / "source"};
  HubFixture primary{tmp.path() / "primary"};
  HubFixture origin{tmp.path() / "origin"};
  fs::path from = source.add_repo("org/new", kRevisionA, {{"a.bin", "abc"}, {"config.json", "{}"}});
  std::shared_ptr<tlvn::testing::ManualClock> clock = std::make_shared<tlvn::testing::ManualClock>();

  OpenHubs() {
    for (HubFixture* hub : {&primary, &origin}) {
      hub->add_repo("org/mine", kRevisionA, {{"w.bin", "mine"}});
      hub->mark_owned("org/mine");
      add_users_repository(*hub);
      add_node_leftovers(hub->hub());
      for (fs::path p = hub->hub(); p != tmp.path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
      ::chmod(hub->hub().c_str(), 0777);
    }
    ::chmod(tmp.path().c_str(), 0755);
  }

  // A partial staging of the node's, a day old, and a removal folder of
  // the node's own (private, its mark bound to it) that a sweep takes.
  static void add_node_leftovers(const fs::path& hub) {
    auto dir = util::DirFd::open_trusted(hub);
    ASSERT_TRUE(dir);
    auto parent = dir->make_private_dirs(".staging-tmp/models--org--mine");
    ASSERT_TRUE(parent);
    ASSERT_TRUE(hold_plan_staging(*parent, kRevisionB, real_now_ms() - 24 * 3600 * 1000));
    tlvn::testing::write_file(hub / ".staging-tmp" / "models--org--mine" / std::string(kRevisionB) / "w.part",
                              "partial");
    const fs::path removing = hub / (std::string(kRemovingPrefix) + "0123456789abcdef");
    fs::create_directories(removing);
    ::chmod(removing.c_str(), 0700);
    tlvn::testing::write_file(removing / "partial.bin", "partial");
    struct stat st {};
    ASSERT_EQ(::lstat(removing.c_str(), &st), 0);
    tlvn::testing::write_file(removing / std::string(kStagingRevisionFile),
                              fmt::format("{}\nbound {} {}\n", kRevisionA, st.st_dev, st.st_ino));
  }

  static void add_users_repository(HubFixture& hub) {
    const fs::path repo = hub.add_repo("user/private", kRevisionB, {{"model.safetensors", "weights of 1001"}});
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      EXPECT_EQ(::lchown(e.path().c_str(), kUserUid, kUserUid), 0);
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
    }
    EXPECT_EQ(::lchown(repo.c_str(), kUserUid, kUserUid), 0);
    ::chmod(repo.c_str(), 0700);
  }

  [[nodiscard]] ModelOriginPtr mounted() const {
    return open_model_origin(SharedOrigin{PathOrigin{(tmp.path() / "origin").string()}});
  }
};

struct Row {
  const char* name;
  // The node's call; its error text, or "ok".
  std::function<std::string(OpenHubs&)> call;
  // Which hub it would write.
  bool origin = false;
  // A call that returns nothing (a sweep): only its leaving the hub as it was counts.
  bool silent = false;
};

const Row kRows[] = {
    {"a referenced-cache copy into the hub",
     [](OpenHubs& h) {
       const auto done = copy_into_cache(h.from, h.primary.repo_dir("org/new"), CopyContext{});
       return done ? std::string("ok") : done.error().display();
     }},
    {"a copy between hubs",
     [](OpenHubs& h) {
       const auto done = tlvn::testing::run_on_own_context(
           copy_repo_between_hubs(h.from, h.primary.repo_dir("org/new"), std::make_shared<NoEvents>()));
       return done ? std::string("ok") : done.error().display();
     }},
    {"a purge of the repository's partial state",
     [](OpenHubs& h) {
       CommandState state;
       const auto done = purge_partial_state(state, h.primary.hub().parent_path(), "org/mine");
       return done ? std::string("ok") : done.error();
     }},
    {"an eviction of the node's own repository",
     [](OpenHubs& h) {
       for (const auto& entry : scan_cache_repositories(h.primary.hub())) {
         if (entry.name != "models--org--mine") continue;
         return remove_evicted_repository(entry).value_or("ok");
       }
       return std::string("not listed");
     }},
    {"the partial staging sweep",
     [](OpenHubs& h) {
       const auto swept =
           sweep_stale_plan_stagings(h.primary.hub().parent_path(), real_now_ms() + 40LL * 24 * 3600 * 1000, 24h);
       return fmt::format("removed {}", swept.removed.size());
     },
     false, true},
    {"a seed into the mounted origin",
     [](OpenHubs& h) {
       OriginPublishRequest job{.repo_dir_name = "models--org--new",
                                .local_repo = h.from,
                                .ownership_record = R"({"source":"seed"})",
                                .staging_owner = StagingOwner{"node-a", "machine-a"}};
       const auto done = tlvn::testing::run_on_own_context(h.mounted()->publish(std::move(job), h.clock));
       return done ? std::string("ok") : done.error().display();
     },
     true},
    {"a removal from the mounted origin",
     [](OpenHubs& h) {
       const auto done = tlvn::testing::run_on_own_context(h.mounted()->remove_repo("org/mine", h.clock));
       return done ? std::string("ok") : done.error().display();
     },
     true},
    {"the mounted origin's sweep",
     [](OpenHubs& h) {
       const auto origin = h.mounted();
       tlvn::testing::run_on_own_context(origin->sweep_stale("models--org--mine", h.clock));
       h.clock->advance(2h);
       tlvn::testing::run_on_own_context(origin->sweep_stale("models--org--mine", h.clock));
       return std::string("swept");
     },
     true, true},
};

TEST(UnsafeRootWrites, EveryWriteIntoAHubOthersMayMoveEntriesInIsRefusedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a repository to another user";
  for (const auto& row : kRows) {
    SCOPED_TRACE(row.name);
    OpenHubs h;
    const fs::path hub = row.origin ? h.origin.hub() : h.primary.hub();
    const auto before = owned_tree(hub);
    const std::string done = row.call(h);
    EXPECT_EQ(owned_tree(hub), before) << done;
    if (row.silent) continue;
    EXPECT_NE(done.find(kRefusal), std::string::npos) << done;
    EXPECT_NE(done.find(fmt::format("the folder \"{}\" (owner uid 0, mode 0777)", hub.string())), std::string::npos)
        << done;
    EXPECT_NE(done.find(fmt::format("`chmod +t {0}` or `chmod go-w {0}`", hub.string())), std::string::npos) << done;
  }
}

// The same hubs are still read: the inventory lists both repositories, and
// the status says the root is not written, and why.
TEST(UnsafeRootWrites, AHubOthersMayMoveEntriesInIsStillReadAndReportedNotWritable) {
  OpenHubs h;
  std::vector<std::string> names;
  for (const auto& entry : scan_cache_repositories(h.primary.hub())) names.push_back(entry.name);
  for (const std::string name : {"models--org--mine", "models--user--private"})
    EXPECT_NE(std::ranges::find(names, name), names.end()) << name;
  EXPECT_EQ(read_repo_revision(h.primary.repo_dir("org/mine")), std::string(kRevisionA));

  const DirAccess access = probe_dir_access(h.primary.hub().parent_path());
  EXPECT_TRUE(access.exists);
  EXPECT_TRUE(access.readable);
  EXPECT_FALSE(access.writable);
  ASSERT_TRUE(access.refusal);
  EXPECT_NE(access.refusal->find(kRefusal), std::string::npos) << *access.refusal;
  CacheStatusReport report;
  fill_local_readiness(h.primary.hub().parent_path().string(), report);
  EXPECT_FALSE(report.local_ok);
  EXPECT_EQ(report.local_reason, access.refusal);

  CacheRoots roots;
  roots.primary.host_path = h.primary.hub().parent_path().string();
  roots.shared_origin = PathOrigin{h.origin.hub().parent_path().string()};
  const auto refused = unsafe_write_roots(roots);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].first, roots.primary.host_path);
  EXPECT_EQ(refused[1].first, h.origin.hub().parent_path().string());
  EXPECT_NE(refused[1].second.find(fmt::format("the folder \"{}\"", h.origin.hub().string())), std::string::npos)
      << refused[1].second;

  // Made sticky, the same hub is written again.
  ::chmod(h.primary.hub().c_str(), 01777);
  EXPECT_TRUE(probe_dir_access(h.primary.hub().parent_path()).writable);
  const auto copied = copy_into_cache(h.from, h.primary.repo_dir("org/new"), CopyContext{});
  EXPECT_TRUE(copied) << copied.error().display();
}

// Verification still reads such a hub and answers, but leaves no marker in
// it; the same hub made sticky gets the node's marker from the same call.
TEST(UnsafeRootWrites, VerificationInAHubOthersMayMoveEntriesInAnswersAndLeavesNoMarker) {
  struct Reader {
    const char* name;
    const char* answer;
    std::function<std::string(const fs::path& repo)> call;
  };
  const auto snapshot_of = [](const fs::path& repo) { return repo / "snapshots" / std::string(kRevisionA); };
  WeightsManifest manifest;
  manifest.files = {{"w.bin", util::sha256_hex("mine"), 4}};
  manifest.total_size = 4;
  manifest.root_sha256 = compute_weights_root_sha256(manifest.files);
  const Reader readers[] = {
      {"the listing of a revision for a peer (describe_model_files)", "listed",
       [&](const fs::path& repo) {
         const auto listed = list_snapshot_for_transfer(repo, snapshot_of(repo), "node-1");
         if (!listed) return listed.error().display();
         return *listed == manifest ? std::string("listed") : std::string("another listing");
       }},
      {"a weights verification", "verified",
       [&](const fs::path& repo) {
         const auto verified = run_weights_verification(
             {repo, snapshot_of(repo), manifest, "node-1", true},
             [](std::optional<std::uint64_t>) -> std::expected<void, WeightsError> { return {}; });
         return verified ? std::string("verified") : verified.error().display();
       }},
  };
  for (const auto& reader : readers) {
    for (const mode_t mode : {0777, 01777}) {
      SCOPED_TRACE(fmt::format("{} in a hub of mode {:o}", reader.name, mode));
      OpenHubs h;
      ::chmod(h.primary.hub().c_str(), mode);
      const fs::path repo = h.primary.repo_dir("org/mine");
      const auto before = owned_tree(h.primary.hub());
      EXPECT_EQ(reader.call(repo), reader.answer);
      if (mode == 0777) {
        EXPECT_EQ(owned_tree(h.primary.hub()), before);
      } else {
        EXPECT_TRUE(read_verification_marker(repo)) << "the sticky hub is written";
      }
    }
  }
}

}  // namespace unsafe_root_writes_test
}  // namespace tlvn::cache
