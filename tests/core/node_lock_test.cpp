/*
 * Exercises acquire_node_lock and the node_lock_keeper coroutine against real files in temporary
 * directories. A successful acquisition returns a value whose `state` owns the flock, and
 * resetting that pointer lets it go. The keeper tests hand a NodeLockState to a coroutine on
 * KeeperRun's thread, steer it through the option callbacks and watch it through promises, atomics
 * and the lock file itself. Whatever those callbacks capture by reference has to be declared
 * before the KeeperRun, so that its destructor joins the thread while the captured objects still
 * exist.
 */
#include "core/node_lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Whether some open file description holds an flock on path.
bool locked_elsewhere(const std::filesystem::path& path) {
  // O_NONBLOCK matters for the fifo case below: a read-only open of a fifo without a writer would
  // otherwise block for good.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // A path that cannot be opened counts as unlocked, so false alone does not prove that the file
  // exists.
  if (!fd) return false;
  // An flock belongs to the open file description, so this fresh one conflicts even with a lock
  // held by the same process. Only EWOULDBLOCK means "held". If the probe gets the lock itself,
  // closing fd on return gives it back.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a symlink itself rather than its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(NodeLock, FreshLockIsCreatedWithHolderPidAndExcludesOthers) {
  TempDir dir;
  // Nothing here creates `nested`, so the acquisition has to make the parent directory too.
  const auto path = (dir / "nested/tolvane-worker.lock").string();

  auto first = acquire_node_lock(path);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->state->held());
  EXPECT_EQ(testing::read_text(path), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(file_mode(path), 0644);

  // Two attempts in one process do conflict, because each opens the file anew. Contention has its
  // own kind, AlreadyRunning, apart from the NodeLock kind of the unsuitable files below.
  auto second = acquire_node_lock(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), WorkerError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().display(), "another tolvane-worker process is already running (node lock: " + path + ")");

  first->state.reset();
  EXPECT_FALSE(locked_elsewhere(path));
  // The result is a temporary, so this third lock is released again at the end of the statement.
  EXPECT_TRUE(acquire_node_lock(path));
}

TEST(NodeLock, PrivateModeIsWidenedTo0644AndTaken) {
  TempDir dir;
  const auto path = dir / "tolvane-worker.lock";
  // Leftover content does not stand for a holder: with no flock on the file, the acquisition must
  // succeed.
  testing::write_text(path, "stale\n");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  auto lock = acquire_node_lock(path.string());
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(file_mode(path), 0644);
  EXPECT_TRUE(locked_elsewhere(path));
}

TEST(NodeLock, UnsuitableLockFilesFailAndLeaveTheLockFree) {
  struct Case {
    const char* name;
    // Puts the unsuitable object at `lock`; `dir` is there for cases that need a second name
    // beside it.
    std::function<void(const std::filesystem::path& lock, const std::filesystem::path& dir)> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"symlink",
       [](const auto& lock, const auto& dir) {
         // The expected text is that of ELOOP: the open refuses a link as the last path component
         // instead of following it to a perfectly ordinary target.
         testing::write_text(dir / "target", "");
         std::filesystem::create_symlink(dir / "target", lock);
       },
       "Too many levels of symbolic links (os error 40)"},
      {"second hard link",
       [](const auto& lock, const auto& dir) {
         testing::write_text(lock, "");
         std::filesystem::create_hard_link(lock, dir / "other-name");
       },
       "lock inode must have exactly one filesystem link"},
      {"fifo", [](const auto& lock, const auto&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); },
       "lock inode is not a regular file"},
      {"directory", [](const auto& lock, const auto&) { std::filesystem::create_directory(lock); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto lock = dir / "tolvane-worker.lock";
    c.make(lock, dir.path());
    auto result = acquire_node_lock(lock.string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), WorkerError::Kind::NodeLock);
    EXPECT_EQ(result.error().display(),
              "cannot acquire the tolvane-worker node lock at " + lock.string() + ": " + c.cause);
    // A refusal must not leave a descriptor behind that holds the lock. In the symlink case the
    // probe follows the link, so it is the target that is checked.
    EXPECT_FALSE(locked_elsewhere(lock));
  }
}

TEST(NodeLock, PathWithoutParentIsRefused) {
  auto result = acquire_node_lock("/");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(),
            "cannot acquire the tolvane-worker node lock at /: node lock path has no parent directory");
}

