// The old process's side of a handover, driven in virtual time against a
// record that the test moves as the replacement and the controller would,
// with a real child process standing in for the replacement.
#include "handover/old_side.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/build_info.hpp"
#include "core/handover_flags.hpp"
#include "handover/self_update.hpp"
#include "handover/self_update_install.hpp"
#include "handover/update_marker.hpp"
#include "handover/update_marker_wait.hpp"
#include "handover_test_util.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tlvn::handover {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

std::shared_ptr<ReplacementChild> spawn_stand_in() {
  std::vector<std::string> args{"sleep", "600"};
  std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ) != 0) return nullptr;
  return std::make_shared<ReplacementChild>(pid, util::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))));
}

// One old side with its files, its stand-in replacement, a gateway whose
// open streams the test sets, and virtual time whose every sleep runs the
// test's hook first.
// What watched the running build N before its update to N+1: the
// probation of N itself (its first boot stamped), a stable N, or nothing.
enum class Before : std::uint8_t { Probation, Stable, Unwatched };

std::optional<UpdateMarker> marker_before(Before before) {
  const std::int64_t at = real_clock()->unix_millis();
  switch (before) {
    case Before::Probation:
      return UpdateMarker{"fresh", "N", at, {at}};
    case Before::Stable:
      return UpdateMarker{"stable", "N", at - 600'000};
    case Before::Unwatched:
      break;
  }
  return std::nullopt;
}

struct OldSideBed {
  TempDir dir;
  fs::path exe = dir / "tolvane-worker";
  fs::path marker = dir / "workerd-update.json";
  fs::path backup = dir / "tolvane-worker.bak";
  std::optional<UpdateMarker> previous;
  HandoverOldContext context;
  std::shared_ptr<ReplacementChild> child = spawn_stand_in();
  std::atomic<std::uint64_t> streams{0};
  int stops = 0;
  int resumes = 0;
  std::optional<int> exit_status;
  std::vector<std::chrono::milliseconds> sleeps;
  std::chrono::steady_clock::time_point now{};
  std::function<void(std::size_t)> on_sleep;
  std::function<HandoverResult<void>(pid_t)> transfer = [](pid_t) { return HandoverResult<void>{}; };

  // N running, N-1 its backup, `before` watching it, and N+1 installed over
  // it by the install itself.
  explicit OldSideBed(HandoverState state, Before before = Before::Probation) : previous(marker_before(before)) {
    EXPECT_TRUE(build_info().has_value());
    testing::write_text(exe, "build N");
    testing::write_text(backup, "build N-1");
    if (previous) {
      EXPECT_TRUE(write_update_marker(marker, *previous));
    }
    fs::create_symlink(exe, dir / "exe-link");
    const auto installed = site().install_signed_executable("build N+1", "N+1");
    EXPECT_TRUE(installed) << installed.error();
    auto record = test::prepared_record(::getpid(), *current_process_identity());
    record.state = state;
    // Ten minutes from now, as a preparation writes it.
    record.expires_at_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        600'000;
    EXPECT_TRUE(write_handover_record(dir / kRecordFileName, record));
    testing::write_text(dir / kClaimFileName, "1\n");
    context = handover_old_context(dir.path(), record);
    set_handover_active(true);
    set_handover_link_parked(true);
  }
  ~OldSideBed() {
    if (child) child->stop(0ms);
    set_handover_active(false);
  }

  [[nodiscard]] SelfUpdateSite site() const { return {dir / "exe-link", dir.path()}; }
  HandoverRecord record() const { return *read_handover_record(context.record_path); }
  void set_state(HandoverState s) {
    auto r = record();
    r.state = s;
    ASSERT_TRUE(write_handover_record(context.record_path, r));
  }

  // Virtual time: each sleep is recorded, moves `now` and ends after one trip
  // through the executor.
  class BedClock final : public Clock {
   public:
    explicit BedClock(OldSideBed& bed) : bed_(bed) {}
    [[nodiscard]] std::int64_t unix_millis() const override { return real_clock()->unix_millis(); }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override { return bed_.now; }
    asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
      bed_.sleeps.push_back(d);
      {
        const auto executor = co_await asio::this_coro::executor;
        test::settle_blocking_jobs(executor);
      }
      bed_.now += d;
      if (bed_.on_sleep) bed_.on_sleep(bed_.sleeps.size());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }

   private:
    OldSideBed& bed_;
  };

  void run() {
    OldSideInputs in{.context = context,
                     .replacement = child,
                     .executable = exe,
                     .marker_path = marker,
                     .admission = {[this] { ++stops; }, [this] { ++resumes; }, [this] { return streams.load(); }},
                     .clock = std::make_shared<BedClock>(*this),
                     .exit_process = [this](int status) { exit_status = status; },
                     .transfer_main_pid = [this](pid_t pid) { return transfer(pid); }};
    asio::io_context io;
    auto fut = asio::co_spawn(io, drive_old_side_handover(std::move(in)), asio::use_future);
    io.run();
    fut.get();
  }

  // The update taken back: N in place, N-1 its backup and the marker of
  // before, as a start then finds them; a crash loop of N under its
  // probation restores N-1, a stable or unwatched N stays.
  void expect_undone(const std::string& what) {
    EXPECT_EQ(testing::read_text(exe), "build N") << what;
    EXPECT_EQ(testing::read_text(backup), "build N-1") << what;
    EXPECT_EQ(read_update_marker(marker), previous) << what;
    EXPECT_FALSE(fs::exists(dir / ".tlvn.tolvane-worker.bak.ready")) << what;
    EXPECT_FALSE(fs::exists(previous_update_marker_path(marker))) << what;
    site().settle_at_start();
    EXPECT_EQ(testing::read_text(exe), "build N") << what;
    EXPECT_EQ(read_update_marker(marker), previous) << what;
    std::vector<bool> went_on;
    for (int start = 0; start < 2; ++start) {
      asio::io_context io;
      went_on.push_back(recover_from_crash_loop(io.get_executor(), site()));
    }
    const bool probation = previous && previous->state == "fresh";
    EXPECT_EQ(went_on, (std::vector<bool>{true, !probation})) << what;
    EXPECT_EQ(testing::read_text(exe), probation ? "build N-1" : "build N") << what;
  }

  void expect_abandoned(const std::string& reason, const testing::LogCapture& logs) {
    EXPECT_FALSE(exit_status);
    EXPECT_GE(logs.count(reason), 1u) << logs.all();
    EXPECT_FALSE(fs::exists(context.record_path));
    EXPECT_FALSE(fs::exists(context.claim_path));
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(handover_link_parked());
    auto ended = child->poll_exit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended) << "the replacement was ended and reaped";
    expect_undone(reason);
  }
};

