// Whole-repository copies into a cache: the referenced-cache copy (links or
// bytes) and the resumable copy between hubs.
#include "cache/repo_copy.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <thread>
#include <fcntl.h>
#include <stdio.h>
#include <mutex>
#include <vector>

#include "cache/failure_class.hpp"
#include "cache/hub_layout.hpp"
#include "cache/own_copies.hpp"
#include "cache/repo_state.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/run_to_end.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// A staging folder as a node makes it (private), with its identity file
// bound to it.
void write_staging_mark(const fs::path& staging, std::string_view revision) {
  fs::create_directories(staging);
  fs::permissions(staging, fs::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  tlvn::testing::write_file(staging / ".tlvn-staging-revision", bound_mark_text(revision, identity_of(st)));
}
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::kRevisionB;
using tlvn::testing::run_process;
using namespace std::chrono_literals;
using tlvn::testing::TempDir;

// A folder on /dev/shm (another filesystem than the test's temporary folder).
struct ShmDir {
  fs::path path;
  ShmDir() {
    char tmpl[] = "/dev/shm/tlvn-copy-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~ShmDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

bool same_bytes(const fs::path& a, const fs::path& b) {
  return run_process({"cmp", a.string(), b.string()}).exit_code == 0;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_ino;
}


const std::vector<tlvn::testing::HubFile> kCopyFiles = {
    {"config.json", "{\"a\":1}"}, {"q4/model.gguf", std::string(3 << 20, 'w')}, {"empty.txt", ""}};

// Every entry below `dir`, a file by its inode and bytes: two equal states
// are the same tree, file for file.
std::map<std::string, std::string> state_of(const fs::path& dir) {
  return tlvn::testing::tree_entries(dir, tlvn::testing::TreeFileDetail::InodeAndDigest);
}

TEST(ReferencedCacheCopy, AcrossFilesystemsCopiesBytesKeepsModesAndRelativeLinks) {
  ShmDir shm;
  HubFixture extra(shm.path);
  const fs::path src = extra.add_repo("org/model", kRevisionA, kCopyFiles);
  const fs::path blob = src / "blobs" / util::sha256_hex(kCopyFiles[1].content);
  fs::permissions(blob, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read);
  TempDir tmp;
  HubFixture primary(tmp.path());
  const fs::path dst = primary.repo_dir("org/model");
  std::uint64_t reported = 0;
  CopyContext ctx{{}, [&](std::uint64_t n) { reported += n; }};
  auto copied = tlvn::testing::run_on_own_context(copy_into_cache_task(src, dst, ctx));
  ASSERT_TRUE(copied) << copied.error().display();

  EXPECT_FALSE(fs::exists(referenced_copy_staging_dir(dst)));
  EXPECT_EQ(read_repo_revision(dst), std::string(kRevisionA));
  std::uint64_t total = 0;
  for (const auto& f : kCopyFiles) {
    const fs::path link = dst / "snapshots" / std::string(kRevisionA) / f.path;
    ASSERT_TRUE(fs::is_symlink(link)) << f.path;
    EXPECT_TRUE(fs::read_symlink(link).is_relative());
    // Resolves inside the copy, not back into the source.
    EXPECT_EQ(fs::canonical(link).string().rfind(fs::canonical(dst).string(), 0), 0u) << f.path;
    EXPECT_TRUE(same_bytes(link, src / "snapshots" / std::string(kRevisionA) / f.path));
    total += f.content.size();
  }
  EXPECT_EQ(fs::status(dst / "blobs" / blob.filename()).permissions(), fs::status(blob).permissions());
  EXPECT_NE(inode_of(dst / "blobs" / blob.filename()), inode_of(blob));
  EXPECT_GE(reported, total);
}

TEST(ReferencedCacheCopy, OnOneFilesystemHardLinksEveryFile) {
  TempDir tmp;
  HubFixture extra(tmp.path() / "extra");
  HubFixture primary(tmp.path() / "primary");
  const fs::path src = extra.add_repo("org/model", kRevisionA, kCopyFiles);
  const fs::path dst = primary.repo_dir("org/model");
  auto copied = copy_into_cache(src, dst, {});
  ASSERT_TRUE(copied) << copied.error().display();
  for (const auto& entry : fs::recursive_directory_iterator(src / "blobs")) {
    EXPECT_EQ(inode_of(entry.path()), inode_of(dst / "blobs" / entry.path().filename()));
  }
}

TEST(ReferencedCacheCopy, SameDirectoryThroughALinkTouchesNothing) {
  TempDir tmp;
  HubFixture hub(tmp.path());
  const fs::path repo = hub.add_repo("org/model", kRevisionA, kCopyFiles);
  fs::create_directory_symlink(repo, tmp.path() / "alias");
  auto copied = copy_into_cache(tmp.path() / "alias", repo, {});
  ASSERT_TRUE(copied);
  EXPECT_FALSE(fs::exists(referenced_copy_staging_dir(repo)));
  EXPECT_TRUE(repo_snapshot_complete(repo));

  auto between = tlvn::testing::run_on_own_context(copy_repo_between_hubs(tmp.path() / "alias", repo, nullptr));
  ASSERT_TRUE(between);
  EXPECT_FALSE(fs::exists(repo_copy_staging_dir(repo, kRevisionA)));
}

TEST(ReferencedCacheCopy, CancelledCopyKeepsDestinationAndStaging) {
  ShmDir shm;
  HubFixture extra(shm.path);
  const fs::path src = extra.add_repo("org/model", kRevisionB, kCopyFiles);
  TempDir tmp;
  HubFixture primary(tmp.path());
  const fs::path dst = primary.add_repo("org/model", kRevisionA, {{"old.txt", "old"}});
  std::atomic<int> checks{0};
  // Cancelled part way: after a few units of work have been done.
  CopyContext ctx{[&] { return ++checks > 6; }, {}};
  auto copied = copy_into_cache(src, dst, ctx);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "copy failed: Model transfer cancelled by the operator");
  EXPECT_EQ(copied.error().failure_class(), kNoFailureClass);
  EXPECT_EQ(read_repo_revision(dst), std::string(kRevisionA));
  EXPECT_TRUE(fs::exists(dst / "snapshots" / std::string(kRevisionA) / "old.txt"));
  EXPECT_TRUE(fs::is_directory(referenced_copy_staging_dir(dst)));
}

TEST(ReferencedCacheCopy, PlantedLinkInAStagingFileIsNotWrittenThrough) {
  // The byte copy path: a link in the place of a staged file is replaced.
  ShmDir shm;
  const fs::path src = shm.path / "src";
  tlvn::testing::write_file(src / "weights.bin", "new bytes");
  TempDir tmp;
  const fs::path victim = tmp.path() / "victim";
  tlvn::testing::write_file(victim, "precious");
  const fs::path staged = tmp.path() / "staging" / "weights.bin";
  fs::create_directories(staged.parent_path());
  fs::create_symlink(victim, staged);
  auto copied = copy_tree(src, staged.parent_path(), {});
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(tlvn::testing::read_text(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(staged));
  EXPECT_EQ(tlvn::testing::read_text(staged), "new bytes");
}

// A staging file handed over by path whose folder on the way is a link
// (planted by whoever can write above it): nothing it leads to is removed,
// cut or written.
TEST(ReferencedCacheCopy, AStagingFileBehindALinkedFolderIsNeverReached) {
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  tlvn::testing::write_file(outside / "weights.bin" / "kept", "precious");
  tlvn::testing::write_file(outside / "config.json", "precious");
  const fs::path staging = tmp.path() / "staging";
  fs::create_directories(staging);
  fs::create_directory_symlink(outside, staging / "sub");
  for (const char* name : {"weights.bin", "config.json"}) {
    SCOPED_TRACE(name);
    auto opened = open_staging_file(staging / "sub" / name, true);
    if (opened) ::close(*opened);
    EXPECT_FALSE(opened);
  }
  EXPECT_EQ(tlvn::testing::read_text(outside / "weights.bin" / "kept"), "precious");
  EXPECT_EQ(tlvn::testing::read_text(outside / "config.json"), "precious");
}

// ---- the copy between hubs -------------------------------------------------

struct RecordingObserver : CopyProgressObserver {
  std::mutex mutex;
  std::vector<std::pair<std::uint8_t, std::uint64_t>> events;
  void on_copy_event(std::uint8_t kind, std::uint64_t bytes) override {
    std::lock_guard lock(mutex);
    events.emplace_back(kind, bytes);
  }
  std::uint64_t sum(std::uint8_t kind) {
    std::uint64_t total = 0;
    for (auto& [k, b] : events) total += k == kind ? b : 0;
    return total;
  }
  bool saw(std::uint8_t kind) {
    for (auto& [k, b] : events)
      if (k == kind) return true;
    return false;
  }
};

struct Hubs {
  TempDir tmp;
  HubFixture origin{tmp.path() / "origin"};
  HubFixture primary{tmp.path() / "primary"};
  fs::path dst = primary.repo_dir("org/model");
};

const std::string kBig(5u << 20, 'b');

TEST(RepoCopyBetweenHubs, AbandonedCopyResumesForTheSameRevision) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"big.bin", kBig}, {"small.json", "{}"}});
  // The first attempt is abandoned while its pacer holds the third chunk.
  {
    asio::io_context io;
    int chunks = 0;
    CopyPacer stall = [&chunks](std::uint64_t) -> asio::awaitable<void> {
      if (++chunks < 3) co_return;
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
    };
    using namespace asio::experimental::awaitable_operators;
    auto observer = std::make_shared<RecordingObserver>();
    auto race = [&]() -> asio::awaitable<void> {
      asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
      auto copy = copy_repo_between_hubs(src, h.dst, observer, stall);
      auto timer = soon.async_wait(asio::use_awaitable);
      auto both = std::move(copy) || std::move(timer);
      co_await std::move(both);
    };
    asio::co_spawn(io, race(), asio::detached);
    io.run();
  }
  const fs::path staging = repo_copy_staging_dir(h.dst, kRevisionA);
  ASSERT_TRUE(fs::exists(staging / ".tlvn-staging-revision"));
  EXPECT_FALSE(fs::exists(h.dst));
  // The blobs go first and refs/ last: what the interrupted copy left holds
  // no revision, so no reader of the hub takes it for a repository.
  EXPECT_FALSE(fs::exists(staging / "refs"));
  EXPECT_FALSE(fs::exists(staging / "snapshots"));
  std::uint64_t staged_before = 0;
  for (const auto& e : fs::recursive_directory_iterator(staging)) {
    if (!e.is_symlink() && e.is_regular_file() && e.path().filename() != ".tlvn-staging-revision") {
      staged_before += e.file_size();
    }
  }
  ASSERT_GT(staged_before, 0u);
  ASSERT_LT(staged_before, kBig.size());

  auto observer = std::make_shared<RecordingObserver>();
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, observer));
  ASSERT_TRUE(copied) << copied.error().display();
  ASSERT_FALSE(observer->events.empty());
  EXPECT_EQ(observer->events.front(), std::make_pair(std::uint8_t{0}, staged_before));
  // The blobs; refs/main is the copy's own, written once the revision is whole.
  const std::uint64_t source_bytes = kBig.size() + 2;
  EXPECT_EQ(observer->sum(1), source_bytes - staged_before);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(h.dst / ".tlvn-staging-revision"));
  EXPECT_EQ(read_repo_revision(h.dst), std::string(kRevisionA));
  EXPECT_TRUE(same_bytes(h.dst / "snapshots" / std::string(kRevisionA) / "big.bin",
                         src / "snapshots" / std::string(kRevisionA) / "big.bin"));
}

