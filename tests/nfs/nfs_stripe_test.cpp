// Striped reads of origin files on a real NFS server (ganesha), and the
// coordinator's window step on synthetic windows.
#include "nfs/nfs_stripe.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <fstream>

#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs_fixture.hpp"
#include "support/log_capture.hpp"

namespace tlvn::nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Change = StripeRamp::Change;
// The first half reads pattern files through read_file_striped and compares the local copy with
// the source on the export, including resumed, empty, unanswered and abandoned reads.
// NfsStripeTest supplies the steps for this: origin_file() fetches a handle with a short session
// of its own, and striped() or run_then_advance() then drives the read. The second half needs no
// server: it feeds StripeRamp byte counts and made-up times, and checks each decision along with
// the state left at the end. Both halves count in stripes of 1 MiB, the size this constant stands
// for.
constexpr std::uint64_t kStripeTestMiB = 1u << 20;

// Every 8-byte word holds its own offset plus a salt, so a stripe written at
// the wrong place or twice shows in a comparison.
void write_pattern_file(const fs::path& path, std::uint64_t size, std::uint64_t salt) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> block(kStripeTestMiB / 8);
  // The last write is cut to what is left, so sizes need not be whole blocks: 104 MiB + 1 takes
  // 105 rounds, the last writing one byte.
  for (std::uint64_t at = 0; at < size; at += kStripeTestMiB) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = at + i * 8 + salt;
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(std::min(kStripeTestMiB, size - at)));
  }
}

