// The cache watcher with the kernel's inotify and virtual settle time: one
// "external" models event per settled burst, the node's own writes ignored,
// stray entries and removals reported, and a hub it cannot watch.
#include "cache/cache_watcher.hpp"

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fstream>
#include <thread>

#include "cache/cache_inventory.hpp"
#include "cache/repo_copy.hpp"
#include "cache/write_transaction.hpp"
#include "cache_link_support.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/log_capture.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CacheLink;
using testing::HubFixture;

// Whether a thread of this process waits in poll() on two descriptors with
// no time limit, as the watcher's reading thread does between reads.
bool reader_in_poll() {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream syscall(task.path() / "syscall");
    std::string number, fds, count, timeout;
    if (syscall >> number >> fds >> count >> timeout && number == std::to_string(SYS_poll) && count == "0x2" &&
        (timeout == "0xffffffff" || timeout == "0xffffffffffffffff")) {
      return true;
    }
  }
  return false;
}

// The watcher's reading thread has read every queued event and is waiting
// for more: in poll() before and after an empty inotify queue is seen.
bool reader_idle() {
  if (!reader_in_poll()) return false;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != "anon_inode:inotify") continue;
    int queued = 0;
    if (::ioctl(std::stoi(entry.path().filename().string()), FIONREAD, &queued) != 0 || queued != 0) return false;
  }
  return reader_in_poll();
}

// A connection whose watch task runs over a primary cache in a scratch folder.
struct WatchedHub {
  testing::TempDir dir;
  fs::path primary = dir.path() / "primary";
  HubFixture hub{primary};
  testing::LogCapture logs{true};
  std::unique_ptr<CacheLink> link;
  std::future<void> task;

