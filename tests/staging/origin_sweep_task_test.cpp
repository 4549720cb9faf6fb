// The owner of what writers that are gone left on the shared origin: the
// worker's periodic sweep takes a dead node's marked staging folder an hour
// after the node first saw it unchanged, also when the node restarted in
// between and no one seeds, publishes or deletes that repository again;
// whatever no node marked as its own, and a writer still at work, stay. What
// the node saw is kept in its state folder and a bad copy of it costs no
// more than a fresh count.
#include "staging/origin_sweep_task.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <functional>

#include "cache/cache_names.hpp"
#include "cache/origin/origin_sightings.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "core/runtime.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "util/random.hpp"

namespace tlvn::staging::origin_sweep_task_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRepo = "models--org--model";
const std::string kRev(testing::kRevisionA);
constexpr uid_t kUserUid = 1001;

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A mounted shared origin in the test's folder, named to the worker as its
// environment names one, and the node's state folder.
struct Bed {
  testing::TempDir dir;
  fs::path origin = dir / "origin";
  fs::path hub = origin / "hub";
  fs::path state = dir / "state";
  fs::path book = state / std::string(cache::kOriginSightingsFileName);
  EnvVar shared{"TLVN_MODELS_SHARED_PATH", origin.string()};
  EnvVar primary{"TLVN_CACHE_HOST_PATH", (dir / "primary").string()};
  std::int64_t start_ms = real_now_ms();

  Bed() {
    // The random source's process-wide state is made on this thread, not on
    // a pool thread that outlives the test's leak check.
    (void)util::random_hex(1);
    fs::create_directories(hub);
    fs::create_directories(state);
  }

  // A folder as a node makes its staging or removal folder: private, a
  // partial file, its identity file bound to it.
  fs::path add_marked(const std::string& name, uid_t owner = ::geteuid()) {
    const fs::path at = hub / name;
    fs::create_directories(at);
    ::chmod(at.c_str(), 0700);
    testing::write_file(at / "partial.bin", std::string(4096, 'p'));
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0);
    testing::write_file(at / std::string(cache::kStagingRevisionFile),
                        cache::bound_mark_text(kRev, cache::identity_of(st)));
    if (owner != ::geteuid()) {
      for (const auto& e : fs::recursive_directory_iterator(at)) EXPECT_EQ(::lchown(e.path().c_str(), owner, owner), 0);
      EXPECT_EQ(::lchown(at.c_str(), owner, owner), 0);
    }
    return at;
  }
};

std::string other_nodes_staging(const std::string& repo) {
  return cache::owned_staging_prefix(repo, kRev, cache::StagingOwner{"node-b", "machine-b"}) +
         "0123456789abcdef.staging-tmp";
}

// One life of the worker's sweep task: its own book and clock (at `at_ms`),
// the task run on the test's thread, ended (cancelled, its frame gone) with
// the life.
class Life {
 public:
  Life(const Bed& bed, std::int64_t at_ms)
      : clock_(std::make_shared<testing::ManualClock>(at_ms)), sightings_(std::make_shared<cache::OriginSightings>()) {
    asio::co_spawn(io_, origin_sweep_task(bed.dir / "no-manifest.json", bed.book, clock_, sightings_),
                   asio::bind_cancellation_slot(stop_.slot(), [this](const std::exception_ptr&) { ended_ = true; }));
    settle();
    EXPECT_EQ(clock_->sleeps_begun(), 1U) << "a pass at once";
  }
  ~Life() {
    stop_.emit(asio::cancellation_type::terminal);
    while (!ended_ && io_.run_one() > 0) {
    }
  }
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;

  // Moves the clock on; returns once the pass it woke, if any, has ended.
  void after(std::chrono::milliseconds by) {
    clock_->advance(by);
    settle();
  }

 private:
  // Runs the task until it waits on its clock alone: nothing ready to run
  // and no blocking job out (whose result is posted before it stops counting).
  void settle() {
    for (;;) {
      ASSERT_FALSE(ended_);
      if (detail::blocking_waits_pending(io_) > 0) {
        // A job posts its result just before it stops counting: look again
        // now and then rather than wait for a handler that already ran.
        io_.run_one_for(std::chrono::milliseconds(5));
        continue;
      }
      if (io_.poll() == 0) return;
    }
  }

