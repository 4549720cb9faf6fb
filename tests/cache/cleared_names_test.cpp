// The names the node clears in a hub others may write: its staging folders
// and the removal folders of a shared origin. In a hub without the sticky
// bit any writer may rename another user's repository to such a name; the
// node removes only what it proved its own, and still removes that.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/origin/origin_sweep.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace cleared_names_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::kRevisionB;
using tlvn::testing::TempDir;

// The user whose repository a hub writer renames; the writer (uid 2000)
// may rename entries of the hub but delete nothing of theirs.
constexpr uid_t kUserUid = 1001;
const std::string kRepo = "models--org--model";
const StagingOwner kThisNode{"node-a", "machine-a"};
const StagingOwner kOtherNode{"node-b", "machine-b"};


struct NoEvents final : CopyProgressObserver {
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

// Every entry below `dir` with its owner, and a file's bytes.
std::map<std::string, std::string> owned_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [rel, what] : tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::Digest)) {
    struct stat st {};
    ::lstat((dir / rel).c_str(), &st);
    out.emplace(rel, fmt::format("uid {}{}", st.st_uid, what));
  }
  return out;
}

// A source hub and a destination hub that every local user may write, the
// folders above it open for the writer to pass: with the sticky bit (01777)
// as the node writes only into such a hub, or without it (0777) where a test
// of the rule itself needs a writer that may rename others' entries.
struct SharedHubs {
  TempDir tmp;
  HubFixture origin{tmp.path() / "origin"};
  HubFixture primary{tmp.path() / "primary"};
  fs::path hub = primary.hub();
  fs::path dst = primary.repo_dir("org/model");
  fs::path src = origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}, {"config.json", "{}"}});

  explicit SharedHubs(mode_t mode = 01777) {
    fs::create_directories(hub);
    for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    ::chmod(hub.c_str(), mode);
  }

  // uid 1001's repository in the hub (its folders 0755, its files 0644):
  // the writer may rename it but remove nothing in it.
  fs::path add_users_repository() {
    const fs::path repo = primary.add_repo("user/weights", kRevisionB,
                                           {{"model.safetensors", std::string(70'000, 'u')}, {"config.json", "{\"u\":1}"}});
    for (const auto& e : fs::recursive_directory_iterator(repo)) {
      EXPECT_EQ(::lchown(e.path().c_str(), kUserUid, kUserUid), 0);
      if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    }
    EXPECT_EQ(::lchown(repo.c_str(), kUserUid, kUserUid), 0);
    ::chmod(repo.c_str(), 0755);
    return repo;
  }

  // The node's own leftover at `at`: a private folder with a partial file and
  // its identity file bound to it, as the node makes one.
  void add_node_leftover(const fs::path& at, std::string_view revision) {
    fs::create_directories(at);
    ::chmod(at.c_str(), 0700);
    tlvn::testing::write_file(at / "partial.bin", "partial");
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    tlvn::testing::write_file(at / std::string(kStagingRevisionFile),
                              fmt::format("{}\nbound {} {}\n", revision, st.st_dev, st.st_ino));
  }
};

// What uid 2000 does: one rename in the hub.
std::string rename_as_hub_writer(const fs::path& from, const fs::path& to) {
  return tlvn::testing::as_hub_writer(
      [&] { return ::rename(from.c_str(), to.c_str()) == 0 ? std::string("renamed") : std::string(std::strerror(errno)); });
}

// What uid 1001 may do in a sticky hub: rename its own entry.
std::string rename_as_owner(const fs::path& from, const fs::path& to) {
  return tlvn::testing::as_user(kUserUid, [&] {
    return ::rename(from.c_str(), to.c_str()) == 0 ? std::string("renamed") : std::string(std::strerror(errno));
  });
}

// The origin sweep as the node runs it, with a clock it moves past the age
// at which a leftover counts as stale: a look, two hours, a look.
std::string sweep_twice(const fs::path& hub) {
  const auto clock = std::make_shared<tlvn::testing::ManualClock>();
  const StaleJudge judge{.hub = "shared-origin", .clock = clock, .sightings = std::make_shared<OriginSightings>()};
  auto dir = util::DirFd::open_trusted(hub);
  if (!dir) return "hub: " + dir.error().display();
  sweep_mounted_origin_hub(*dir, kRepo, "", judge);
  clock->advance(2h);
  sweep_mounted_origin_hub(*dir, kRepo, "", judge);
  return "swept";
}

std::string outcome(const std::expected<void, OriginCopyError>& done) { return done ? "ok" : done.error().display(); }

struct Place {
  const char* name;
  // The name the node clears, in the destination hub.
  std::function<std::string(SharedHubs&)> entry;
  // The payload of the node's own leftover there that the call removes.
  std::string_view leftover_revision;
  // The node's call.
  std::function<std::string(SharedHubs&)> call;
  // Whether the call may go on once what stands there is left alone (a
  // sweep) or must fail and say so (a copy that needs the name).
  bool fails_when_taken;
};

const Place kPlaces[] = {
    {"copy between hubs: REPO.staging-tmp-REV",
     [](SharedHubs& h) { return repo_copy_staging_dir(h.dst, kRevisionA).filename().string(); }, kRevisionB,
     [](SharedHubs& h) { return outcome(tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>()))); },
     true},
    {"referenced-cache copy: REPO.staging-tmp",
     [](SharedHubs& h) { return referenced_copy_staging_dir(h.dst).filename().string(); }, kRevisionA,
     [](SharedHubs& h) { return outcome(copy_into_cache(h.src, h.dst, CopyContext{})); }, true},
    {"shared hub: a name with this node's prefix",
     [](SharedHubs&) { return owned_staging_prefix(kRepo, kRevisionA, kThisNode) + "0123456789abcdef.staging-tmp"; },
     kRevisionB,
     [](SharedHubs& h) {
       return outcome(tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>(), {},
                                                      HubCopyTarget{.staging_owner = kThisNode})));
     },
     false},
    {"origin sweep: a removal folder", [](SharedHubs&) { return std::string(kRemovingPrefix) + "0123456789abcdef"; },
     kRevisionA, [](SharedHubs& h) { return sweep_twice(h.hub); }, false},
    {"origin sweep: another writer's staging",
     [](SharedHubs&) { return owned_staging_prefix(kRepo, kRevisionA, kOtherNode) + "0123456789abcdef.staging-tmp"; },
     kRevisionA, [](SharedHubs& h) { return sweep_twice(h.hub); }, false},
    {"origin sweep: an older node's staging",
     [](SharedHubs&) { return kRepo + ".staging-tmp-" + std::string(kRevisionA); }, kRevisionA,
     [](SharedHubs& h) { return sweep_twice(h.hub); }, false},
};