TEST(RepoCopyBetweenHubs, StagingOfAnotherRevisionIsRebuilt) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionB, {{"a.bin", "abc"}});
  const fs::path staging = repo_copy_staging_dir(h.dst, kRevisionB);
  write_staging_mark(staging, kRevisionA);
  tlvn::testing::write_file(staging / "stale.bin", "stale");
  auto observer = std::make_shared<RecordingObserver>();
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, observer));
  ASSERT_TRUE(copied) << copied.error().display();
  ASSERT_GE(observer->events.size(), 2u);
  EXPECT_EQ(observer->events[0], std::make_pair(std::uint8_t{3}, std::uint64_t{0}));
  EXPECT_EQ(observer->events[1], std::make_pair(std::uint8_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(fs::exists(h.dst / "stale.bin"));
}

TEST(RepoCopyBetweenHubs, StagedFileLongerThanItsSourceIsCopiedAgain) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
  const std::string blob = util::sha256_hex("abc");
  const fs::path staging = repo_copy_staging_dir(h.dst, kRevisionA);
  write_staging_mark(staging, kRevisionA);
  tlvn::testing::write_file(staging / "blobs" / blob, "abcdefgh");
  auto observer = std::make_shared<RecordingObserver>();
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, observer));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(observer->events.front(), std::make_pair(std::uint8_t{0}, std::uint64_t{3}));
  EXPECT_TRUE(observer->saw(2));
  EXPECT_EQ(observer->sum(2), 3u);
  EXPECT_EQ(tlvn::testing::read_text(h.dst / "blobs" / blob), "abc");
}