// Every end of a handover other than its commit, at each step after the
// install (the replacement dying before it is ready, hung until the record
// expires, the record taken over, the replacement dying before the systemd
// handoff, an operator's abort while draining), takes the install back: N in
// place, N-1 its backup, the marker of before. Under N's probation a crash
// loop of N then restores N-1.
TEST(OldSideHandover, EveryHandoverThatDoesNotCommitPutsBackWhatWasBeforeTheUpdate) {
  struct End {
    const char* name;
    HandoverState state;
    std::function<void(OldSideBed&)> arrange;
    // The abandon's reason in the log; null for the operator's abort.
    const char* reason;
    std::function<void(OldSideBed&)> check;
  };
  const auto kill_at_second_sleep = [](OldSideBed& bed) {
    bed.on_sleep = [&bed](std::size_t n) {
      if (n == 2) ::kill(bed.child->pid(), SIGKILL);
    };
  };
  const End ends[] = {
      {"the replacement dies before the quorum", HandoverState::Claimed, kill_at_second_sleep,
       "replacement worker exited before proxy quorum: signal: 9 (Killed)",
       [](OldSideBed& bed) { EXPECT_EQ(bed.stops, 0); }},
      // Not slice after slice for good: at the expiry (how far past it
      // depends on the virtual clock, which every polling branch advances).
      {"the replacement hangs until the record expires", HandoverState::Claimed, [](OldSideBed&) {},
       "replacement worker was not authorised to take over before the handover expired",
       [](OldSideBed& bed) { EXPECT_GE(bed.now - std::chrono::steady_clock::time_point{}, 599s); }},
      {"the record is taken over", HandoverState::ReplacementReady,
       [](OldSideBed& bed) {
         bed.on_sleep = [&bed](std::size_t n) {
           if (n != 3) return;
           auto r = bed.record();
           r.generation = std::string(32, '7');
           ASSERT_TRUE(write_handover_record(bed.context.record_path, r));
         };
       },
       nullptr,
       [](OldSideBed& bed) {
         // The foreign record is not this process's to remove.
         EXPECT_EQ(bed.record().generation, std::string(32, '7'));
         auto ended = bed.child->poll_exit();
         ASSERT_TRUE(ended);
         ASSERT_TRUE(*ended);
         EXPECT_EQ(**ended, "signal: 15 (Terminated)");
       }},
      {"the replacement dies before the systemd handoff", HandoverState::DrainAuthorized,
       [](OldSideBed& bed) {
         bed.transfer = [&bed](pid_t) -> HandoverResult<void> {
           ::kill(bed.child->pid(), SIGKILL);
           return std::unexpected(HandoverError::systemd("systemd did not acknowledge"));
         };
       },
       "replacement worker exited before systemd handoff: signal: 9 (Killed)",
       [](OldSideBed& bed) { EXPECT_EQ(bed.resumes, 1) << "gateway admission is back on"; }},
      {"the operator aborts while the gateway drains", HandoverState::DrainAuthorized,
       [](OldSideBed& bed) {
         bed.streams = 1;
         bed.on_sleep = [&bed](std::size_t n) {
           if (n == 5) bed.set_state(HandoverState::AbortRequested);
         };
       },
       nullptr,
       [](OldSideBed& bed) {
         EXPECT_EQ(bed.resumes, 1);
         EXPECT_EQ(bed.record().state, HandoverState::OldResumed);
         EXPECT_FALSE(handover_link_parked());
       }},
  };
  for (const End& end : ends) {
    for (const Before before : {Before::Probation, Before::Stable, Before::Unwatched}) {
      const std::string what = std::string(end.name) + (before == Before::Probation ? ", N on probation"
                                                        : before == Before::Stable  ? ", N stable"
                                                                                    : ", N unwatched");
      SCOPED_TRACE(what);
      const testing::LogCapture logs;
      OldSideBed bed(end.state, before);
      end.arrange(bed);
      bed.run();
      EXPECT_FALSE(bed.exit_status);
      EXPECT_FALSE(handover_active());
      if (end.check) end.check(bed);
      if (end.reason) {
        bed.expect_abandoned(end.reason, logs);
      } else {
        bed.expect_undone(what);
      }
    }
  }
}

