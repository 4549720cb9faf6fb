// The node writes into a hub only through folders of its own uid, and
// publishes the very staging folder it holds. In a sticky hub (01777) a
// local user may still make a folder at a name the node wants before the
// node does; the node never joins it, names it, and keeps its own copy for
// the next attempt. The door's rename of a held folder notices a swap at the
// last moment wherever the hub lets one happen.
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
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace own_folders_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::TempDir;

// The user whose private folder stands in the hub; the hub writer (uid
// 2000) may make folders and rename its own entries, nothing else.
constexpr uid_t kUserUid = 1001;


struct NoEvents final : CopyProgressObserver {
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

std::string outcome(const std::expected<void, OriginCopyError>& done) { return done ? "ok" : done.error().display(); }

// Every entry below `dir` with its owner, its mode and a file's bytes.
std::map<std::string, std::string> owned_tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  struct stat top {};
  ::lstat(dir.c_str(), &top);
  out.emplace(".", fmt::format("uid {} mode {:o}", top.st_uid, top.st_mode & 07777));
  for (const auto& [rel, what] : tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::Digest)) {
    struct stat st {};
    ::lstat((dir / rel).c_str(), &st);
    out.emplace(rel, fmt::format("uid {} mode {:o}{}", st.st_uid, st.st_mode & 07777, what));
  }
  return out;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A source hub and a destination hub with `mode` (01777: everyone may make
// entries, only their owner may move them), the folders above it open for
// the other users to pass.
struct Hubs {
  TempDir tmp;
  HubFixture origin{tmp.path() / "origin"};
  HubFixture primary{tmp.path() / "primary"};
  fs::path hub = primary.hub();
  fs::path dst = primary.repo_dir("org/model");
  fs::path src = origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}, {"config.json", "{}"}});

  explicit Hubs(mode_t mode) {
    fs::create_directories(hub);
    for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
      fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
    EXPECT_EQ(::chmod(hub.c_str(), mode), 0);
  }

  // uid 1001's private folder in the hub (0700, a file of 0600 in it).
  fs::path add_users_private_folder() {
    const fs::path folder = hub / "users-private";
    tlvn::testing::write_file(folder / "secret.bin", "uid 1001's own bytes");
    EXPECT_EQ(::chown((folder / "secret.bin").c_str(), kUserUid, kUserUid), 0);
    EXPECT_EQ(::chmod((folder / "secret.bin").c_str(), 0600), 0);
    EXPECT_EQ(::chown(folder.c_str(), kUserUid, kUserUid), 0);
    EXPECT_EQ(::chmod(folder.c_str(), 0700), 0);
    return folder;
  }
};

std::string as_writer(const std::function<int()>& call) {
  return tlvn::testing::as_hub_writer(
      [&] { return call() == 0 ? std::string("done") : std::string(std::strerror(errno)); });
}

struct Copier {
  const char* name;
  std::function<std::string(Hubs&)> call;
  // The staging name the copy builds in, beside the repository.
  std::function<std::string(Hubs&)> staging;
};

const StagingOwner kThisNode{"node-a", "machine-a"};

const Copier kCopiers[] = {
    {"referenced-cache copy", [](Hubs& h) { return outcome(copy_into_cache(h.src, h.dst, CopyContext{})); },
     [](Hubs& h) { return referenced_copy_staging_dir(h.dst).filename().string(); }},
    {"copy between hubs",
     [](Hubs& h) { return outcome(tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>()))); },
     [](Hubs& h) { return repo_copy_staging_dir(h.dst, kRevisionA).filename().string(); }},
    {"seed into a hub several nodes write",
     [](Hubs& h) {
       return outcome(tlvn::testing::run_on_own_context(copy_repo_between_hubs(h.src, h.dst, std::make_shared<NoEvents>(), {},
                                                      HubCopyTarget{.staging_owner = kThisNode})));
     },
     // Its name is new each time: the seam below finds it by its prefix.
     [](Hubs& h) { return owned_staging_prefix(h.dst.filename().string(), kRevisionA, kThisNode); }},
};

// User 2000 makes the repository's folder (and its blobs/) first, open to
// everyone: the copy never writes into it, fails naming it and its owner,
// and the node's copy is published once the folder is gone.
TEST(OwnFolders, AFolderAnotherUserMadeAtTheRepositorysNameIsNeverJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  for (const auto& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    Hubs h(01777);
    ASSERT_EQ(as_writer([&] { return ::mkdir(h.dst.c_str(), 0777) | ::chmod(h.dst.c_str(), 0777); }), "done");
    ASSERT_EQ(
        as_writer([&] { return ::mkdir((h.dst / "blobs").c_str(), 0777) | ::chmod((h.dst / "blobs").c_str(), 0777); }),
        "done");
    const auto before = owned_tree(h.dst);
    const std::string done = copier.call(h);
    ASSERT_NE(done, "ok");
    EXPECT_NE(done.find(h.dst.string()), std::string::npos) << done;
    EXPECT_NE(done.find("belongs to uid 2000"), std::string::npos) << done;
    EXPECT_EQ(owned_tree(h.dst), before) << done;
    // The node's copy waits in its own staging folder, private and its own.
    ASSERT_EQ(as_writer([&] { return ::rmdir((h.dst / "blobs").c_str()) | ::rmdir(h.dst.c_str()); }), "done");
    ASSERT_EQ(copier.call(h), "ok");
    EXPECT_EQ(owner_of(h.dst), 0u);
    EXPECT_EQ(read_repo_revision(h.dst), std::string(kRevisionA));
    EXPECT_EQ(tlvn::testing::read_text(h.dst / "snapshots" / std::string(kRevisionA) / "a.bin"), "abc");
  }
}