// uid 1001 renames its own repository to the name (in a sticky hub nobody
// else may); the node's call runs; every file of uid 1001 is still there with
// its bytes and its owner.
TEST(ClearedNames, AnotherUsersRepositoryRenamedToANameOfTheNodesStaysWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.name);
    SharedHubs h;
    const fs::path users = h.add_users_repository();
    const auto before = owned_tree(users);
    const fs::path taken = h.hub / place.entry(h);
    ASSERT_EQ(rename_as_owner(users, taken), "renamed");
    const std::string done = place.call(h);
    ASSERT_TRUE(fs::is_directory(fs::symlink_status(taken))) << done;
    EXPECT_EQ(owned_tree(taken), before) << done;
    if (place.fails_when_taken) {
      // The refusal names the entry and says what to do.
      EXPECT_NE(done.find(taken.filename().string()), std::string::npos) << done;
      EXPECT_NE(done.find("move it out of the hub or remove it"), std::string::npos) << done;
    } else {
      EXPECT_TRUE(done == "ok" || done == "swept") << done;
    }
  }
}

// The node's own leftover at each name (its private folder with its identity
// bound to it) is still removed by the same call.
TEST(ClearedNames, TheNodesOwnLeftoverAtEachNameIsStillRemoved) {
  for (const auto& place : kPlaces) {
    SCOPED_TRACE(place.name);
    SharedHubs h;
    const fs::path leftover = h.hub / place.entry(h);
    h.add_node_leftover(leftover, place.leftover_revision);
    const std::string done = place.call(h);
    EXPECT_TRUE(done == "ok" || done == "swept") << done;
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftover))) << done;
    EXPECT_FALSE(fs::exists(h.dst / "partial.bin"));
    // Nothing else is left beside what the call published.
    for (const auto& name : tlvn::testing::names_in(h.hub)) {
      EXPECT_TRUE(name == h.dst.filename().string()) << name;
    }
  }
}