  // `prepare` lays down what the hub holds before the first inventory.
  explicit WatchedHub(const std::function<void(HubFixture&)>& prepare = {}) {
    fs::create_directories(primary / "hub");
    if (prepare) prepare(hub);
    link = std::make_unique<CacheLink>(testing::write_cache_manifest(dir.path(), primary));
    task = link->spawn(cache_watch_task(link->ctx));
    EXPECT_TRUE(link->run_until([&] { return logs.count("watching primary model hub") > 0; })) << logs.all();
  }
  // Lets the kernel's events reach the task (in real time: they come from the
  // watcher's thread). Each item the task takes restarts its settle sleep, so
  // the events are in once no new sleep has begun for a while: two quiet
  // half-seconds in a row, since a loaded machine can hold the thread back.
  void drain() {
    int quiet = 0;
    for (int rounds = 0; rounds < 40 && quiet < 2; ++rounds) {
      const auto begun = link->clock->sleeps_begun();
      link->run_until([] { return false; }, 500ms);
      quiet = link->clock->sleeps_begun() == begun ? quiet + 1 : 0;
    }
  }
  // Event by event, without waiting for quiet: once the watcher's reading
  // thread has handed on every event the kernel holds for it (its queue is
  // empty and it is back in poll(), which it calls only after handing a
  // read on), the task takes what is waiting and is back at its waits.
  // The writes that made the events have all returned by then.
  void catch_up() {
    const auto until = std::chrono::steady_clock::now() + 120s;  // a guard against a hang, not a pace
    while (!reader_idle() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(reader_idle()) << "the watcher's thread never went back to its wait";
    link->io.restart();
    while (link->io.poll() > 0) link->io.restart();
  }
  // Settles the burst in virtual time and lets its event go out.
  void settle(std::chrono::milliseconds by = 2s) {
    drain();
    link->clock->advance(by);
    drain();
  }
  std::vector<std::string> reasons() {
    std::vector<std::string> out;
    for (const auto& m : link->take())
      if (m.type == "worker:models_event") out.push_back(m.payload.value("reason", std::string()));
    return out;
  }
};

void watcher_run(const std::vector<std::string>& argv) {
  const auto r = testing::run_process(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

TEST(CacheWatcher, ARepositoryCopiedInGivesOneExternalEventOnlyAfterTheCopySettles) {
  WatchedHub w;
  HubFixture elsewhere(w.dir.path() / "elsewhere");
  elsewhere.add_repo("org/copied", testing::kRevisionA,
                     {{"config.json", "{}"}, {"a/w1.bin", std::string(50000, 'a')}, {"a/w2.bin", "b"}});
  watcher_run({"cp", "-r", elsewhere.repo_dir("org/copied").string(), (w.primary / "hub").string()});
  w.drain();
  w.link->clock->advance(1900ms);
  w.drain();
  EXPECT_TRUE(w.reasons().empty()) << "the burst has not settled yet";
  // Settled 2 s after its last event (a late event of the copy only moves that on).
  w.settle(200ms);
  auto reasons = w.reasons();
  if (reasons.empty()) {
    w.settle();
    reasons = w.reasons();
  }
  EXPECT_EQ(reasons, std::vector<std::string>{"external"});
  w.settle();
  EXPECT_TRUE(w.reasons().empty());
}

TEST(CacheWatcher, ChangesEverySecondKeepTheBurstOpen) {
  WatchedHub w;
  for (int i = 0; i < 5; ++i) {
    w.hub.add_repo("org/m" + std::to_string(i), testing::kRevisionA, {{"config.json", "{}"}});
    w.catch_up();
    EXPECT_EQ(w.link->clock->sleeping(), 1u) << "the burst is open; " << i;
    w.link->clock->advance(1s);
    w.catch_up();
    EXPECT_EQ(w.link->clock->sleeping(), 1u) << "a second after a change the burst is still open; " << i;
    EXPECT_TRUE(w.reasons().empty()) << i;
  }
  // Two seconds after the last change the burst settles into one event.
  w.link->clock->advance(1s);
  std::vector<std::string> reasons;
  EXPECT_TRUE(w.link->run_until([&] {
    for (auto& r : w.reasons()) reasons.push_back(std::move(r));
    return !reasons.empty();
  }, 120s));
  EXPECT_EQ(reasons, std::vector<std::string>{"external"});
}

TEST(CacheWatcher, TheNodesOwnWritesAreNotReportedAStrayEntryIs) {
  WatchedHub w;
  {
    const auto own = w.link->run(
        CacheWriteTransaction::begin(w.link->ctx->state->part<ModelTargetLockRegistry>(),
                                     WriteScope{.repo_id = "org/staged", .state = w.link->ctx->state}));
    ASSERT_TRUE(own);
    w.hub.add_repo("org/staged", testing::kRevisionA, {{"config.json", "{}"}});
    w.hub.mark_owned("org/staged");
    w.settle();
  }
  EXPECT_TRUE(w.reasons().empty()) << "a staging under suppression";
  // The stray file's burst rebuilds the inventory, which now holds the staged repository.
  testing::write_text(w.primary / "hub" / "notes.txt", "x");
  w.settle();
  EXPECT_EQ(w.reasons(), std::vector<std::string>{"external"});
}

// A user writing files fast into the hub while the task is busy (an
// inventory rebuild) piles nothing up: every read of events folds into the
// one item not yet taken, which then stands for the whole burst.
TEST(CacheWatcher, EventsComingWhileTheTaskIsBusyFoldIntoOneItem) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "hub";
  fs::create_directories(root / "flood");
  boost::asio::io_context io;
  auto created = TreeWatcher::create(io.get_executor());
  ASSERT_TRUE(created) << created.error();
  auto watcher = std::move(*created);
  auto reads = std::make_shared<std::atomic<std::size_t>>(0);
  ASSERT_TRUE(watcher->watch(root, [reads](const std::vector<fs::path>&) {
    ++*reads;
    return true;
  }));

  for (int i = 0; i < 100000; ++i) {
    const auto path = root / "flood" / std::to_string(i);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ::close(fd);
  }
  // The reading thread has taken everything once its count stands still.
  std::size_t seen = 0;
  for (int still = 0; still < 3;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = reads->load();
    still = now == seen ? still + 1 : 0;
    seen = now;
  }
  ASSERT_GT(seen, 1u) << "the events came in more than one read";

  std::vector<WatchItem> taken;
  auto take = [&]() -> boost::asio::awaitable<void> {
    auto next = watcher->next();
    auto item = co_await std::move(next);
    if (item) taken.push_back(*item);
  };
  boost::asio::co_spawn(io, take(), boost::asio::detached);
  io.run_for(10s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_TRUE(taken[0].counted);
  // Nothing is left behind it.
  io.restart();
  boost::asio::co_spawn(io, take(), boost::asio::detached);
  io.run_for(500ms);
  EXPECT_EQ(taken.size(), 1u);
}

struct QuietObserver : CopyProgressObserver {
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

// A staging writes beside its repository (REPO.staging-tmp-REV of a copy
// between hubs) and under hub/.staging-tmp (the per-file staging of a plan):
// all of it is the node's own while the repository is suppressed. A copy by
// hand into the hub still is someone else's change.
TEST(CacheWatcher, AStagingThroughItsStagingDirectoriesIsNotReportedACopyByHandIs) {
  WatchedHub w;
  HubFixture origin(w.dir.path() / "origin");
  const fs::path source = origin.add_repo("org/staged", testing::kRevisionA,
                                          {{"config.json", "{}"}, {"w.bin", std::string(200000, 'w')}});
  {
    const auto own = w.link->run(
        CacheWriteTransaction::begin(w.link->ctx->state->part<ModelTargetLockRegistry>(),
                                     WriteScope{.repo_id = "org/staged", .state = w.link->ctx->state}));
    ASSERT_TRUE(own);
    const fs::path planned = w.primary / "hub" / ".staging-tmp" / "models--org--staged" / testing::kRevisionA;
    testing::write_text(planned / "w.bin", "partial");
    auto copy = copy_repo_between_hubs(source, w.hub.repo_dir("org/staged"), std::make_shared<QuietObserver>());
    const auto copied = w.link->run(std::move(copy));
    ASSERT_TRUE(copied) << copied.error().display();
    fs::remove_all(planned.parent_path());
    w.hub.mark_owned("org/staged");
    w.settle();
  }
  EXPECT_TRUE(w.reasons().empty()) << "a staging under suppression";

  watcher_run({"cp", "-r", origin.repo_dir("org/staged").string(), (w.primary / "hub" / "models--org--other").string()});
  w.settle();
  auto reasons = w.reasons();
  if (reasons.empty()) {
    w.settle();
    reasons = w.reasons();
  }
  EXPECT_EQ(reasons, std::vector<std::string>{"external"});
}

TEST(CacheWatcher, ARemovalAloneIsReportedAsRemoved) {
  WatchedHub w([](HubFixture& hub) { hub.add_repo("org/gone", testing::kRevisionA, {{"config.json", "{}"}}); });
  fs::remove_all(w.hub.repo_dir("org/gone"));
  w.settle();
  EXPECT_EQ(w.reasons(), std::vector<std::string>{"removed"});
}

TEST(CacheWatcher, AHubItCannotWatchIsLoggedAndTheTaskEnds) {
  if (::geteuid() == 0) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto r = testing::run_process({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         fs::read_symlink("/proc/self/exe").string(),
                                         std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    return;
  }
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  fs::create_directories(primary / "hub");
  fs::permissions(primary / "hub", fs::perms::none);
  testing::LogCapture logs(true);
  CacheLink link(testing::write_cache_manifest(dir.path(), primary));
  auto task = link.spawn(cache_watch_task(link.ctx));
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(task); })) << logs.all();
  const auto records = logs.records("cannot watch primary model hub");
  ASSERT_EQ(records.size(), 1u) << logs.all();
  EXPECT_EQ(records[0]["fields"]["path"], (primary / "hub").string()) << records[0].dump();
  EXPECT_EQ(records[0]["fields"]["error"], std::make_error_code(std::errc::permission_denied).message());
  fs::permissions(primary / "hub", fs::perms::owner_all);
}

TEST(CacheWatcher, AMissingPrimaryFolderIsNotMadeAndTheTaskEnds) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "unmounted";
  testing::LogCapture logs(true);
  CacheLink link(testing::write_cache_manifest(dir.path(), primary));
  auto task = link.spawn(cache_watch_task(link.ctx));
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(task); })) << logs.all();
  const auto records = logs.records("cannot create primary hub for model watch");
  ASSERT_EQ(records.size(), 1u) << logs.all();
  EXPECT_EQ(records[0]["fields"]["path"], (primary / "hub").string());
  EXPECT_FALSE(fs::exists(primary));
}

// The hub is made only through the gate of every write: below a primary
// folder that others may move entries in (0777, not sticky) none is made and
// the task ends saying why.
TEST(CacheWatcher, NoHubIsMadeWhereOthersMayMoveEntries) {
  testing::TempDir dir;
  const fs::path primary = dir.path() / "primary";
  fs::create_directories(primary);
  ASSERT_EQ(::chmod(primary.c_str(), 0777), 0);
  testing::LogCapture logs(true);
  CacheLink link(testing::write_cache_manifest(dir.path(), primary));
  auto task = link.spawn(cache_watch_task(link.ctx));
  ASSERT_TRUE(link.run_until([&] { return testing::is_ready(task); })) << logs.all();
  const auto records = logs.records("cannot create primary hub for model watch");
  ASSERT_EQ(records.size(), 1u) << logs.all();
  EXPECT_NE(records[0]["fields"]["error"].get<std::string>().find(primary.string()), std::string::npos)
      << records[0].dump();
  EXPECT_FALSE(fs::exists(fs::symlink_status(primary / "hub")));
}

}  // namespace
}  // namespace tlvn::cache