// Runs the keeper on its own io_context thread.
class KeeperRun {
 public:
  KeeperRun(std::string path, std::shared_ptr<NodeLockState> shared, NodeLockKeeperOptions options) {
    // Spawned before the thread starts, so run() finds work and does not return at once. The
    // completion handler fires whether the coroutine returned or threw and drops the exception, so
    // done_ says only that the keeper has ended.
    boost::asio::co_spawn(io_, node_lock_keeper(std::move(path), std::move(shared), std::move(options)),
                          [this](std::exception_ptr) { done_.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~KeeperRun() {
    // stop() makes run() return even while the keeper still waits between tries; without it the
    // join could last as long as the keeper does. The join must come before the members die, as
    // the thread uses io_ and done_.
    io_.stop();
    thread_.join();
  }
  bool wait_done(std::chrono::milliseconds limit) {
    // A promise gives out its future once and throws on a second request, so call wait_done at
    // most once per KeeperRun.
    return done_.get_future().wait_for(limit) == std::future_status::ready;
  }

 private:
  boost::asio::io_context io_;
  std::promise<void> done_;
  std::thread thread_;
};

TEST(NodeLockKeeper, TakesTheLockSoonAfterTheOldHolderLetsGo) {
  TempDir dir;
  const auto path = (dir / "tolvane-worker.lock").string();
  auto old_holder = acquire_node_lock(path);
  ASSERT_TRUE(old_holder);

  auto shared = std::make_shared<NodeLockState>();
  std::promise<std::chrono::steady_clock::time_point> taken;
  NodeLockKeeperOptions options;
  // A promise takes one value, so a second call of this callback would throw inside the keeper.
  options.on_lock_taken = [&] { taken.set_value(std::chrono::steady_clock::now()); };
  options.exit_process = [](int status) { FAIL() << "keeper exited with " << status; };
  KeeperRun keeper(path, shared, options);

  // Let it poll a few times against the held lock.
  std::this_thread::sleep_for(250ms);
  EXPECT_FALSE(shared->held());

  // The keeper is still polling at its 100 ms interval: it takes the lock at
  // one of its next tries (the bound leaves room for a loaded machine; a
  // keeper that had given up or backed off to its next minute would miss it).
  const auto released_at = std::chrono::steady_clock::now();
  old_holder->state.reset();
  while (!shared->held() && std::chrono::steady_clock::now() - released_at < 10s) std::this_thread::sleep_for(1ms);
  const auto delay =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released_at);
  // The loop above gives up after 10 s, so a keeper that never takes the lock fails here instead
  // of hanging the test.
  EXPECT_LT(delay, 5s) << "keeper took " << delay.count() << " ms";
  auto taken_at = taken.get_future();
  // The loop watched the shared state, not the callback, so the callback is awaited separately.
  ASSERT_EQ(taken_at.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(keeper.wait_done(30s));

  // The lock now lives in the command line's shared state.
  EXPECT_TRUE(shared->held());
  EXPECT_TRUE(locked_elsewhere(path));
  EXPECT_EQ(testing::read_text(path), std::to_string(::getpid()) + "\n");
  // The keeper was given its own copy of this pointer. The reset frees the lock only if the ended
  // coroutine has dropped that copy, which the next check shows.
  shared.reset();
  EXPECT_FALSE(locked_elsewhere(path));
}

// After an abort the old side resumed and keeps the node: the replacement's
// keeper never takes the lock, not even once the old side lets it go, and it
// ends the process once that old side has ended.
TEST(NodeLockKeeper, AnAbortedHandoverNeverTakesTheLockAndEndsWithItsOldSide) {
  TempDir dir;
  const auto path = (dir / "tolvane-worker.lock").string();
  auto old_holder = acquire_node_lock(path);
  ASSERT_TRUE(old_holder);

  // Atomic because the keeper's thread reads and changes these while the test does the same.
  std::atomic<bool> given_up{false};
  std::atomic<bool> old_alive{true};
  std::atomic<int> attempts{0};
  std::promise<int> exited;
  auto shared = std::make_shared<NodeLockState>();
  NodeLockKeeperOptions options;
  options.retry_interval = 5ms;
  options.on_lock_taken = [] { ADD_FAILURE() << "an aborted replacement took the node lock"; };
  options.exit_process = [&](int status) { exited.set_value(status); };
  options.handover_given_up = [&] { return given_up.load(); };
  // The count stands for the keeper's rounds, which lets the test wait for progress rather than
  // sleep for a guessed time.
  options.old_side_alive = [&] {
    ++attempts;
    return old_alive.load();
  };
  KeeperRun keeper(path, shared, options);
  ASSERT_TRUE(testing::eventually([&] { return attempts.load() >= 3; }, 30s));
  given_up = true;
  // Two more rounds: every round from then on has seen the abort.
  const int before = attempts.load();
  // A round under way may have read given_up before it was set, so one more call would not be
  // enough. With `before` at 3, this waits for 5.
  ASSERT_TRUE(testing::eventually([&] { return attempts.load() >= before + 2; }, 30s));

  // The resumed old process ends: its lock is free, and stays free.
  old_holder->state.reset();
  // Read after the release, so all twenty further calls happen while the lock is free to take.
  const int seen = attempts.load();
  ASSERT_TRUE(testing::eventually([&] { return attempts.load() >= seen + 20; }, 30s));
  EXPECT_FALSE(shared->held());
  EXPECT_FALSE(locked_elsewhere(path));

  old_alive = false;
  auto status = exited.get_future();
  ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
  // Status 0 marks the expected end after an abort; a node owned by another worker gives 70 in the
  // next test.
  EXPECT_EQ(status.get(), 0);
  // This exit_process returns, unlike a real exit, so the coroutine must also finish by itself
  // after calling it.
  ASSERT_TRUE(keeper.wait_done(30s));
  EXPECT_FALSE(shared->held());
}

// The old side has ended, yet the lock stays held: another worker (a
// supervisor's fresh instance) owns the node. The keeper ends the process
// rather than wait to take the lock from it.
TEST(NodeLockKeeper, ALockHeldByAnotherWorkerThanTheOldSideIsNeverTaken) {
  TempDir dir;
  const auto path = (dir / "tolvane-worker.lock").string();
  auto other_worker = acquire_node_lock(path);
  ASSERT_TRUE(other_worker);

  std::promise<int> exited;
  auto shared = std::make_shared<NodeLockState>();
  NodeLockKeeperOptions options;
  options.retry_interval = 5ms;
  options.on_lock_taken = [] { ADD_FAILURE() << "the keeper took the lock from another worker"; };
  options.exit_process = [&](int status) { exited.set_value(status); };
  options.handover_given_up = [] { return false; };
  // The old side counts as ended from the first round and no abort is reported, so the held lock
  // must belong to somebody else.
  options.old_side_alive = [] { return false; };
  {
    // The inner block joins the keeper's thread before other_worker lets go, so no late try can
    // meet a free lock and blur the checks below.
    KeeperRun keeper(path, shared, options);
    auto status = exited.get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 70);
    ASSERT_TRUE(keeper.wait_done(30s));
  }
  EXPECT_FALSE(shared->held());
  other_worker->state.reset();
  EXPECT_FALSE(locked_elsewhere(path));
}

TEST(NodeLockKeeper, OtherLockFailureLogsAndExitsWith70) {
  TempDir dir;
  // A regular file in the parent's place makes the lock path impossible to create. That is a
  // failure other than contention, so polling on would not help.
  testing::write_text(dir / "not-a-dir", "");
  const auto path = (dir / "not-a-dir/tolvane-worker.lock").string();

  std::mutex mu;
  std::vector<std::string> lines;
  log::init_logging_with("info", false);
  log::set_capture([&](std::string_view line) {
    // The capture runs on the thread that logs, here the keeper's, hence the mutex around `lines`.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  std::promise<int> exited;
  NodeLockKeeperOptions options;
  options.on_lock_taken = [] {};
  options.exit_process = [&](int status) { exited.set_value(status); };
  {
    // Leaving this block joins the keeper, so its logging is over before the capture is removed
    // and the lines are counted.
    KeeperRun keeper(path, std::make_shared<NodeLockState>(), options);
    auto status = exited.get_future();
    ASSERT_EQ(status.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(status.get(), 70);
  }
  log::set_capture(nullptr);
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("replacement could not acquire the node lock after old generation exit"), std::string::npos);
  // The match stops after the colon, leaving the system's own reason open.
  EXPECT_NE(lines[0].find("cannot acquire the tolvane-worker node lock at " + path + ": "), std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace tlvn