// A mark speaks for a folder only when the node owns it and it is bound to
// that folder. A file of the node's that holds no binding (an older build's
// identity file, or a marker a writer of the hub renames onto a mark's name)
// makes no folder the node's: a repository the node keeps private for a
// user (its uid, 0700, as a private import leaves it) that a hub writer
// renames onto a staging name stays whole.
TEST(ClearedNames, AMarkWithoutABindingMakesNoFolderTheNodes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  struct Row {
    const char* name;
    std::string entry;  // the name the node clears
    LeftoverRule rule;
    // Puts the unbound mark in place: a file of the node's, renamed by the
    // writer where it is read.
    std::function<std::string(SharedHubs&, const fs::path& folder)> plant;
  };
  const std::string import_staging = "." + kRepo + std::string(kImportStagingInfix) + std::string(kRevisionA);
  const Row rows[] = {
      {"the node's lock marker renamed beside a private folder as an import staging's identity", import_staging,
       LeftoverRule{.mark_name = import_staging + std::string(kImportStagingIdentitySuffix), .beside = true},
       [&](SharedHubs& h, const fs::path&) {
         const fs::path lock = h.hub / "models--other--model.tlvn.lock";
         tlvn::testing::write_file(lock, R"({"source":"import","repo":"other/model"})");
         return rename_as_hub_writer(lock, h.hub / (import_staging + std::string(kImportStagingIdentitySuffix)));
       }},
      {"an older build's identity file inside the node's folder",
       referenced_copy_staging_dir(fs::path(kRepo)).filename().string(),
       LeftoverRule{.mark_name = std::string(kStagingRevisionFile)},
       [](SharedHubs&, const fs::path& folder) {
         tlvn::testing::write_file(folder / std::string(kStagingRevisionFile), std::string(kRevisionA));
         return std::string("renamed");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SharedHubs h(0777);
    const fs::path folder = h.primary.add_repo("user/private", kRevisionB, {{"model.safetensors", "weights of 1001"}});
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(row.plant(h, folder), "renamed");
    const auto before = owned_tree(folder);
    const fs::path taken = h.hub / row.entry;
    ASSERT_EQ(rename_as_hub_writer(folder, taken), "renamed");
    auto hub = util::DirFd::open_trusted(h.hub);
    ASSERT_TRUE(hub);
    const auto cleared = clear_own_leftover(*hub, row.entry, row.rule);
    if (cleared) {
      ADD_FAILURE() << "the folder was taken for the node's own";
    } else {
      EXPECT_NE(cleared.error().display().find("move it out of the hub or remove it"), std::string::npos)
          << cleared.error().display();
    }
    if (!fs::is_directory(fs::symlink_status(taken))) {
      ADD_FAILURE() << "the user's repository is gone";
      continue;
    }
    EXPECT_EQ(owned_tree(taken), before);
  }
}

// The node keeps its staging folder's mark until the folder is published: a
// publish that fails (the destination holds another revision) leaves a
// folder the node still proves its own, which a later copy resumes and
// publishes; the published repository holds no mark.
TEST(ClearedNames, AStagingFolderWhosePublishFailedStaysTheNodesOwn) {
  SharedHubs h;
  const fs::path other = h.primary.add_repo("org/model", kRevisionB, {{"a.bin", "other"}});
  const auto conflict = tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>()));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(), "publish conflict: destination already holds revision " + std::string(kRevisionB));
  const fs::path staging = repo_copy_staging_dir(h.dst, kRevisionA);
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(staging)));
  // The operator takes the other revision away; the copy is run again.
  fs::rename(other, h.tmp.path() / "taken-away");
  const auto done = tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>()));
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(staging)));
  EXPECT_EQ(tlvn::testing::read_text(h.dst / "snapshots" / std::string(kRevisionA) / "a.bin"), "abc");
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.dst / std::string(kStagingRevisionFile))));
}