  asio::io_context io_;
  std::shared_ptr<testing::ManualClock> clock_;
  cache::OriginSightingsPtr sightings_;
  asio::cancellation_signal stop_;
  bool ended_ = false;
};

// Lives of the worker at the given minutes after the start, each running
// until the next one begins; the last runs `last_for` more.
void live(const Bed& bed, std::initializer_list<int> starts_min, std::chrono::minutes last_for,
          const std::function<void(std::chrono::minutes)>& each_ten_minutes = {}) {
  std::vector<int> starts(starts_min);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const auto from = std::chrono::minutes(starts[i]);
    const auto until = i + 1 < starts.size() ? std::chrono::minutes(starts[i + 1]) : from + last_for;
    Life life(bed, bed.start_ms + std::chrono::duration_cast<std::chrono::milliseconds>(from).count());
    for (auto at = from; at < until;) {
      const auto step = std::min<std::chrono::minutes>(10min, until - at);
      at += step;
      if (each_ten_minutes) each_ten_minutes(at);
      life.after(step);
    }
  }
}

TEST(OriginSweepTask, ADeadNodesMarkedStagingGoesAnHourAfterItWasFirstSeenAcrossRestarts) {
  struct Case {
    const char* name;
    std::string entry;
  };
  const Case cases[] = {
      {"staging of a repository nobody seeds again", other_nodes_staging(kRepo)},
      {"staging of another repository", other_nodes_staging("models--other--weights")},
      {"an older node's staging", kRepo + ".staging-tmp-" + kRev},
      {"a removal never finished", std::string(cache::kRemovingPrefix) + "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    const fs::path entry = bed.add_marked(c.entry);
    // Seen at 0; restarts at +5 min and +50 min; at +2 h it is gone.
    live(bed, {0, 5}, 0min);
    EXPECT_TRUE(fs::exists(entry));
    live(bed, {50}, 10min);
    EXPECT_TRUE(fs::exists(entry)) << "not an hour yet";
    live(bed, {120}, 0min);
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_EQ(testing::names_in(bed.hub), std::vector<std::string>{});
  }
}

TEST(OriginSweepTask, WhatNoNodeMarkedAsItsOwnStays) {
  struct Case {
    const char* name;
    std::function<fs::path(Bed&)> make;
  };
  const Case cases[] = {
      {"unmarked staging",
       [](Bed& b) {
         const fs::path at = b.hub / other_nodes_staging(kRepo);
         testing::write_file(at / "weights.bin", "w");
         return at;
       }},
      {"a folder holding a mark bound to another folder",
       [](Bed& b) {
         const fs::path at = b.add_marked(other_nodes_staging(kRepo));
         struct stat st {};
         EXPECT_EQ(::lstat(at.c_str(), &st), 0);
         testing::write_file(at / std::string(cache::kStagingRevisionFile),
                             cache::bound_mark_text(kRev, {.dev = st.st_dev, .ino = st.st_ino + 1}));
         return at;
       }},
      {"another user's folder holding a mark of a third user",
       [](Bed& b) {
         const fs::path at = b.add_marked(other_nodes_staging(kRepo), kUserUid);
         const fs::path mark = at / std::string(cache::kStagingRevisionFile);
         EXPECT_EQ(::lchown(mark.c_str(), kUserUid + 1, kUserUid + 1), 0);
         return at;
       }},
      {"a repository renamed to a removal name", [](Bed& b) {
         const fs::path at = b.hub / (std::string(cache::kRemovingPrefix) + "0123456789abcdef");
         testing::write_file(at / "snapshots" / kRev / "config.json", "{}");
         return at;
       }}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    const fs::path entry = c.make(bed);
    const auto before = testing::tree_entries(entry, testing::TreeFileDetail::Digest);
    live(bed, {0, 30, 90}, 24 * 60min);
    EXPECT_EQ(testing::tree_entries(entry, testing::TreeFileDetail::Digest), before);
  }
}

// A pass removes at most its budget of stale folders, the rest at the next
// pass; folders no node marked, listed before them, never use it up.
TEST(OriginSweepTask, APassRemovesAtMostItsBudgetAndUnmarkedFoldersNeverSpendIt) {
  Bed bed;
  for (std::size_t i = 0; i < kOriginSweepBudget; ++i)
    testing::write_file(bed.hub / other_nodes_staging(fmt::format("models--aaa--{:03}", i)) / "w.bin", "w");
  for (std::size_t i = 0; i < kOriginSweepBudget + 8; ++i)
    bed.add_marked(other_nodes_staging(fmt::format("models--zzz--{:03}", i)));
  const auto marked_left = [&] {
    std::size_t n = 0;
    for (const auto& name : testing::names_in(bed.hub)) n += name.starts_with("models--zzz--") ? 1 : 0;
    return n;
  };
  Life life(bed, bed.start_ms);
  life.after(60min);
  EXPECT_EQ(marked_left(), 8U);
  life.after(60min);
  EXPECT_EQ(marked_left(), 0U);
  EXPECT_EQ(testing::names_in(bed.hub).size(), kOriginSweepBudget);
}

TEST(OriginSweepTask, AWriterAtWorkKeepsItsStagingThroughRestarts) {
  Bed bed;
  const fs::path entry = bed.add_marked(other_nodes_staging(kRepo));
  const fs::path marker = entry / std::string(cache::kStagingRevisionFile);
  // Its writer rewrites its marker every ten minutes, by the server's time.
  const auto keep_alive = [&](std::chrono::minutes at) {
    const std::time_t t = (bed.start_ms / 1000) + std::chrono::duration_cast<std::chrono::seconds>(at).count();
    const struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, marker.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  live(bed, {0, 5, 70, 140}, 5 * 60min, keep_alive);
  EXPECT_TRUE(fs::exists(entry / "partial.bin"));
  // Once it stops, an hour later it is gone.
  live(bed, {500}, 130min);
  EXPECT_FALSE(fs::exists(entry));
}

TEST(OriginSweepTask, ABadBookCostsNoMoreThanAFreshCount) {
  struct Case {
    const char* name;
    std::function<void(const Bed&)> spoil;
    bool counts_from_first_sight;
  };
  const Case cases[] = {
      // A write cut short leaves its temporary file, never a half book.
      {"a write cut short",
       [](const Bed& b) { testing::write_file(b.state / ".tlvn.origin-sightings.0123.tmp", "tlvn-origin-sigh"); }, true},
      {"a bad line and a cut last line",
       [](const Bed& b) {
         std::string text = testing::read_text(b.book);
         text.insert(text.find('\n', text.find('\n') + 1) + 1, "zz 00 11 x y\n");
         testing::write_file(b.book, text + "6d6f");
       },
       true},
      {"garbage", [](const Bed& b) { testing::write_file(b.book, std::string(5000, '\xff')); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bed bed;
    const fs::path entry = bed.add_marked(other_nodes_staging(kRepo));
    live(bed, {0}, 0min);
    ASSERT_TRUE(fs::exists(bed.book));
    c.spoil(bed);
    // The restart after the spoiling counts afresh at worst.
    live(bed, {5}, 0min);
    EXPECT_TRUE(fs::exists(entry));
    live(bed, {62}, 0min);
    EXPECT_EQ(fs::exists(entry), !c.counts_from_first_sight);
    live(bed, {66}, 0min);
    EXPECT_FALSE(fs::exists(entry));
  }
}

// A clock whose monotonic time and wall time the test sets apart, as a
// machine that booted again has them.
class TwoClocks final : public Clock {
 public:
  TwoClocks(std::chrono::milliseconds steady, std::int64_t wall_ms) : steady_(steady), wall_ms_(wall_ms) {}
  [[nodiscard]] std::int64_t unix_millis() const override { return wall_ms_; }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(steady_);
  }
  asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }

 private:
  std::chrono::milliseconds steady_;
  std::int64_t wall_ms_;
};

// On the boot that made a sighting the monotonic clock counts, whatever the
// wall clock did; a sighting made before the machine booted again counts on
// the wall clock, and one the wall clock puts in the future counts afresh.
TEST(OriginSightingsBook, TheSameBootCountsOnTheMonotonicClockAnotherOnTheWallClock) {
  testing::TempDir dir;
  const fs::path file = dir / "origin-sightings";
  const std::int64_t t0 = real_now_ms();
  const auto s0 = std::chrono::milliseconds(1000 * 3'600'000LL);
  {
    auto clock = std::make_shared<TwoClocks>(s0, t0);
    cache::OriginSightings book;
    book.keep_in(file, clock, "boot-1");
    EXPECT_FALSE(book.unchanged_for("hub", "e", "s1", clock->steady_now(), 1h));
    ASSERT_TRUE(book.save());
  }
  struct Case {
    const char* name;
    std::string boot;
    std::chrono::milliseconds steady;
    std::int64_t wall;
    bool stale;
  };
  const Case cases[] = {
      {"same boot, two hours on", "boot-1", s0 + 2h, t0 + 2 * 3'600'000, true},
      {"same boot, the wall clock jumped two hours", "boot-1", s0 + 30min, t0 + 2 * 3'600'000, false},
      {"another boot, two hours on the wall clock", "boot-2", 5min, t0 + 2 * 3'600'000, true},
      {"another boot, half an hour", "boot-2", 5min, t0 + 1'800'000, false},
      {"another boot, the wall clock went back", "boot-2", 5min, t0 - 3 * 3'600'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<TwoClocks>(c.steady, c.wall);
    cache::OriginSightings book;
    book.keep_in(file, clock, c.boot);
    EXPECT_EQ(book.unchanged_for("hub", "e", "s1", clock->steady_now(), 1h), c.stale);
    // A changed stamp is a new sighting.
    EXPECT_FALSE(book.unchanged_for("hub", "e", "s2", clock->steady_now(), 1h));
  }
}

// The peak of this process's resident memory, in KiB.
long peak_rss_kib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Only a regular file within the cap is read as the book. A FIFO at its name
// (no writer ever opens it) must not hold the start of the sweep, a sparse
// file of 512 MiB must not be read into memory, and a link is not followed:
// each is ignored with a warning and the book starts empty. What is not a
// regular file (a folder too, which no save could rename its book over) is
// moved aside, whole, to a name the warning gives; the next save puts a book
// in its place.
TEST(OriginSightingsBook, OnlyARegularFileWithinTheCapIsReadAnythingElseIsSetAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file, const fs::path& dir)> plant;
    std::string warning;
  };
  const std::string set_aside = "set aside what stands at the name of the record";
  const Case cases[] = {
      {"a FIFO that no writer opens",
       [](const fs::path& file, const fs::path&) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, set_aside},
      {"a sparse file of 512 MiB",
       [](const fs::path& file, const fs::path&) {
         testing::write_file(file, "tlvn-origin-sightings 1\nboot boot-1\n");
         ASSERT_EQ(::truncate(file.c_str(), off_t{512} << 20), 0);
       },
       "ignored an unreadable record"},
      {"a link to a book",
       [](const fs::path& file, const fs::path& dir) {
         testing::write_file(dir / "elsewhere", "tlvn-origin-sightings 1\nboot boot-1\n6875 65 7331 1 1\n");
         fs::create_symlink(dir / "elsewhere", file);
       },
       set_aside},
      {"a folder with something in it",
       [](const fs::path& file, const fs::path&) {
         fs::create_directory(file);
         testing::write_file(file / "inside", "someone's");
       },
       set_aside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path file = dir / "origin-sightings";
    c.plant(file, dir.path());
    const testing::LogCapture logs;
    const auto clock = std::make_shared<testing::ManualClock>(real_now_ms());
    const long rss_before = peak_rss_kib();
    cache::OriginSightings book;
    book.keep_in(file, clock, "boot-1");
    EXPECT_LT(peak_rss_kib() - rss_before, 64L << 10) << "KiB more at the peak";
    EXPECT_EQ(book.size(), 0U);
    EXPECT_EQ(logs.count(c.warning), 1U) << logs.all();

    EXPECT_FALSE(book.unchanged_for("hub", "e", "s1", clock->steady_now(), 1h));
    ASSERT_TRUE(book.save());
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_LE(st.st_size, 4096);
    std::vector<std::string> aside;
    for (const auto& name : testing::names_in(dir.path())) {
      if (name.starts_with("origin-sightings.set-aside.")) aside.push_back(name);
    }
    if (c.warning != set_aside) {
      EXPECT_TRUE(aside.empty());
      continue;
    }
    ASSERT_EQ(aside.size(), 1U);
    EXPECT_EQ(logs.count((dir / aside.front()).string()), 1U) << logs.all();
    if (std::string_view(c.name).starts_with("a folder")) {
      EXPECT_EQ(testing::read_text(dir / aside.front() / "inside"), "someone's");
    }
  }
}

}  // namespace
}  // namespace tlvn::staging::origin_sweep_task_test