TEST(RepoCopyBetweenHubs, CompleteDestinationSameRevisionSucceedsOtherRevisionConflicts) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
  h.primary.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
  auto same = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>()));
  ASSERT_TRUE(same) << same.error().display();
  EXPECT_FALSE(fs::exists(repo_copy_staging_dir(h.dst, kRevisionA)));

  Hubs other;
  const fs::path src2 = other.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
  other.primary.add_repo("org/model", kRevisionB, {{"a.bin", "xyz"}});
  auto conflict = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src2, other.dst, std::make_shared<RecordingObserver>()));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().display(),
            "publish conflict: destination already holds revision " + std::string(kRevisionB));
  EXPECT_TRUE(fs::exists(repo_copy_staging_dir(other.dst, kRevisionA)));
}

// Two nodes seed one revision into one hub they share, their chunks
// interleaved from the first on: each fills a staging directory of its own,
// so neither truncates what the other writes, and the published files equal
// the source whichever of them publishes.
TEST(RepoCopyBetweenHubs, TwoWritersOfOneSharedHubAtOnceEachUseTheirOwnStagingAndPublishTheSourcesBytes) {
  Hubs h;
  std::string pattern(kBig.size(), '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"big.bin", pattern}, {"small.json", "{}"}});
  asio::io_context io;
  int arrived = 0;
  // Each writer waits at its first chunk for the other, then yields after
  // every chunk: the copies run side by side to their ends.
  const auto side_by_side = [&arrived]() -> CopyPacer {
    auto first = std::make_shared<bool>(true);
    return [&arrived, first](std::uint64_t) -> asio::awaitable<void> {
      if (*first) ++arrived;
      *first = false;
      const auto executor = co_await asio::this_coro::executor;
      do {
        co_await asio::post(executor, asio::use_awaitable);
      } while (arrived < 2);
    };
  };
  std::vector<std::future<std::expected<void, OriginCopyError>>> copies;
  for (const char* node : {"node-a", "node-b"}) {
    copies.push_back(asio::co_spawn(io,
                                    copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>(),
                                                           side_by_side(),
                                                           HubCopyTarget{.staging_owner = StagingOwner{node, "m"}}),
                                    asio::use_future));
  }
  io.run();
  for (auto& copy : copies) {
    const auto copied = copy.get();
    ASSERT_TRUE(copied) << copied.error().display();
  }
  EXPECT_EQ(arrived, 2);
  EXPECT_TRUE(same_bytes(h.dst / "snapshots" / std::string(kRevisionA) / "big.bin",
                         src / "snapshots" / std::string(kRevisionA) / "big.bin"));
  EXPECT_EQ(read_repo_revision(h.dst), std::string(kRevisionA));
  // Neither staging directory, nor one taken aside, is left.
  EXPECT_EQ(tlvn::testing::names_in(h.dst.parent_path()), std::vector<std::string>{h.dst.filename().string()});
}