// A published repository is never the node's own, whatever mark stands
// with it: the publishing rename keeps the staging folder's identity, so a
// mark bound to it (one left inside by a publish cut short before the mark
// went, or a beside mark a hub writer took aside during the publish and puts
// back) still names the repository. The writer renames the repository onto
// the staging name and the node's next call there leaves it whole.
TEST(ClearedNames, APublishedRepositoryWithItsStagingMarkIsNeverTheNodesOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  const std::string import_staging = "." + kRepo + std::string(kImportStagingInfix) + std::string(kRevisionA);
  struct Row {
    const char* name;
    std::string entry;  // the staging name the repository is renamed onto
    // Where the node's bound mark stands: inside the folder, or beside it.
    std::string mark;
    bool beside;
    // The node's call at the name.
    std::function<std::string(SharedHubs&)> call;
  };
  const Row rows[] = {
      {"referenced-cache copy: the mark a cut publish left inside",
       referenced_copy_staging_dir(fs::path(kRepo)).filename().string(), std::string(kStagingRevisionFile), false,
       [](SharedHubs& h) { return outcome(copy_into_cache(h.src, h.dst, CopyContext{})); }},
      {"import staging: its identity taken aside and put back beside it", import_staging,
       import_staging + std::string(kImportStagingIdentitySuffix), true,
       [&](SharedHubs& h) {
         auto hub = util::DirFd::open_trusted(h.hub);
         if (!hub) return hub.error().display();
         const auto cleared = clear_own_leftover(
             *hub, import_staging,
             LeftoverRule{.mark_name = import_staging + std::string(kImportStagingIdentitySuffix), .beside = true});
         return cleared ? std::string("ok") : cleared.error().display();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SharedHubs h;
    // The node publishes the repository as it does: built private, opened
    // to readers with the rename.
    ASSERT_EQ(outcome(copy_into_cache(h.src, h.dst, CopyContext{})), "ok");
    struct stat st {};
    ASSERT_EQ(::lstat(h.dst.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & 077, 0u) << "a published repository is open to readers";
    const std::string mark = bound_mark_text(kRevisionA, identity_of(st));
    tlvn::testing::write_file((row.beside ? h.hub : h.dst) / row.mark, mark);
    const auto before = owned_tree(h.dst);
    const fs::path taken = h.hub / row.entry;
    // The hub was open to every writer for a while (the node wrote nothing
    // then), and is sticky again when the node's call comes.
    ::chmod(h.hub.c_str(), 0777);
    ASSERT_EQ(rename_as_hub_writer(h.dst, taken), "renamed");
    ::chmod(h.hub.c_str(), 01777);
    const std::string done = row.call(h);
    if (!fs::is_directory(fs::symlink_status(taken))) {
      ADD_FAILURE() << "the published repository is gone: " << done;
      continue;
    }
    EXPECT_EQ(owned_tree(taken), before) << done;
    EXPECT_NE(done.find("move it out of the hub or remove it"), std::string::npos) << done;
  }
}

// On a shared origin a staging folder is resumed, its bytes published, only
// when it is private and of the owner this node's own creations show there:
// the name's prefix is no secret, and a writer's folder under it with the
// writer's own mark bound to it (one owner for both) and a file of its own
// inside is neither resumed nor published; the node stages afresh.
TEST(ClearedNames, AWritersStagingFolderUnderThisNodesPrefixIsNotResumed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  SharedHubs h;
  const fs::path planted = h.hub / (owned_staging_prefix(kRepo, kRevisionA, kThisNode) + "0123456789abcdef.staging-tmp");
  const fs::path evil = planted / "snapshots" / std::string(kRevisionA) / "evil.py";
  ASSERT_EQ(tlvn::testing::as_hub_writer([&] {
              fs::create_directories(evil.parent_path());
              ::chmod(planted.c_str(), 0777);
              tlvn::testing::write_file(evil, "import os");
              struct stat st {};
              if (::lstat(planted.c_str(), &st) != 0) return std::string(std::strerror(errno));
              tlvn::testing::write_file(planted / std::string(kStagingRevisionFile),
                                        bound_mark_text(kRevisionA, identity_of(st)));
              return std::string("planted");
            }),
            "planted");
  const auto done = tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>(), {},
                                                    HubCopyTarget{.staging_owner = kThisNode}));
  EXPECT_EQ(outcome(done), "ok");
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.dst / "snapshots" / std::string(kRevisionA) / "evil.py")));
  EXPECT_EQ(tlvn::testing::read_text(h.dst / "snapshots" / std::string(kRevisionA) / "a.bin"), "abc");
  struct stat st {};
  ASSERT_EQ(::lstat(h.dst.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid()) << "the published repository is the writer's folder";
}

}  // namespace cleared_names_test
}  // namespace tlvn::cache