// A file shorter than asked for yields only what it holds, since the buffer is cut to gcount:
// asking 10 bytes of "abc" returns "abc". Callers use this to check a small file's whole content
// as well as its start.
std::string head_of(const fs::path& path, std::uint64_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string out(bytes, '\0');
  in.read(out.data(), static_cast<std::streamsize>(bytes));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

std::string sha256_of(const fs::path& path) {
  auto result = testing::run_process({"sha256sum", path.string()});
  // sha256sum prints 64 hex digits and then the path; the path differs between the two files
  // compared, so it is cut off.
  return result.out.substr(0, 64);
}

bool same_files(const fs::path& a, const fs::path& b) {
  // cmp exits with 0 only for identical files; a difference and a file it cannot read both count
  // as not the same.
  return testing::run_process({"cmp", a.string(), b.string()}).exit_code == 0;
}

class NfsStripeTest : public testing::NfsServerTest {
 protected:
  // The origin of `dir` below the export and the handle of its file `name`.
  std::pair<NfsOrigin, FileHandle> origin_file(const std::string& dir, const std::string& name) {
    // The read under test takes an origin and a handle and mounts for itself, so this session
    // serves only the lookup and is closed before the pair is returned. Failures throw, because
    // ASSERT cannot be used in a function that returns a value.
    NfsOrigin origin = origin_at(dir);
    auto session = run(NfsOriginSession::open(origin, real_clock()));
    if (!session) throw std::runtime_error(session.error());
    auto found = run(nfs_lookup_path(**session, (*session)->root(), name));
    if (!found || !*found) throw std::runtime_error("no origin file " + name);
    FileHandle handle = (*found)->handle;
    run([](std::unique_ptr<NfsOriginSession> s) -> asio::awaitable<bool> {
      co_await NfsOriginSession::close(std::move(s));
      co_return true;
    }(std::move(*session)));
    return {origin, handle};
  }

  std::expected<void, std::string> striped(const fs::path& local, std::uint64_t start, std::uint64_t end,
                                           const NfsOrigin& origin, const FileHandle& handle,
                                           std::uint64_t* written = nullptr,
                                           ClockPtr clock = real_clock()) {
    // The count is added to and never reset here, so a caller that passes the same variable to two
    // reads gets their sum. No pacing is passed on below, which leaves these reads without a
    // limiter.
    auto progress = [written](std::uint8_t kind, std::uint64_t bytes) {
      EXPECT_EQ(kind, kNfsBytesWritten);
      if (written != nullptr) *written += bytes;
    };
    return run(read_file_striped(local, progress, start, end, std::nullopt, origin, handle, std::move(clock)));
  }

  // Runs `task` on the loop; once `gate` is set, moves `clock` on by `step`
  // whenever something sleeps on it.
  template <class T>
  T run_then_advance(asio::awaitable<T> task, testing::ManualClock& clock, const std::atomic<bool>& gate,
                     std::chrono::milliseconds step, std::chrono::milliseconds* advanced) {
    std::optional<T> result;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    // An io_context that has run out of work stays stopped, and run() would return at once without
    // this. The fixture has already used the loop by now, to look up the file's handle.
    io_.restart();
    // The handler fills failure or result before it sets done, and the test thread reads both only
    // after joining the loop. On an exception the value is merely a default one, so result stays
    // empty.
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    // The loop gets its own thread because this one has to move the clock while the read is
    // waiting on it.
    std::thread loop([this] { io_.run(); });
    // This limit runs on real time and only keeps a hung read from blocking the test run; the
    // virtual clock has no part in it.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      // Until the gate is set the clock stands still, so no deadline can pass during mount and
      // first reads. Moving it with nothing asleep would only inflate the sum in advanced.
      if (gate && clock.sleeping() > 0) {
        clock.advance(step);
        *advanced += step;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Without the stop, join() would wait forever for a read that never ends.
    if (!done) io_.stop();
    loop.join();
    // The read's own exception goes first; an empty result without one means that the time limit
    // was reached.
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the read did not finish within 120 s");
    return std::move(*result);
  }
};

TEST_F(NfsStripeTest, AWholeFileFromZeroEqualsTheSourceAndALongerLocalFileIsTruncatedFirst) {
  const auto dir = case_dir("whole");
  const std::uint64_t size = 256 * kStripeTestMiB;
  write_pattern_file(dir / "big.bin", size, 7);
  const auto [origin, handle] = origin_file("whole", "big.bin");
  testing::TempDir local;
  const auto partial = local / "big.bin.part";
  // The old local file is 3 MiB + 5 bytes longer and has another salt. Without truncation the size
  // would be wrong, and any stale word would show: the first one holds 99 here and 7 in the
  // source.
  write_pattern_file(partial, size + 3 * kStripeTestMiB + 5, 99);

  std::uint64_t written = 0;
  const auto done = striped(partial, 0, size, origin, handle, &written);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(written, size);
  EXPECT_EQ(fs::file_size(partial), size);
  EXPECT_TRUE(same_files(partial, dir / "big.bin"));
  EXPECT_EQ(sha256_of(partial), sha256_of(dir / "big.bin"));
}

TEST_F(NfsStripeTest, ResumedAndOddRemaindersAreAppendedWhole) {
  const auto dir = case_dir("remainders");
  // Taking 64 MiB off 104 MiB + 1 starts the read at 40 MiB + 1 and leaves 64 whole stripes.
  // Starting one byte earlier, at 40 MiB, leaves a 65th stripe of a single byte.
  const std::uint64_t size = 104 * kStripeTestMiB + 1;
  write_pattern_file(dir / "f.bin", size, 3);
  const auto [origin, handle] = origin_file("remainders", "f.bin");
  struct Case {
    const char* name;
    std::uint64_t start;
    std::uint64_t end;
  };
  // Stripes aligned to the start, not to 1 MiB of the file; an exact
  // multiple of the stripe size and one byte more.
  for (const Case& c : {Case{"resumed from 40 MiB + 1", 40 * kStripeTestMiB + 1, size},
                        Case{"64 MiB remainder", size - 64 * kStripeTestMiB, size},
                        Case{"64 MiB + 1 remainder", size - 64 * kStripeTestMiB - 1, size}}) {
    SCOPED_TRACE(c.name);
    testing::TempDir local;
    const auto partial = local / "f.part";
    {
      // The part before the start must already be in place: the read only appends from there, and
      // the comparison below covers the whole file.
      std::ofstream out(partial, std::ios::binary);
      out << head_of(dir / "f.bin", c.start);
    }
    std::uint64_t written = 0;
    const auto done = striped(partial, c.start, c.end, origin, handle, &written);
    ASSERT_TRUE(done) << done.error();
    // Progress counts only the bytes this read added, while the file size also includes the prefix
    // put there beforehand.
    EXPECT_EQ(written, c.end - c.start);
    EXPECT_EQ(fs::file_size(partial), size);
    EXPECT_TRUE(same_files(partial, dir / "f.bin"));
  }
}

TEST_F(NfsStripeTest, StartEqualToEndSucceedsWithTheFileOpenedAndTruncatedOnlyFromZero) {
  const auto dir = case_dir("empty-range");
  write_pattern_file(dir / "f.bin", kStripeTestMiB, 1);
  const auto [origin, handle] = origin_file("empty-range", "f.bin");
  testing::TempDir local;

  std::uint64_t written = 0;
  ASSERT_TRUE(striped(local / "new", 0, 0, origin, handle, &written));
  EXPECT_TRUE(fs::exists(local / "new"));
  EXPECT_EQ(fs::file_size(local / "new"), 0u);

  testing::write_file(local / "kept", "abc");
  // Start and end are both 3, the length of the file, so nothing is left to read. Only a start of
  // 0 truncates, hence "abc" must survive.
  ASSERT_TRUE(striped(local / "kept", 3, 3, origin, handle, &written));
  EXPECT_EQ(head_of(local / "kept", 10), "abc");
  // The same counter went through both reads, so zero here shows that neither reported a byte.
  EXPECT_EQ(written, 0u);

  const auto refused = striped(local / "missing-dir" / "f", 0, 0, origin, handle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open partial file: No such file or directory");

  // A link planted in place of the partial file is refused, its target untouched.
  testing::write_file(local / "elsewhere", "keep");
  // A read from 0 truncates what it opens, so following this link would empty the target. The
  // expected text is the system's message for ELOOP, which an open that refuses links returns.
  fs::create_symlink(local / "elsewhere", local / "planted");
  const auto planted = striped(local / "planted", 0, 0, origin, handle);
  ASSERT_FALSE(planted);
  EXPECT_EQ(planted.error(), "open partial file: Too many levels of symbolic links");
  EXPECT_EQ(head_of(local / "elsewhere", 10), "keep");
}

TEST_F(NfsStripeTest, AReadNeverAnsweredEndsAfter20SecondsAndASecondCallCompletesThePrefix) {
  const auto dir = case_dir("unanswered");
  // Fewer than 33 stripes: no second reader, whose mount would hang too.
  const std::uint64_t size = 32 * kStripeTestMiB;
  write_pattern_file(dir / "f.bin", size, 11);
  const auto [origin, handle] = origin_file("unanswered", "f.bin");
  testing::TempDir local;
  const auto partial = local / "f.part";

  auto clock = std::make_shared<testing::ManualClock>();
  std::atomic<bool> paused{false};
  auto progress = [&](std::uint8_t, std::uint64_t) {
    // The server is paused from the first progress report on, when a stripe is already on disk, so
    // the read is sure to leave a prefix. The exchange makes it happen once, and the same flag
    // lets run_then_advance start moving the clock.
    if (!paused.exchange(true)) server().pause_ganesha();
  };
  std::chrono::milliseconds advanced{0};
  const auto failed = run_then_advance(
      read_file_striped(partial, progress, 0, size, std::nullopt, origin, handle, clock), *clock, paused, 1s,
      &advanced);
  // This stands before the first ASSERT, which would otherwise leave the test with the server
  // still paused.
  server().resume_ganesha();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin read: no answer after 20s");
  // The READ's own limit ended it, not the readers' stall limit: the text
  // says which. The virtual time spent is no measure of that, since the
  // clock goes on moving in real-time steps while the read winds down.
  EXPECT_GE(advanced, 20s);

  const std::uint64_t kept = fs::file_size(partial);
  EXPECT_GE(kept, kStripeTestMiB);
  EXPECT_LT(kept, size);
  EXPECT_EQ(kept % kStripeTestMiB, 0u) << "whole stripes, in order";
  EXPECT_EQ(head_of(partial, kept), head_of(dir / "f.bin", kept));

  // The second call starts at the length of the local file: with 5 MiB kept it asks for 5 MiB up
  // to 32 MiB. It uses the real clock, as the server answers again.
  const auto resumed = striped(partial, kept, size, origin, handle);
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(same_files(partial, dir / "f.bin"));
}

TEST_F(NfsStripeTest, ACallerThatAbandonsTheReadStopsEveryReaderAndKeepsAnOrderedPrefix) {
  const auto dir = case_dir("abandoned");
  const std::uint64_t size = 96 * kStripeTestMiB;
  write_pattern_file(dir / "f.bin", size, 5);
  const auto [origin, handle] = origin_file("abandoned", "f.bin");
  testing::TempDir local;
  const auto partial = local / "f.part";

  asio::cancellation_signal cancel;
  std::atomic<std::uint64_t> written{0};
  auto progress = [&](std::uint8_t, std::uint64_t bytes) {
    // fetch_add returns the count before the addition, so with reports of 1 MiB the fifth one
    // matches. The count only grows, so the signal is sent at most once.
    if (written.fetch_add(bytes) == 4 * kStripeTestMiB) {
      // Posting lets the progress callback return first; emitting here would cancel the read from
      // inside its own call.
      asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
    }
  };
  std::exception_ptr failure;
  bool finished = false;
  io_.restart();
  asio::co_spawn(io_, read_file_striped(partial, progress, 0, size, std::nullopt, origin, handle),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::expected<void, std::string>) {
                   failure = e;
                   finished = true;
                 }));
  // run() returns only when no reader is left on the loop.
  io_.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(failure) << "an abandoned read ends with the caller's cancellation";
  const std::uint64_t kept = fs::file_size(partial);
  // Equal numbers mean that every byte in the file was reported and no stripe was written beyond a
  // gap.
  EXPECT_EQ(kept, written.load());
  EXPECT_LT(kept, size);
  EXPECT_EQ(head_of(partial, kept), head_of(dir / "f.bin", kept));
}

// The window step, on windows made up by the test.
struct Window {
  std::uint64_t bytes;
  std::chrono::milliseconds elapsed;
  // The stripes left are the stripe count less this index. With 40 stripes, 8 leaves 32 and keeps
  // a single reader, 7 leaves 33 and still allows growth, and 40 means that nothing is left to
  // decide.
  std::uint64_t next_to_write;
};
struct RampCase {
  const char* name;
  std::uint64_t stripe_count;
  // An absent rate means no limiter. A rate of 0 is a separate case and must not cap growth
  // either, although any measured rate would be above 90 % of it.
  std::optional<std::uint64_t> limiter_rate;
  std::vector<Window> windows;
  std::vector<Change> changes;
  std::uint64_t readers;
  bool frozen;
};

TEST(StripeRampTest, TheWindowStepAddsJudgesAndRetiresReaders) {
  const auto w = [](std::uint64_t bytes, int ms = 1000, std::uint64_t next = 0) {
    return Window{bytes, std::chrono::milliseconds(ms), next};
  };
  const auto g = Change::grow;
  const auto r = Change::retire;
  const auto n = Change::none;
  // Windows alternate between adding a reader and judging it. In the six-reader case w(1) adds the
  // second, w(2) doubles the rate and keeps it, the next w(2) adds the third, and so on until the
  // ninth window adds the sixth; after that even a doubled rate adds none. The limit for staying
  // is strict: 1,120,000 bytes a second against 1,000,000 is exactly 1.12 times and retires the
  // newcomer, 1,120,002 keeps it. Once frozen, the ramp ignores even 90,000,000.
  const std::vector<RampCase> cases = {
      {"the first window adds a reader", 1000, std::nullopt, {w(1'000'000)}, {g}, 2, false},
      {"a window shorter than 0.4 s measures nothing", 1000, std::nullopt, {w(1'000'000, 399)}, {n}, 1, false},
      {"0.4 s is a whole window", 1000, std::nullopt, {w(1'000'000, 400)}, {g}, 2, false},
      {"kept newcomers are followed by others, never beyond six",
       1000,
       std::nullopt,
       {w(1), w(2), w(2), w(4), w(4), w(8), w(8), w(16), w(16), w(32), w(32), w(64), w(64)},
       {g, n, g, n, g, n, g, n, g, n, n, n, n},
       6,
       false},
      {"a newcomer at exactly 1.12 times the best rate is retired and the ramp freezes",
       1000,
       std::nullopt,
       {w(1'000'000), w(1'120'000), w(9'000'000), w(90'000'000)},
       {g, r, n, n},
       1,
       true},
      {"a newcomer just above 1.12 stays", 1000, std::nullopt, {w(1'000'000), w(1'120'002)}, {g, n}, 2, false},
      {"a window with nothing appended retires a pending newcomer", 1000, std::nullopt, {w(5), w(0)}, {g, r}, 1, true},
      {"fewer than 33 stripes left keep one reader", 40, std::nullopt, {w(1'000'000, 1000, 8)}, {n}, 1, false},
      {"33 stripes left still grow", 40, std::nullopt, {w(1'000'000, 1000, 7)}, {g}, 2, false},
      {"every stripe written: no step", 40, std::nullopt, {w(1'000'000, 1000, 40)}, {n}, 1, false},
      {"a rate at 90 % of the limiter counts as capped", 1000, 1'000'000, {w(900'000)}, {n}, 1, false},
      {"a rate below 90 % of the limiter is not capped", 1000, 1'000'000, {w(899'999)}, {g}, 2, false},
      {"a limiter of rate 0 never caps", 1000, 0, {w(900'000'000)}, {g}, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The ramp sees only the times passed to it, so any fixed start will do and no test waits for
    // real.
    auto now = std::chrono::steady_clock::time_point(1h);
    StripeRamp ramp("f", c.stripe_count, now);
    std::vector<Change> changes;
    for (const auto& window : c.windows) {
      // The bytes are booked before the time moves and the step is asked for, so they count
      // towards the window that ends there.
      ramp.appended(window.bytes);
      now += window.elapsed;
      changes.push_back(ramp.after_message(now, window.next_to_write, c.limiter_rate));
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(ramp.readers(), c.readers);
    EXPECT_EQ(ramp.ramp_frozen(), c.frozen);
  }
}

// The early look, driven as the coordinator drives it: after each handled
// message the early step, and the window step only when it decided nothing.
struct Arrival {
  // Received bytes have arrived from the server; appended bytes have also been written in order.
  // The early step looks at the first number and the whole window at the second, so a late stripe
  // can hold one back without the other.
  std::uint64_t received;
  std::uint64_t appended;
  std::chrono::milliseconds elapsed;
  std::uint64_t next_to_write = 0;
};
struct EarlyCase {
  const char* name;
  std::uint64_t stripe_count;
  std::optional<std::uint64_t> limiter_rate;
  std::vector<Arrival> arrivals;
  std::vector<Change> changes;
  std::uint64_t readers;
  // True while the latest reader has been added but neither kept nor retired yet.
  bool pending;
  bool frozen;
};

TEST(StripeRampTest, AServerThatKeepsUpGetsItsReadersWithoutWaitingForWholeWindows) {
  constexpr std::uint64_t MiB = kStripeTestMiB;
  // Leaving out appended makes it equal to received. An explicit 0 is different: it stands for
  // data that arrived but could not be written yet.
  const auto a = [](std::uint64_t received, int ms, std::optional<std::uint64_t> appended = std::nullopt,
                    std::uint64_t next = 0) {
    return Arrival{received, appended.value_or(received), std::chrono::milliseconds(ms), next};
  };
  const auto g = Change::grow;
  const auto r = Change::retire;
  const auto n = Change::none;
  // In the six-reader case each look receives 8, 10, 12, 14, 16 and 18 MiB in 50 ms. Even the
  // smallest gain, 18 over 16 = 1.125, is above 1.12, so five looks add a reader and the sixth
  // keeps the last one. The slow 1 MiB that follows would retire a pending newcomer, but none is
  // pending. In the capped case 8 MiB in 50 ms is about 167.8 MB/s, above 135 MB/s, 90 % of the
  // limiter's rate.
  const std::vector<EarlyCase> cases = {
      {"8 MiB received within 50 ms adds the second reader", 1000, std::nullopt, {a(8 * MiB, 50)}, {g}, 2, true, false},
      {"before 50 ms nothing is decided", 1000, std::nullopt, {a(8 * MiB, 49)}, {n}, 1, false, false},
      {"less than 8 MiB received: nothing early", 1000, std::nullopt, {a(8 * MiB - 1, 100)}, {n}, 1, false, false},
      {"a newcomer whose gain shows in the bytes received is kept, though a late stripe holds the appends back",
       1000,
       std::nullopt,
       {a(8 * MiB, 100), a(10 * MiB, 100, 0)},
       {g, g},
       3,
       true,
       false},
      {"no gain early: the whole window judges the newcomer on the bytes appended",
       1000,
       std::nullopt,
       {a(8 * MiB, 100), a(8 * MiB, 100), a(0, 300)},
       {g, n, r},
       1,
       false,
       true},
      {"readers come one per early look up to six; the sixth is kept, not judged again",
       1000,
       std::nullopt,
       {a(8 * MiB, 50), a(10 * MiB, 50), a(12 * MiB, 50), a(14 * MiB, 50), a(16 * MiB, 50), a(18 * MiB, 50),
        a(MiB, 400)},
       {g, g, g, g, g, n, n},
       6,
       false,
       false},
      {"a frozen ramp never grows early",
       1000,
       std::nullopt,
       {a(8 * MiB, 100), a(MiB, 400), a(80 * MiB, 60)},
       {g, r, n},
       1,
       false,
       true},
      {"a rate at 90 % of the limiter is capped early too", 1000, 150'000'000, {a(8 * MiB, 50)}, {n}, 1, false,
       false},
      {"fewer than 33 stripes left: no early growth", 40, std::nullopt, {a(8 * MiB, 50, std::nullopt, 8)}, {n}, 1,
       false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto now = std::chrono::steady_clock::time_point(1h);
    StripeRamp ramp("f", c.stripe_count, now);
    std::vector<Change> changes;
    for (const auto& arrival : c.arrivals) {
      ramp.received(arrival.received);
      ramp.appended(arrival.appended);
      now += arrival.elapsed;
      auto change = ramp.early_step(now, arrival.next_to_write, c.limiter_rate);
      // The whole window is asked only when the early step decided nothing, so one message changes
      // the number of readers at most once.
      if (change == Change::none) change = ramp.after_message(now, arrival.next_to_write, c.limiter_rate);
      changes.push_back(change);
    }
    EXPECT_EQ(changes, c.changes);
    EXPECT_EQ(ramp.readers(), c.readers);
    EXPECT_EQ(ramp.newcomer_pending(), c.pending);
    EXPECT_EQ(ramp.ramp_frozen(), c.frozen);
  }
}

TEST(StripeRampTest, GrowingAndRetiringAreLoggedWithTheirRates) {
  testing::LogCapture logs(true);
  auto now = std::chrono::steady_clock::time_point(1h);
  StripeRamp ramp("/cache/f.part", 1000, now);
  ramp.appended(123'456'789);
  EXPECT_EQ(ramp.after_message(now += 1s, 0, std::nullopt), Change::grow);
  // 100,000,000 bytes in the second window is less than in the first, so the newcomer is retired
  // and both rates reach the log.
  ramp.appended(100'000'000);
  EXPECT_EQ(ramp.after_message(now += 1s, 0, std::nullopt), Change::retire);

  // Records are found by their exact message, so rewording the log line in the ramp makes this
  // test fail.
  const auto grown =
      logs.records("nfs origin stripe: growing the fan-out \u2014 judging the newcomer on the next window");
  ASSERT_EQ(grown.size(), 1u) << logs.all();
  EXPECT_EQ(grown[0]["fields"]["file"], "/cache/f.part");
  EXPECT_EQ(grown[0]["fields"]["readers_before"], 1);
  EXPECT_EQ(grown[0]["fields"]["readers_after"], 2);
  // Rates are logged in millions of bytes a second with two decimals: 123,456,789 bytes in 1 s
  // become 123.46.
  EXPECT_EQ(grown[0]["fields"]["rate_mbps"], 123.46);
  const auto retired = logs.records("nfs origin stripe: newcomer bought no gain \u2014 retired, ramp frozen");
  ASSERT_EQ(retired.size(), 1u) << logs.all();
  EXPECT_EQ(retired[0]["fields"]["readers_before"], 2);
  EXPECT_EQ(retired[0]["fields"]["readers_after"], 1);
  EXPECT_EQ(retired[0]["fields"]["rate_with_newcomer_mbps"], 100.0);
  EXPECT_EQ(retired[0]["fields"]["best_rate_before_mbps"], 123.46);
  // 125,000 bytes a second are 0.125, which binary floating point holds exactly, so this is a true
  // half. Rounding halves to the even digit would give 0.12.
  EXPECT_EQ(stripe_rate_mbps(125'000.0), 0.13) << "halves away from zero";
}

}  // namespace
}  // namespace tlvn::nfs