// In a shared hub a writer resumes only its own staging directory whose
// identity names the revision; another writer's stays until neither it nor
// its identity file changed for an hour, and the name older nodes use counts
// as another writer's.
TEST(RepoCopyBetweenHubs, ASharedHubsWriterResumesOnlyItsOwnStagingAndTakesAnothersOnlyWhenStale) {
  enum class Fate { Resumed, Taken, Left };
  struct Case {
    const char* name;
    std::string staging;
    std::chrono::hours seen_before;  // this node saw it unchanged this long ago
    std::chrono::minutes times_behind;  // its times lag this node's clock by this much
    Fate fate;
  };
  const StagingOwner ours{"node-a", "machine-a"};
  const StagingOwner theirs{"node-b", "machine-b"};
  const std::string repo = "models--org--model";
  const std::string older = repo + ".staging-tmp-" + std::string(kRevisionA);
  const Case cases[] = {
      {"own", owned_staging_prefix(repo, kRevisionA, ours) + "0123456789abcdef.staging-tmp", 0h, 0h, Fate::Resumed},
      {"other-at-work", owned_staging_prefix(repo, kRevisionA, theirs) + "0123456789abcdef.staging-tmp", 0h, 0h,
       Fate::Left},
      {"other-stale", owned_staging_prefix(repo, kRevisionA, theirs) + "0123456789abcdef.staging-tmp", 2h, 0h,
       Fate::Taken},
      // Times set by a server whose clock lags this node's: not stale until
      // this node has seen them stand for an hour.
      {"other-server-behind", owned_staging_prefix(repo, kRevisionA, theirs) + "0123456789abcdef.staging-tmp", 0h,
       61min, Fate::Left},
      {"other-another-revision-stale", owned_staging_prefix(repo, kRevisionB, theirs) + "0123456789abcdef.staging-tmp",
       2h, 0h, Fate::Taken},
      {"older-at-work", older, 0h, 0h, Fate::Left},
      {"older-stale", older, 2h, 0h, Fate::Taken},
  };
  // No listing of a hub, this node's or an older one's, takes a staging
  // directory for a repository.
  EXPECT_EQ(hf_cache_dir_to_repo_id(owned_staging_name(repo, kRevisionA, {"node/a", "m:1"})), std::nullopt);
  EXPECT_TRUE(owned_staging_name(repo, kRevisionA, {"node/a", "m:1"})
                  .starts_with(repo + ".staging-tmp-" + std::string(kRevisionA) + ".node_a.m_1."));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hf_cache_dir_to_repo_id(c.staging), std::nullopt);
    Hubs h;
    const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
    const fs::path staging = h.dst.parent_path() / c.staging;
    write_staging_mark(staging, kRevisionA);
    tlvn::testing::write_file(staging / "left-behind", "x");
    const auto then = std::chrono::duration_cast<std::chrono::seconds>(
                          (std::chrono::system_clock::now() - c.times_behind).time_since_epoch())
                          .count();
    const struct timespec times[2] = {{then, 0}, {then, 0}};
    for (const fs::path& p : {staging / ".tlvn-staging-revision", staging})
      ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const auto clock = std::make_shared<tlvn::testing::ManualClock>();
    const StaleJudge judge{.hub = "shared-hub", .clock = clock, .sightings = std::make_shared<OriginSightings>()};
    if (c.seen_before > 0h) {
      auto hub = util::DirFd::open_trusted(h.dst.parent_path());
      ASSERT_TRUE(hub);
      sweep_mounted_origin_hub(*hub, repo, "", judge);
      clock->advance(c.seen_before);
    }
    auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>(), {},
                                                  HubCopyTarget{.staging_owner = ours, .stale_judge = judge}));
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(fs::exists(h.dst / "left-behind"), c.fate == Fate::Resumed);
    EXPECT_EQ(tlvn::testing::read_text(h.dst / "snapshots" / std::string(kRevisionA) / "a.bin"), "abc");
    std::vector<std::string> expected{h.dst.filename().string()};
    if (c.fate == Fate::Left) expected.push_back(c.staging);
    EXPECT_EQ(tlvn::testing::names_in(h.dst.parent_path()), expected);
    if (c.fate == Fate::Left) {
      EXPECT_EQ(tlvn::testing::read_text(staging / "left-behind"), "x");
    }
  }
}

// Node ids that meet once made safe for a name ("gpu1.r2", "gpu1_r2"), one
// NODE_ID cloned onto two machines with their image, and this node's id in
// the name an older build gave: none makes another machine's staging
// directory this node's own, so the upload at work there is neither resumed
// nor removed.
TEST(RepoCopyBetweenHubs, AnotherMachinesStagingIsNeverThisNodesOwnWhateverTheNodeIds) {
  const std::string repo = "models--org--model";
  struct Case {
    const char* name;
    std::string staging;  // the other machine's
    StagingOwner node;    // this node
  };
  const Case cases[] = {
      {"ids-equal-once-safe",
       owned_staging_prefix(repo, kRevisionA, {"gpu1.r2", "machine-1"}) + "0123456789abcdef.staging-tmp",
       {"gpu1_r2", "machine-2"}},
      {"cloned-node-id", owned_staging_prefix(repo, kRevisionA, {"node-x", "machine-1"}) + "0123456789abcdef.staging-tmp",
       {"node-x", "machine-2"}},
      {"older-build-name", repo + ".staging-tmp-" + std::string(kRevisionA) + ".gpu1_r2.0123456789abcdef.staging-tmp",
       {"gpu1_r2", "machine-2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hubs h;
    const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
    const fs::path staging = h.dst.parent_path() / c.staging;
    write_staging_mark(staging, kRevisionA);
    tlvn::testing::write_file(staging / "left-behind", "x");
    auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>(), {},
                                                  HubCopyTarget{.staging_owner = c.node}));
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_FALSE(fs::exists(h.dst / "left-behind"));
    EXPECT_EQ(tlvn::testing::names_in(h.dst.parent_path()),
              (std::vector<std::string>{h.dst.filename().string(), c.staging}));
    EXPECT_EQ(tlvn::testing::read_text(staging / "left-behind"), "x");
  }
}