// A failed handover whose old build cannot be put back leaves the new build
// on disk: its marker stays fresh (watched for crash loops), never replaced.
TEST(OldSideHandover, AbandonWithoutTheOldBuildKeepsTheNewOneWatched) {
  OldSideBed bed(HandoverState::Claimed);
  fs::remove(bed.dir / ".tlvn.tolvane-worker.bak.ready");
  bed.on_sleep = [&](std::size_t n) {
    if (n == 2) ::kill(bed.child->pid(), SIGKILL);
  };
  bed.run();
  EXPECT_EQ(testing::read_text(bed.exe), "build N+1");
  const auto marker = read_update_marker(bed.marker);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->version, "N+1");
  EXPECT_FALSE(fs::exists(bed.context.record_path));
  EXPECT_FALSE(handover_active());
}

// Another process's hold on the update marker's folder, as flock sees it: an
// open file description of its own conflicts with the worker's in this
// process too, and /proc/locks names this process as the holder. Should the
// worker's thread block in flock, it never reaches the clock from whose
// sleeps the test lets go: the guard then lets go after a bound, against a
// hang only, and the test fails on what it finds.
class MarkerLockHolder {
 public:
  explicit MarkerLockHolder(const fs::path& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX | LOCK_NB), 0);
    guard_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 60s, [this] { return !fd_; })) fd_.reset();
    });
  }
  ~MarkerLockHolder() {
    let_go();
    guard_.join();
  }
  void let_go() {
    std::lock_guard lock(mu_);
    fd_.reset();
    cv_.notify_all();
  }
  [[nodiscard]] bool holding() {
    std::lock_guard lock(mu_);
    return static_cast<bool>(fd_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  util::UniqueFd fd_;
  std::thread guard_;
};

// A handover that ends without its commit while another process holds the
// update marker's lock: the take-back waits for it on the handover's clock,
// never in flock on the thread (the holder here lets go from a sleep of that
// clock, which a thread blocked in flock never reaches), and then puts back
// what was. A holder that never lets go costs the take-back, past the
// patience, not the handover's end: the error names the holder and what to
// do, the new build stays on disk under its probation, and the old process
// goes on as after any failed handover.
TEST(OldSideHandover, AStuckMarkerLockHolderNeverHoldsTheThreadAndIsNamedPastItsPatience) {
  struct Case {
    const char* name;
    bool abort;           // an operator's abort while draining, else the replacement dies
    bool holder_lets_go;  // three sleeps into the wait
  };
  const Case cases[] = {
      {"the replacement dies; the holder lets go", false, true},
      {"the replacement dies; the holder never lets go", false, false},
      {"the operator aborts; the holder lets go", true, true},
      {"the operator aborts; the holder never lets go", true, false},
  };
  const std::string holder = "holder=" + std::to_string(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const testing::LogCapture logs;
    OldSideBed bed(c.abort ? HandoverState::DrainAuthorized : HandoverState::Claimed);
    MarkerLockHolder lock(bed.dir.path());
    if (c.abort) bed.streams = 1;
    std::size_t waiting_sleeps = 0;
    std::optional<std::chrono::steady_clock::time_point> wait_began;
    bool let_go_from_the_clock = false;
    bed.on_sleep = [&](std::size_t n) {
      if (c.abort && n == 5) bed.set_state(HandoverState::AbortRequested);
      if (!c.abort && n == 2) ::kill(bed.child->pid(), SIGKILL);
      if (logs.count("waiting for the update marker's lock") == 0) return;
      if (!wait_began) wait_began = bed.now;
      if (++waiting_sleeps == 3 && c.holder_lets_go && lock.holding()) {
        lock.let_go();
        let_go_from_the_clock = true;
      }
    };
    bed.run();
    const auto waiting = logs.matching("waiting for the update marker's lock");
    ASSERT_EQ(waiting.size(), 1u) << logs.all();
    EXPECT_NE(waiting.front().find(holder), std::string::npos) << waiting.front();
    EXPECT_FALSE(handover_active());
    EXPECT_FALSE(handover_link_parked()) << "the old process goes on";
    if (c.abort) {
      EXPECT_EQ(bed.record().state, HandoverState::OldResumed);
    } else {
      EXPECT_FALSE(fs::exists(bed.context.record_path));
    }
    if (c.holder_lets_go) {
      EXPECT_TRUE(let_go_from_the_clock) << "the thread waited in flock, not on the clock";
      EXPECT_EQ(logs.count("cannot restore worker backup"), 0u) << logs.all();
      bed.expect_undone(c.name);
      continue;
    }
    // Past the patience on the handover's clock, not before.
    ASSERT_TRUE(wait_began);
    EXPECT_GE(bed.now - *wait_began, kUpdateMarkerLockPatience - kUpdateMarkerLockRetry);
    const auto failed = logs.matching(c.abort ? "cannot restore worker backup after handover abort"
                                              : "cannot restore worker backup after failed handover");
    ASSERT_EQ(failed.size(), 1u) << logs.all();
    EXPECT_NE(failed.front().find("the update marker's lock on " + bed.dir.path().string() +
                                  " is still held by process " + std::to_string(::getpid()) + " after 30s" +
                                  "; the install was not taken back: stop process " + std::to_string(::getpid()) +
                                  ", then send the update again"),
              std::string::npos)
        << failed.front();
    // Nothing of the install was taken back: the new build on disk under
    // its probation, the build it replaced ready to be rolled back to.
    EXPECT_EQ(testing::read_text(bed.exe), "build N+1");
    const auto marker = read_update_marker(bed.marker);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, "fresh");
    EXPECT_EQ(marker->version, "N+1");
    EXPECT_EQ(testing::read_text(bed.dir / ".tlvn.tolvane-worker.bak.ready"), "build N");
    // Once the holder is gone, the next start settles it as any install.
    lock.let_go();
    bed.site().settle_at_start();
    EXPECT_EQ(testing::read_text(bed.exe), "build N+1");
    EXPECT_EQ(testing::read_text(bed.backup), "build N");
  }
}