// User 2000 makes, at the repository's name, a complete repository of its
// own at the very revision the copy brings: the copy never takes it for the
// node's, fails naming it, and leaves it as it is.
TEST(OwnFolders, ARepositoryAnotherUserMadeAtTheRevisionIsNeverTakenForTheCopy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the hub writer";
  Hubs h(01777);
  ASSERT_EQ(tlvn::testing::as_hub_writer([&] {
              tlvn::testing::write_file(h.dst / "refs" / "main", kRevisionA);
              tlvn::testing::write_file(h.dst / "snapshots" / std::string(kRevisionA) / "a.bin", "user 2000's bytes");
              return std::string("made");
            }),
            "made");
  const auto before = owned_tree(h.dst);
  const std::string done = kCopiers[1].call(h);
  EXPECT_NE(done.find(h.dst.string() + " belongs to uid 2000"), std::string::npos) << done;
  EXPECT_EQ(owned_tree(h.dst), before);
}

// The node's own repository at the name, with blobs/ another user's: the
// join stops there and names it.
TEST(OwnFolders, AFolderOfAnotherOwnerInsideTheNodesRepositoryIsNeverJoined) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node and the user";
  for (const auto& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    Hubs h(01777);
    fs::create_directories(h.dst / "blobs");
    ASSERT_EQ(::chown((h.dst / "blobs").c_str(), kUserUid, kUserUid), 0);
    const auto before = owned_tree(h.dst / "blobs");
    const std::string done = copier.call(h);
    ASSERT_NE(done, "ok");
    EXPECT_NE(done.find((h.dst / "blobs").string()), std::string::npos) << done;
    EXPECT_NE(done.find("belongs to uid 1001"), std::string::npos) << done;
    EXPECT_EQ(owned_tree(h.dst / "blobs"), before) << done;
    EXPECT_FALSE(fs::exists(h.dst / "refs")) << done;
  }
}

// Where the hub writer would have to swap the staging folder for uid 1001's,
// at the very moment before the publishing rename, the sticky hub refuses
// both renames; the copy publishes its own folder and uid 1001's stays as
// it was, private.
TEST(OwnFolders, AStickyHubRefusesTheSwapAtThePublishAndTheCopyGoesOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  static std::string tries;
  static fs::path victim;
  static std::string prefix;
  for (const auto& copier : kCopiers) {
    SCOPED_TRACE(copier.name);
    Hubs h(01777);
    victim = h.add_users_private_folder();
    prefix = copier.staging(h);
    const auto before = owned_tree(victim);
    tries.clear();
    g_before_held_rename = [](const util::DirFd& from, std::string_view name) {
      if (!name.starts_with(prefix)) return;
      const fs::path staging = from.path() / std::string(name);
      tries += as_writer([&] { return ::rename(staging.c_str(), (from.path() / "taken-away").c_str()); }) + ";";
      tries += as_writer([&] { return ::rename(victim.c_str(), staging.c_str()); }) + ";";
    };
    const std::string done = copier.call(h);
    g_before_held_rename = nullptr;
    EXPECT_EQ(tries, "Operation not permitted;Operation not permitted;");
    EXPECT_EQ(done, "ok");
    EXPECT_EQ(owner_of(h.dst), 0u);
    EXPECT_EQ(read_repo_revision(h.dst), std::string(kRevisionA));
    EXPECT_EQ(owned_tree(victim), before);
    EXPECT_EQ(as_writer([&] { return ::open((victim / "secret.bin").c_str(), O_RDONLY) < 0 ? -1 : 0; }),
              "Permission denied");
  }
}

// The door's rename of a held folder, in a hub without the sticky bit where
// the writer can swap: the swapped-in folder of uid 1001 goes back to where
// the writer put it, the name the node publishes under stays empty, and the
// call says the folder is not the one held.
TEST(OwnFolders, TheRenameOfAHeldFolderPutsBackAFolderSwappedInAtTheLastMoment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  static fs::path victim;
  Hubs h(0777);
  victim = h.add_users_private_folder();
  const auto before = owned_tree(victim);
  auto hub = util::DirFd::open_trusted(h.hub);
  ASSERT_TRUE(hub);
  auto held = hub->make_private_dirs("held.staging-tmp");
  ASSERT_TRUE(held);
  g_before_held_rename = [](const util::DirFd& from, std::string_view name) {
    const fs::path staging = from.path() / std::string(name);
    EXPECT_EQ(as_writer([&] { return ::rename(staging.c_str(), (from.path() / "taken-away").c_str()); }), "done");
    EXPECT_EQ(as_writer([&] { return ::rename(victim.c_str(), staging.c_str()); }), "done");
  };
  const auto moved = rename_held_folder(*hub, "held.staging-tmp", *held, *hub, "models--org--model");
  g_before_held_rename = nullptr;
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().raw_os_error(), ESTALE);
  EXPECT_FALSE(fs::exists(fs::symlink_status(h.dst)));
  EXPECT_EQ(owned_tree(h.hub / "held.staging-tmp"), before);
  // Nothing held is ever taken for a name that holds something else.
  EXPECT_EQ(rename_held_folder(*hub, "held.staging-tmp", *held, *hub, "models--org--model").error().raw_os_error(),
            ESTALE);
}

}  // namespace own_folders_test
}  // namespace tlvn::cache