TEST(RepoCopyBetweenHubs, SourceTreeDeeperThanSixteenLevelsFails) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abc"}});
  fs::path deep = src / "extra";
  for (int i = 1; i < 17; ++i) deep /= "d";  // 17 levels below the repository
  tlvn::testing::write_file(deep / "f", "x");
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>()));
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().display().find("source tree too deep"), std::string::npos) << copied.error().display();
  EXPECT_EQ(copied.error().display(), "copy failed: source tree too deep");
  EXPECT_FALSE(fs::exists(h.dst));
  EXPECT_TRUE(fs::exists(repo_copy_staging_dir(h.dst, kRevisionA)));
}

TEST(RepoCopyBetweenHubs, SourceWithoutRevisionFails) {
  Hubs h;
  const fs::path src = h.origin.add_snapshot("org/model", kRevisionA, {{"a.bin", "abc"}});
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>()));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().display(), "copy failed: source repo has no valid revision");
}

TEST(RepoCopyBetweenHubs, PlantedLinkInAPartialFileIsNotWrittenThrough) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"a.bin", "abcdef"}});
  const fs::path staging = repo_copy_staging_dir(h.dst, kRevisionA);
  write_staging_mark(staging, kRevisionA);
  const fs::path victim = h.tmp.path() / "victim";
  tlvn::testing::write_file(victim, "abc");
  fs::create_directories(staging / "blobs");
  fs::create_symlink(victim, staging / "blobs" / util::sha256_hex("abcdef"));
  auto observer = std::make_shared<RecordingObserver>();
  auto copied = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, observer));
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(tlvn::testing::read_text(victim), "abc");
  EXPECT_EQ(observer->events.front(), std::make_pair(std::uint8_t{0}, std::uint64_t{0}));
  EXPECT_EQ(tlvn::testing::read_text(h.dst / "blobs" / util::sha256_hex("abcdef")), "abcdef");
}

// ---- links of the source --------------------------------------------------