TEST(OldSideHandover, AuthorisationAfterASliceDrainsOpenStreamsThenCommits) {
  OldSideBed bed(HandoverState::ReplacementReady);
  bed.streams = 2;
  std::size_t authorised_at = 0;
  std::vector<std::uint64_t> written;
  bed.on_sleep = [&](std::size_t n) {
    const auto elapsed = bed.now - std::chrono::steady_clock::time_point{};
    if (!authorised_at && elapsed > 301s) {
      bed.set_state(HandoverState::DrainAuthorized);
      authorised_at = n;
    }
    if (authorised_at && n > authorised_at) {
      const auto r = bed.record();
      if (r.state == HandoverState::Draining && (written.empty() || written.back() != r.active_streams))
        written.push_back(r.active_streams);
      if (n == authorised_at + 20) bed.streams = 1;
      if (n == authorised_at + 40) bed.streams = 0;
    }
  };
  bed.run();
  EXPECT_EQ(bed.exit_status, 0);
  EXPECT_EQ(bed.stops, 1);
  EXPECT_EQ(bed.resumes, 0);
  EXPECT_EQ(written, (std::vector<std::uint64_t>{2, 1}));
  const auto r = bed.record();
  EXPECT_EQ(r.state, HandoverState::Committing);
  EXPECT_EQ(r.active_streams, 0u);
  EXPECT_TRUE(handover_active()) << "the process ends; nothing resumes";
  // Handed over, nothing takes the install back: N becomes the backup.
  EXPECT_EQ(testing::read_text(bed.exe), "build N+1");
  EXPECT_EQ(testing::read_text(bed.backup), "build N");
  EXPECT_FALSE(fs::exists(bed.dir / ".tlvn.tolvane-worker.bak.ready"));
  EXPECT_FALSE(fs::exists(previous_update_marker_path(bed.marker)));
}

TEST(OldSideHandover, NoOpenStreamCommitsWithoutADrainTick) {
  OldSideBed bed(HandoverState::DrainAuthorized);
  bed.run();
  EXPECT_EQ(bed.exit_status, 0);
  EXPECT_EQ(bed.record().state, HandoverState::Committing);
  for (auto d : bed.sleeps) EXPECT_NE(d, kDrainTick);
}

TEST(OldSideHandover, UnacknowledgedTransfersAreCountedAndRetried) {
  OldSideBed bed(HandoverState::DrainAuthorized);
  int tries = 0;
  bed.transfer = [&](pid_t pid) -> HandoverResult<void> {
    EXPECT_EQ(pid, bed.child->pid());
    if (++tries < 3) return std::unexpected(HandoverError::systemd("systemd did not acknowledge"));
    return {};
  };
  bed.run();
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(bed.exit_status, 0);
  EXPECT_EQ(bed.record().systemd_barrier_failures, 2u);
}

}  // namespace
}  // namespace tlvn::handover