// Names under a directory, recursively, relative to it.
std::vector<std::string> listing_of(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

struct LinkCase {
  std::string name;
  // The link's target text, from the source repository and a file outside it.
  std::function<fs::path(const fs::path& repo, const fs::path& outside)> target;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkOutOfTheRepository : public ::testing::TestWithParam<LinkCase> {};

// Copied as it stands, such a link would make a file outside the source (or
// in the origin) a snapshot file of the node's cache, served on to its peers.
TEST_P(LinkOutOfTheRepository, FailsBothCopiesBeforeTheHubChanges) {
  Hubs h;
  const fs::path src = h.origin.add_repo("org/model", kRevisionA, {{"config.json", "{}"}});
  const fs::path outside = h.tmp.path() / "secret";
  tlvn::testing::write_file(outside, "secret");
  const fs::path snapshot = src / "snapshots" / std::string(kRevisionA);
  fs::create_symlink(GetParam().target(src, outside), snapshot / "leak");
  fs::create_directories(h.primary.hub());
  const auto before = listing_of(h.primary.hub());
  const std::string text = "copy failed: symbolic link \"snapshots/" + std::string(kRevisionA) +
                           "/leak\" does not resolve inside its repository";

  auto between = tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, h.dst, std::make_shared<RecordingObserver>()));
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().display(), text);
  EXPECT_EQ(listing_of(h.primary.hub()), before);

  auto referenced = copy_into_cache(src, h.dst, CopyContext{});
  ASSERT_FALSE(referenced);
  EXPECT_EQ(referenced.error().display(), text);
  EXPECT_EQ(listing_of(h.primary.hub()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, LinkOutOfTheRepository,
    ::testing::Values(LinkCase{"AbsoluteOutside", [](const fs::path&, const fs::path& out) { return out; }},
                      LinkCase{"RelativeOutside", [](const fs::path&, const fs::path&) { return fs::path("../../../../../secret"); }},
                      // Inside the source, but copied it would point into the origin.
                      LinkCase{"AbsoluteIntoTheSource",
                               [](const fs::path& repo, const fs::path&) {
                                 return fs::directory_iterator(repo / "blobs")->path();
                               }},
                      LinkCase{"Dangling", [](const fs::path&, const fs::path&) { return fs::path("../../blobs/none"); }}),
    [](const auto& info) { return info.param.name; });

// A writer of the origin (or of the primary root) swaps a link in where a
// copy has already looked: the source repository entry once its revision was
// read, or the destination's hub itself. Neither copy reads or writes
// anything through such a link: what lands is the listed source's bytes, or
// the copy fails, and the tree outside stays as it was.
struct PlantedLinkCase {
  std::string name;
  bool source_swapped;  // else the primary root's hub is a link
};
void PrintTo(const PlantedLinkCase& c, std::ostream* os) { *os << c.name; }

class CopyThroughAPlantedLink : public ::testing::TestWithParam<PlantedLinkCase> {};

fs::path g_swapped_source;
fs::path g_swap_target;
void swap_source_for_link(const fs::path& source) {
  if (source != g_swapped_source) return;
  fs::rename(source, source.parent_path() / "aside");
  fs::create_directory_symlink(g_swap_target, source);
}

TEST_P(CopyThroughAPlantedLink, NothingIsReadOrWrittenThroughIt) {
  const PlantedLinkCase c = GetParam();
  for (const bool referenced : {false, true}) {
    SCOPED_TRACE(referenced ? "referenced-cache copy" : "copy between hubs");
    TempDir tmp;
    HubFixture origin(tmp.path() / "origin");
    HubFixture elsewhere(tmp.path() / "outside");
    const fs::path src = origin.add_repo("org/model", kRevisionA, {{"w.bin", "the listed weights"}});
    const fs::path other = elsewhere.add_repo("org/model", kRevisionA, {{"w.bin", "the protected bytes"}});
    fs::path root = tmp.path() / "primary";
    fs::create_directories(root);
    if (c.source_swapped) {
      fs::create_directories(root / "hub");
      g_swapped_source = src;
      g_swap_target = other;
      g_after_source_revision_read = &swap_source_for_link;
    } else {
      fs::create_directory_symlink(elsewhere.hub(), root / "hub");
    }
    const auto outside_before = listing_of(tmp.path() / "outside");
    const fs::path dst = root / "hub" / "models--org--model";
    const auto result = referenced ? copy_into_cache(src, dst, CopyContext{})
                                   : tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, dst, std::make_shared<RecordingObserver>()));
    g_after_source_revision_read = nullptr;
    EXPECT_EQ(listing_of(tmp.path() / "outside"), outside_before);
    EXPECT_EQ(tlvn::testing::read_text(other / "snapshots" / std::string(kRevisionA) / "w.bin"), "the protected bytes");
    if (result) {
      EXPECT_EQ(tlvn::testing::read_text(dst / "snapshots" / std::string(kRevisionA) / "w.bin"), "the listed weights");
    } else {
      EXPECT_EQ(fs::symlink_status(root / "hub").type(), fs::file_type::symlink) << result.error().display();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CopyThroughAPlantedLink,
                         ::testing::Values(PlantedLinkCase{"SourceRepositorySwappedAfterItsRevision", true},
                                           PlantedLinkCase{"DestinationHubIsALink", false}),
                         [](const auto& info) { return info.param.name; });

constexpr std::string_view kRevisionC = "fedcba9876543210fedcba9876543210fedcba98";

struct BesideCase {
  std::string name;
  bool referenced;  // the referenced-cache copy, else the copy between hubs with the revision beside
};
void PrintTo(const BesideCase& c, std::ostream* os) { *os << c.name; }

class RevisionBeside : public ::testing::TestWithParam<BesideCase> {
 protected:
  std::expected<void, OriginCopyError> copy(const fs::path& src, const fs::path& dst, std::string_view wanted) {
    if (GetParam().referenced) {
      CopyContext context;
      context.wanted_revision = std::string(wanted);
      return copy_into_cache(src, dst, context);
    }
    return tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, dst, std::make_shared<RecordingObserver>(), {},
                                           HubCopyTarget{std::string(wanted), true}));
  }
};

// The node holds revision A (an engine may serve it). Staging B from a source
// that holds B adds B beside A and points refs/main at B; staging B from a
// source that holds only C fails before anything of the node's changes.
TEST_P(RevisionBeside, TheHeldRevisionStaysAndOnlyTheWantedOneIsCopied) {
  Hubs h;
  h.primary.add_repo("org/model", kRevisionA, {{"config.json", "{\"v\":\"a\"}"}, {"w.bin", "weights a"}});
  const auto held_before = state_of(h.dst);
  // The source holds an older revision too: only B's snapshot and blobs come.
  h.origin.add_repo("org/model", kRevisionC, {{"old.bin", "old weights"}});
  const fs::path src =
      h.origin.add_repo("org/model", kRevisionB, {{"config.json", "{\"v\":\"a\"}"}, {"w.bin", "weights b"}});

  auto copied = copy(src, h.dst, kRevisionB);
  ASSERT_TRUE(copied) << copied.error().display();
  EXPECT_EQ(read_repo_revision(h.dst), std::string(kRevisionB));
  const auto after = state_of(h.dst);
  for (const auto& [rel, what] : held_before) {
    if (rel == "refs/main") continue;
    ASSERT_TRUE(after.contains(rel)) << rel;
    EXPECT_EQ(after.at(rel), what) << rel << ": the held revision's entries stay as they were";
  }
  const fs::path b = h.dst / "snapshots" / std::string(kRevisionB);
  EXPECT_EQ(tlvn::testing::read_text(b / "w.bin"), "weights b");
  EXPECT_EQ(tlvn::testing::read_text(b / "config.json"), "{\"v\":\"a\"}");
  EXPECT_FALSE(fs::exists(h.dst / "snapshots" / std::string(kRevisionC)));
  EXPECT_FALSE(fs::exists(h.dst / "blobs" / util::sha256_hex("old weights")));
  EXPECT_EQ(std::distance(fs::directory_iterator(h.dst / "blobs"), fs::directory_iterator()), 3);
  EXPECT_FALSE(fs::exists(referenced_copy_staging_dir(h.dst)));
  EXPECT_FALSE(fs::exists(repo_copy_staging_dir(h.dst, kRevisionB)));

  // A source that holds only C, asked for another revision.
  HubFixture other(h.tmp.path() / "other");
  const fs::path only_c = other.add_repo("org/model", kRevisionC, {{"w.bin", "weights c"}});
  const auto hub_before = state_of(h.primary.hub());
  auto refused = copy(only_c, h.dst, kRevisionB);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "source holds revision " + std::string(kRevisionC) + ", not the requested " + std::string(kRevisionB));
  EXPECT_EQ(refused.error().failure_class(), kNoFailureClass);
  EXPECT_EQ(state_of(h.primary.hub()), hub_before);
}

INSTANTIATE_TEST_SUITE_P(Copies, RevisionBeside,
                         ::testing::Values(BesideCase{"ReferencedCache", true}, BesideCase{"BetweenHubs", false}),
                         [](const auto& info) { return info.param.name; });

// A writer of the source tree exchanges a listed file with a link to a file
// elsewhere (RENAME_EXCHANGE, atomically, over and over) while the copy runs:
// whatever the copy ends with, nothing of that file reaches the cache, as a
// file or as a link.
struct SwapCase {
  std::string name;
  bool referenced;
  bool other_filesystem;  // bytes copied, else hard links
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedSourceFile : public ::testing::TestWithParam<SwapCase> {};

constexpr int kSwapTries = 10000;

TEST_P(SwappedSourceFile, NothingOutsideTheListingIsCopied) {
  const SwapCase c = GetParam();
  TempDir tmp;
  ShmDir shm;
  HubFixture origin(tmp.path() / "origin");
  HubFixture primary(c.other_filesystem ? shm.path : tmp.path() / "primary");
  const std::string weights = "the listed weights";
  const fs::path src = origin.add_repo("org/model", kRevisionA, {{"w.bin", weights}});
  const fs::path blob = src / "blobs" / util::sha256_hex(weights);
  const fs::path secret = tmp.path() / "secret";
  tlvn::testing::write_file(secret, "the protected bytes");
  const fs::path decoy = tmp.path() / "outside" / "decoy";
  fs::create_directories(decoy.parent_path());
  fs::create_symlink(secret, decoy);
  const fs::path dst = primary.repo_dir("org/model");
  fs::create_directories(primary.hub());

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (::renameat2(AT_FDCWD, blob.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  const auto leaked = [&](const fs::path& tree) -> std::optional<std::string> {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink()) {
        std::error_code resolve;
        const fs::path real = fs::weakly_canonical(it->path(), resolve);
        const fs::path rel = real.lexically_relative(fs::weakly_canonical(tree));
        if (resolve || rel.empty() || *rel.begin() == "..") return "link " + it->path().string();
      } else if (it->is_regular_file() && tlvn::testing::read_text(it->path()) == "the protected bytes") {
        return "file " + it->path().string();
      }
    }
    return std::nullopt;
  };
  int copied = 0;
  int refused = 0;
  std::optional<std::string> leak;
  for (int attempt = 0; attempt < kSwapTries && !leak; ++attempt) {
    std::error_code ignored;
    fs::remove_all(dst, ignored);
    fs::remove_all(referenced_copy_staging_dir(dst), ignored);
    fs::remove_all(repo_copy_staging_dir(dst, kRevisionA), ignored);
    const auto result = c.referenced ? copy_into_cache(src, dst, CopyContext{})
                                     : tlvn::testing::run_on_own_context(copy_repo_between_hubs(src, dst, std::make_shared<RecordingObserver>()));
    ++(result ? copied : refused);
    for (const auto& tree : {dst, referenced_copy_staging_dir(dst), repo_copy_staging_dir(dst, kRevisionA)}) {
      if (!leak) leak = leaked(tree);
    }
  }
  stop = true;
  swapper.join();
  EXPECT_FALSE(leak) << *leak;
  EXPECT_GT(swaps.load(), 0u);
  std::cout << c.name << ": " << copied << " copies, " << refused << " refused, " << swaps.load() << " swaps\n";
}

INSTANTIATE_TEST_SUITE_P(Copies, SwappedSourceFile,
                         ::testing::Values(SwapCase{"ReferencedLinked", true, false},
                                           SwapCase{"ReferencedBytes", true, true},
                                           SwapCase{"BetweenHubs", false, true}),
                         [](const auto& info) { return info.param.name; });

// What a copy into the node's own copies' hub leaves when it is stopped
// between making its staging folder and writing the folder's identity: a
// private folder of the node's uid without a mark. Where nobody but the node
// may write that hub, it is the node's leftover: the sweep removes it (unless
// a copy holds it) and the next copy of the model goes ahead; where others
// may write the hub, or the folder is no copy's (not private), it stays.
struct UnmarkedLeftover {
  const char* name;
  std::string entry;     // below the own copies' hub
  fs::perms folder_mode;
  fs::perms hub_mode;
  bool held;             // a copy at work holds it
  bool swept;
};

void PrintTo(const UnmarkedLeftover& c, std::ostream* os) { *os << c.name; }

class UnmarkedOwnCopyLeftover : public ::testing::TestWithParam<UnmarkedLeftover> {};

TEST_P(UnmarkedOwnCopyLeftover, IsSweptOnlyWhereOnlyTheNodeWritesAndNoCopyHoldsIt) {
  const auto& c = GetParam();
  TempDir tmp;
  HubFixture theirs(tmp.path() / "theirs");
  theirs.add_repo("org/m", kRevisionA, {{"config.json", "{}"}, {"a.bin", std::string(1000, 'a')}});
  const fs::path root = tmp.path() / "primary";
  const fs::path own_hub = own_copies_hub(join_hub_dir(root));
  fs::create_directories(own_hub);
  const fs::path leftover = own_hub / c.entry;
  fs::create_directory(leftover);
  fs::permissions(leftover, c.folder_mode);
  tlvn::testing::write_file(leftover / "a.bin", "partial");
  fs::permissions(own_hub, c.hub_mode);
  int held = -1;
  if (c.held) {
    held = ::open(leftover.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_SH | LOCK_NB), 0);
  }

  const auto removed = sweep_own_copy_stagings(root);
  if (held >= 0) ::close(held);

  EXPECT_EQ(!fs::exists(leftover), c.swept);
  EXPECT_EQ(removed, c.swept ? std::vector<std::string>{c.entry} : std::vector<std::string>{});
  if (c.swept && c.entry == "models--org--m.staging-tmp") {
    const auto copied = copy_into_cache(theirs.repo_dir("org/m"), own_hub / "models--org--m", {});
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(read_repo_revision(own_hub / "models--org--m"), std::string(kRevisionA));
  }
}

constexpr auto kPrivate = fs::perms::owner_all;
constexpr auto kNodeOnly = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
constexpr auto kSharedSticky = fs::perms::all | fs::perms::sticky_bit;

INSTANTIATE_TEST_SUITE_P(
    OwnCopies, UnmarkedOwnCopyLeftover,
    ::testing::Values(
        UnmarkedLeftover{"AtTheStagingName", "models--org--m.staging-tmp", kPrivate, kNodeOnly, false, true},
        UnmarkedLeftover{"UnderARemovalName", ".tlvn-removing-0123456789abcdef", kPrivate, kNodeOnly, false, true},
        UnmarkedLeftover{"HeldByACopyAtWork", ".tlvn-removing-0123456789abcdef", kPrivate, kNodeOnly, true, false},
        UnmarkedLeftover{"InAHubOthersMayWrite", "models--org--m.staging-tmp", kPrivate, kSharedSticky, false, false},
        UnmarkedLeftover{"NotPrivate", "models--org--m.staging-tmp", kNodeOnly, kNodeOnly, false, false},
        UnmarkedLeftover{"NoStagingName", "models--org--m", kPrivate, kNodeOnly, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// In the primary hub a folder without the node's mark is never the node's,
// whoever owns it: the copy is refused and the folder stays.
TEST(ReferencedCacheCopy, AnUnmarkedStagingFolderInThePrimaryHubStays) {
  TempDir tmp;
  HubFixture theirs(tmp.path() / "theirs");
  theirs.add_repo("org/m", kRevisionA, {{"config.json", "{}"}});
  const fs::path hub = join_hub_dir(tmp.path() / "primary");
  const fs::path leftover = hub / "models--org--m.staging-tmp";
  fs::create_directories(leftover);
  fs::permissions(leftover, kPrivate);
  const auto copied = copy_into_cache(theirs.repo_dir("org/m"), hub / "models--org--m", {});
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().display().find("reset stale staging dir failed"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(leftover));
}

// A copy into the hub itself (from a read-only root) stopped as it renames
// its marked staging folder into place leaves that folder under a removal
// name in the hub: the sweep removes it, where only the node writes the hub
// and where others may (01777); another user's folder under such a name stays.
TEST(ReferencedCacheCopy, AFolderAStoppedCopyLeftUnderARemovalNameInTheHubIsSwept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  for (const auto hub_mode : {kNodeOnly, kSharedSticky}) {
    TempDir tmp;
    HubFixture theirs(tmp.path() / "theirs");
    theirs.add_repo("org/m", kRevisionA, {{"config.json", "{}"}});
    const fs::path root = tmp.path() / "primary";
    const fs::path hub = join_hub_dir(root);
    fs::create_directories(hub);
    fs::permissions(hub, hub_mode);
    const fs::path users = hub / ".tlvn-removing-users";
    fs::create_directory(users);
    fs::permissions(users, kPrivate);
    ASSERT_EQ(::chown(users.c_str(), 2000, 2000), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      g_before_held_rename = [](const util::DirFd&, std::string_view) { ::_exit(0); };
      (void)copy_into_cache(theirs.repo_dir("org/m"), hub / "models--org--m", {});
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stopped at the rename";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(hub))
      if (e.path() != users) left.push_back(e.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(left[0].starts_with(".tlvn-removing-")) << left[0];

    EXPECT_EQ(sweep_own_copy_stagings(root), std::vector<std::string>{left[0]});
    EXPECT_FALSE(fs::exists(hub / left[0]));
    EXPECT_TRUE(fs::is_directory(users)) << "another user's folder stays";
  }
}

}  // namespace
}  // namespace tlvn::cache
