// Ranged parallel downloads against the loopback file server: the part plan,
// the connections taken from an operation, part copies with their retries on
// the time seam, the sidecar on disk, resume, the one-stream fallback,
// cancellation and the prefix digest.
#include "transfer/fetch/chunked_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/runtime.hpp"
#include "fake_clock/fake_clock.hpp"
#include "file_server/file_server.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"
#include "transfer/fetch/prefix_hasher.hpp"
#include "util/digest.hpp"
#include "util/io_error.hpp"
#include "util/text.hpp"

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tlvn::testing::FileServer;
using tlvn::testing::RangeScript;
using tlvn::testing::read_text;
using tlvn::testing::write_text;

constexpr std::uint64_t kMiB = 1024 * 1024;

// Random bytes from the kernel (a generator under the sanitizers is slow for 64 MiB).
std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::ifstream in("/dev/urandom", std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(n));
  return out;
}

std::string sha256_hex(std::string_view bytes) { return util::to_hex(util::sha256(bytes)); }

// Large files live in memory-backed storage when the machine has it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/tlvn-chunked-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a coroutine to its end on a private io_context.
template <class T>
T run_to_end(asio::awaitable<T> task) {
  asio::io_context io;
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return done.get();
}

std::vector<std::optional<std::string>> ranges_asked(const FileServer& server, const std::string& target) {
  std::vector<std::optional<std::string>> out;
  for (const auto& r : server.requests())
    if (r.target == target) out.push_back(r.range);
  return out;
}

DownloadRequest request_for(const FileServer& server, const std::string& target, const fs::path& destination,
                            std::uint64_t size) {
  DownloadRequest r;
  r.client = *PeerHttpClient::create();
  r.url = server.base_url() + target;
  r.destination = destination;
  r.size = size;
  return r;
}

// ---------------------------------------------------------------- the plan

struct PartCountCase {
  std::uint64_t size;
  std::uint64_t connections;
  std::uint32_t parts;
};

TEST(ChunkPlan, PartCountsFollowSizeAndConnections) {
  const PartCountCase cases[] = {
      {64 * kMiB, 4, 4},
      {64 * kMiB - 1, 4, 1},
      {80 * kMiB, 16, 5},
      {100 * kMiB, 2, 2},
      {300ull * 1024 * kMiB, 2, 4096},
      {1024 * kMiB, 16, 16},
      {1024 * kMiB, 8, 16},
      {512 * kMiB, 8, 8},
      {1024 * kMiB, 1, 1},
      {1024 * kMiB, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_part_count(c.size, c.connections), c.parts) << c.size << " bytes, " << c.connections;
  }
  // A configured 0 counts as 1 in both divisions.
  EXPECT_EQ(plan_part_count(64 * kMiB, 4, ChunkPlanConfig{64 * kMiB, 0, 0, 0}), 4096u);
}

TEST(ChunkPlan, RangesTileTheFileWithTheRemainderInFront) {
  const auto ranges = plan_part_ranges(64 * kMiB + 1, 4);
  ASSERT_EQ(ranges.size(), 4u);
  EXPECT_EQ(ranges[0], (PartRange{0, 16 * kMiB + 1}));
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(ranges[i].start, ranges[i - 1].end);
    EXPECT_EQ(ranges[i].length(), 16 * kMiB);
  }
  EXPECT_EQ(ranges[3].end, 64 * kMiB + 1);
  EXPECT_EQ(plan_part_ranges(100 * kMiB, 2), (std::vector<PartRange>{{0, 50 * kMiB}, {50 * kMiB, 100 * kMiB}}));
}

// ---------------------------------------------------------- connections

TEST(TransferConnections, TakesAllTheWantedConnectionsOrJustOne) {
  auto roomy = std::make_shared<staging::ConnectionLimit>(16);
  {
    auto got = run_to_end(acquire_transfer_connections(roomy, 1024 * kMiB));
    EXPECT_EQ(got.count, 16u);
    EXPECT_EQ(roomy->active(), 16u);
  }
  EXPECT_EQ(roomy->active(), 0u);

  // Eight allowed, sixteen wanted: no partial grant.
  auto tight = std::make_shared<staging::ConnectionLimit>(8);
  {
    auto got = run_to_end(acquire_transfer_connections(tight, 1024 * kMiB));
    EXPECT_EQ(got.count, 1u);
    EXPECT_EQ(tight->active(), 1u);
    auto half = run_to_end(acquire_transfer_connections(tight, 512 * kMiB));
    EXPECT_EQ(half.count, 1u) << "seven wanted, six free";
  }
  EXPECT_EQ(tight->active(), 0u);

  auto none = run_to_end(acquire_transfer_connections(nullptr, 1024 * kMiB));
  EXPECT_EQ(none.count, 1u);
  EXPECT_TRUE(none.permits.empty());
}

TEST(TransferConnections, FirstConnectionWaitsForOneToBeGivenBack) {
  auto pool = std::make_shared<staging::ConnectionLimit>(2);
  ASSERT_TRUE(pool->try_take(2));
  asio::io_context io;
  auto waiting = asio::co_spawn(io, acquire_transfer_connections(pool, 512 * kMiB), asio::use_future);
  io.run_for(50ms);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  pool->give_back(1);
  io.run();
  auto got = waiting.get();
  EXPECT_EQ(got.count, 1u) << "the second is still taken";
  EXPECT_EQ(pool->active(), 2u);
}

// ------------------------------------------------------------- sidecar

TEST(ChunkSidecar, SavedStateReadsBackAndIsCompactJson) {
  testing::TempDir tmp;
  const fs::path dest = tmp / "model.bin";
  const std::vector<PartRange> ranges{{0, 10}, {10, 20}};
  PartCounters counters(2);
  counters[0] = 10;
  counters[1] = 4;
  save_chunk_sidecar(dest, 20, ranges, counters);
  EXPECT_EQ(chunk_sidecar_path(dest), tmp / ".model.bin.tlvn-parts");
  EXPECT_EQ(read_text(tmp / ".model.bin.tlvn-parts"),
            R"({"size":20,"parts":[{"start":0,"end":10,"done":10},{"start":10,"end":20,"done":4}]})");
  EXPECT_FALSE(fs::exists(tmp / ".model.bin.tlvn-parts.tmp"));
  auto loaded = load_chunk_sidecar(dest, 20);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->parts.size(), 2u);
  EXPECT_EQ(loaded->parts[1].done, 4u);
}

// A sidecar may claim only bytes that were on the disk before it was written:
// the counters are read before the flush (bytes landing during it wait for
// the next save), the sidecar is written after it, and a failed flush keeps
// the previous sidecar and reports why.
TEST(ChunkSidecar, ClaimsOnlyBytesFlushedBeforeIt) {
  testing::TempDir tmp;
  const fs::path dest = tmp / "w.bin";
  write_text(dest, std::string(20, 'x'));
  const std::vector<PartRange> ranges{{0, 20}};
  PartCounters counters(1);
  counters[0] = 8;
  std::vector<std::string> seen_at_flush;
  auto flushing = [&](const fs::path& path) -> std::expected<void, int> {
    EXPECT_EQ(path, dest);
    seen_at_flush.push_back(fs::exists(chunk_sidecar_path(dest)) ? read_text(chunk_sidecar_path(dest)) : "none");
    counters[0] += 4;  // a part's write lands while the disk catches up
    return {};
  };
  const std::string eight = R"({"size":20,"parts":[{"start":0,"end":20,"done":8}]})";
  EXPECT_TRUE(save_chunk_sidecar(dest, 20, ranges, counters, flushing));
  EXPECT_EQ(read_text(chunk_sidecar_path(dest)), eight);
  EXPECT_EQ(seen_at_flush, std::vector<std::string>{"none"});

  auto failing = [&](const fs::path&) -> std::expected<void, int> { return std::unexpected(EIO); };
  const auto failed = save_chunk_sidecar(dest, 20, ranges, counters, failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "flush partial file: " + util::IoError::from_errno(EIO).display());
  EXPECT_EQ(read_text(chunk_sidecar_path(dest)), eight);
  EXPECT_FALSE(fs::exists(tmp / ".w.bin.tlvn-parts.tmp"));

  // The real flush of a present file, and of none.
  EXPECT_TRUE(flush_partial_file(dest));
  EXPECT_TRUE(flush_partial_file(tmp / "absent.bin"));
  EXPECT_TRUE(save_chunk_sidecar(dest, 20, ranges, counters));
  EXPECT_EQ(load_chunk_sidecar(dest, 20)->parts.at(0).done, 12u);
}

TEST(ChunkSidecar, OnlyAWellFormedSidecarOfThisSizeCounts) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"object", R"({"size":20,"parts":[{"start":0,"end":20,"done":5}]})", true},
      {"keys in another order, extra key", R"({"x":1,"parts":[{"done":5,"end":20,"start":0,"y":2}],"size":20})", true},
      {"array form", R"([20,[[0,10,10],[10,20,3]]])", true},
      {"done beyond its range", R"({"size":20,"parts":[{"start":0,"end":20,"done":21}]})", false},
      {"no parts", R"({"size":20,"parts":[]})", false},
      {"another size", R"({"size":21,"parts":[{"start":0,"end":21,"done":5}]})", false},
      {"trailing text", R"({"size":20,"parts":[{"start":0,"end":20,"done":5}]} x)", false},
      {"repeated key", R"({"size":20,"size":20,"parts":[{"start":0,"end":20,"done":5}]})", false},
      {"repeated part key", R"({"size":20,"parts":[{"start":0,"end":20,"done":5,"done":5}]})", false},
      {"missing key", R"({"size":20,"parts":[{"start":0,"end":20}]})", false},
      {"negative count", R"({"size":20,"parts":[{"start":0,"end":20,"done":-1}]})", false},
  };
  testing::TempDir tmp;
  const fs::path dest = tmp / "w.bin";
  for (const auto& c : cases) {
    write_text(chunk_sidecar_path(dest), c.text);
    EXPECT_EQ(load_chunk_sidecar(dest, 20).has_value(), c.valid) << c.name;
  }
}

TEST(ChunkSidecar, FailedRenameLeavesNoTemporaryAndAPlantedLinkIsNotWrittenThrough) {
  testing::TempDir tmp;
  const fs::path dest = tmp / "w.bin";
  const std::vector<PartRange> ranges{{0, 20}};
  PartCounters counters(1);
  // A non-empty directory in the sidecar's place: the rename fails.
  fs::create_directories(chunk_sidecar_path(dest) / "inside");
  save_chunk_sidecar(dest, 20, ranges, counters);
  EXPECT_TRUE(fs::is_directory(chunk_sidecar_path(dest) / "inside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / ".w.bin.tlvn-parts.tmp")));
  fs::remove_all(chunk_sidecar_path(dest));

  write_text(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / ".w.bin.tlvn-parts.tmp");
  save_chunk_sidecar(dest, 20, ranges, counters);
  EXPECT_EQ(read_text(tmp / "victim"), "keep");
  EXPECT_TRUE(load_chunk_sidecar(dest, 20));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / ".w.bin.tlvn-parts.tmp")));
}

// ---------------------------------------------------------- part copies

struct PartCopy {
  testing::TempDir tmp;
  FileServer server;
  std::string content = random_bytes(300);
  fs::path dest = tmp / "w.bin";
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
  std::shared_ptr<PartCounters> counters = std::make_shared<PartCounters>(1);

  PartCopy() {
    server.put("/w.bin", content);
    write_text(dest, std::string(content.size(), '\0'));
  }
  std::expected<void, ChunkedDownloadError> copy(PartRange range, std::uint64_t done = 0) {
    (*counters)[0] = done;
    auto r = request_for(server, "/w.bin", dest, content.size());
    r.clock = clock;
    return run_to_end(copy_part(r, std::make_shared<std::atomic<bool>>(false), range, 0, counters));
  }
};

TEST(PartCopyTest, AsksForTheRestOfItsRangeAndDropsSurplusBytes) {
  PartCopy t;
  t.server.script_range("/w.bin", RangeScript{.surplus = 10});
  ASSERT_TRUE(t.copy({100, 200}, 40));
  EXPECT_EQ(ranges_asked(t.server, "/w.bin"), (std::vector<std::optional<std::string>>{"bytes=140-199"}));
  EXPECT_EQ((*t.counters)[0].load(), 100u);
  const std::string got = read_text(t.dest);
  EXPECT_EQ(got.substr(140, 60), t.content.substr(140, 60));
  EXPECT_EQ(got.substr(200), std::string(100, '\0')) << "nothing written beyond the range";
  EXPECT_EQ(got.substr(0, 140), std::string(140, '\0'));
}

TEST(PartCopyTest, LinkInPlaceOfTheDestinationIsRemovedNotWrittenThrough) {
  PartCopy t;
  write_text(t.tmp / "victim", std::string(300, 'v'));
  fs::remove(t.dest);
  fs::create_symlink(t.tmp / "victim", t.dest);
  auto got = t.copy({0, 100});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("open destination part: ")) << got.error().display();
  EXPECT_EQ(read_text(t.tmp / "victim"), std::string(300, 'v'));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.dest)));
}

TEST(PartCopyTest, StatusAnswersEndThePartWithTheirError) {
  struct Case {
    int status;
    ChunkedDownloadError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {401, ChunkedDownloadError::Kind::GrantRejected, "peer transfer grant rejected"},
      {416, ChunkedDownloadError::Kind::RangeIgnored, "source does not honour byte ranges"},
      {503, ChunkedDownloadError::Kind::Failed, "source returned HTTP 503"},
  };
  for (const auto& c : cases) {
    PartCopy t;
    t.server.script_range("/w.bin", RangeScript{.status = c.status});
    auto got = t.copy({0, 100});
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind(), c.kind) << c.status;
    EXPECT_EQ(got.error().display(), c.text);
    EXPECT_EQ(t.server.requests().size(), 1u) << "not retried";
    EXPECT_TRUE(t.clock->sleeps().empty());
  }
}

TEST(PartCopyTest, ThrottledPartWaitsAsRetryAfterSaysUpToFiveSeconds) {
  struct Case {
    std::optional<std::string> retry_after;
    std::vector<std::chrono::milliseconds> waits;
  };
  const Case cases[] = {
      {"3", {3000ms}}, {"60", {5000ms}}, {"0", {}}, {"Wed, 21 Oct 2026 07:28:00 GMT", {100ms}}, {std::nullopt, {100ms}},
  };
  for (const auto& c : cases) {
    PartCopy t;
    t.server.script_range("/w.bin", RangeScript{.times = 1, .status = 429, .retry_after = c.retry_after});
    ASSERT_TRUE(t.copy({0, 300}));
    EXPECT_EQ(t.clock->sleeps(), c.waits) << c.retry_after.value_or("none");
    EXPECT_EQ(read_text(t.dest), t.content);
  }
}

TEST(PartCopyTest, ConnectionsClosedBeforeTheHeadBackOffFiveTimesThenFail) {
  PartCopy t;
  t.server.script_range("/w.bin", RangeScript{.close_before_head = true});
  auto got = t.copy({0, 100});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().display().starts_with("request failed: ")) << got.error().display();
  EXPECT_EQ(t.server.requests().size(), 6u);
  const auto sleeps = t.clock->sleeps();
  ASSERT_EQ(sleeps.size(), 5u);
  const std::pair<int, int> bounds[] = {{150, 250}, {300, 500}, {600, 1000}, {600, 1000}, {600, 1000}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_GE(sleeps[i].count(), bounds[i].first) << i;
    EXPECT_LE(sleeps[i].count(), bounds[i].second) << i;
  }
}

TEST(PartCopyTest, BodyCutInEveryAttemptGoesOnWhileItGainsBytes) {
  PartCopy t;
  t.server.script_range("/w.bin", RangeScript{.cut_after = 30});
  ASSERT_TRUE(t.copy({0, 300}));
  EXPECT_EQ(read_text(t.dest), t.content);
  EXPECT_EQ(t.server.requests().size(), 10u);
  EXPECT_TRUE(t.clock->sleeps().empty()) << "an attempt that gained bytes retries at once";
  EXPECT_EQ(ranges_asked(t.server, "/w.bin")[1], "bytes=30-299");
}

// Requests run on the client's transfer loop, not on threads of the blocking
// pool: forty parts held by their source leave the pool free for other work.
TEST(PartCopyTest, HeldRequestsOccupyNoBlockingThread) {
  constexpr std::size_t kParts = 40;
  constexpr std::uint64_t kPart = 1024;
  testing::TempDir tmp;
  FileServer server;
  const std::string content = random_bytes(kParts * kPart);
  server.put("/w.bin", content);
  server.script_range("/w.bin", RangeScript{.hold_after = 100});
  const fs::path dest = tmp / "w.bin";
  write_text(dest, std::string(content.size(), '\0'));
  auto counters = std::make_shared<PartCounters>(kParts);
  auto r = request_for(server, "/w.bin", dest, content.size());

  asio::io_context io;
  std::vector<std::future<std::expected<void, ChunkedDownloadError>>> parts;
  for (std::size_t i = 0; i < kParts; ++i) {
    parts.push_back(asio::co_spawn(io,
                                   copy_part(r, std::make_shared<std::atomic<bool>>(false),
                                             PartRange{i * kPart, (i + 1) * kPart}, i, counters),
                                   asio::use_future));
  }
  std::thread runner([&] { io.run(); });
  ASSERT_TRUE(testing::eventually([&] { return server.held() == kParts; }));
  std::promise<void> ran;
  asio::post(blocking_pool(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready) << "a blocking job found no thread";
  server.release();
  runner.join();
  for (auto& part : parts) {
    auto done = part.get();
    EXPECT_TRUE(done) << done.error().display();
  }
  auto got = util::sha256_file(dest);
  ASSERT_TRUE(got);
  EXPECT_EQ(util::to_hex(*got), sha256_hex(content));
}

// ------------------------------------------------------- whole downloads

// An io_context on its own thread, so the test can watch the server while a
// download runs.
class Loop {
 public:
  Loop() : thread_([this] { io.run(); }) {}
  ~Loop() {
    work_.reset();
    thread_.join();
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_{io.get_executor()};
  std::thread thread_;
};

// A 64 MiB file served at /m/w.bin, fetched into memory-backed storage.
struct RangedDownload {
  ScratchDir dir;
  FileServer server;
  std::string content = random_bytes(64 * kMiB);
  std::string digest = sha256_hex(content);
  fs::path dest = dir.path() / "w.bin";
  std::shared_ptr<staging::ConnectionLimit> pool = std::make_shared<staging::ConnectionLimit>(4);

  RangedDownload() { server.put("/m/w.bin", content); }
  DownloadRequest request() {
    auto r = request_for(server, "/m/w.bin", dest, content.size());
    r.connections = pool;
    return r;
  }
  DownloadResult download() { return run_to_end(download_ranged_parts(request())); }
  [[nodiscard]] bool file_is_source() const {
    auto got = util::sha256_file(dest);
    return got && util::to_hex(*got) == digest;
  }
};

std::string bytes_range(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

TEST(RangedDownload, SplitsAmongFreeConnectionsAndReturnsTheDigest) {
  RangedDownload t;
  auto got = t.download();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->value_or(""), t.digest);
  EXPECT_TRUE(t.file_is_source());
  auto asked = ranges_asked(t.server, "/m/w.bin");
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{
                       bytes_range(0, 16 * kMiB - 1), bytes_range(16 * kMiB, 32 * kMiB - 1),
                       bytes_range(32 * kMiB, 48 * kMiB - 1), bytes_range(48 * kMiB, 64 * kMiB - 1)}));
  EXPECT_FALSE(fs::exists(chunk_sidecar_path(t.dest)));
  EXPECT_EQ(t.pool->active(), 0u);

  // Outside any operation: one stream, no Range.
  RangedDownload single;
  single.pool = nullptr;
  auto alone = single.download();
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->value_or(""), single.digest);
  EXPECT_EQ(ranges_asked(single.server, "/m/w.bin"), (std::vector<std::optional<std::string>>{std::nullopt}));
}

// A limiter that must hold the bytes back pauses each request on the
// transfer loop and resumes it when the slot comes; nothing is lost or
// doubled across a pause, in parts or in one stream.
TEST(RangedDownload, PacedByTheLimiterInPartsAndInOneStream) {
  for (const bool parts : {true, false}) {
    SCOPED_TRACE(parts ? "four parts" : "one stream");
    RangedDownload t;
    if (!parts) t.pool = nullptr;
    auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
    TrafficCapWait open_gate = []() -> asio::awaitable<std::optional<std::uint64_t>> { co_return std::nullopt; };
    auto r = t.request();
    r.limiter = new_bandwidth_limiter(8 * kMiB, clock, open_gate);
    auto got = run_to_end(download_ranged_parts(r));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->value_or(""), t.digest);
    EXPECT_TRUE(t.file_is_source());
    // 64 MiB at 8 MiB/s: the schedule spans eight seconds, less the first
    // chunk, and each wait is rounded to the millisecond (parts sleeping
    // side by side each move the virtual clock, so only one stream bounds it
    // from above: a chunk paced twice would make it sixteen).
    std::chrono::milliseconds waited{0};
    for (auto d : clock->sleeps()) waited += d;
    EXPECT_GE(waited, 7s);
    if (!parts) {
      EXPECT_LE(waited, 9s);
    }
  }
}

TEST(RangedDownload, SourceIgnoringRangesFallsBackToOneStreamHoldingTheConnections) {
  testing::LogCapture logs;
  RangedDownload t;
  // A signed query and user-info: neither may reach the log.
  const std::string target = "/m/w.bin?sig=abc";
  t.server.put(target, t.content);
  t.server.script(target, {.ignore_range = true});
  // The single stream waits at 1 MiB so the connections can be counted.
  t.server.script_range(target, RangeScript{.unranged = true, .hold_after = kMiB});
  write_text(t.dest, "stale partial file");
  auto r = t.request();
  r.url = "http://user:secret@127.0.0.1:" + std::to_string(t.server.port()) + target;
  Loop loop;
  auto done = asio::co_spawn(loop.io, download_ranged_parts(r), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return t.server.held() == 1; }));
  EXPECT_EQ(t.pool->active(), 4u);
  EXPECT_FALSE(fs::exists(chunk_sidecar_path(t.dest)));
  t.server.release();
  auto got = done.get();
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->value_or(""), t.digest) << "the single stream from 0 hashes as it writes";
  EXPECT_TRUE(t.file_is_source());
  EXPECT_EQ(t.pool->active(), 0u);
  const auto warned = logs.matching("source does not honour byte ranges — falling back to one stream");
  ASSERT_EQ(warned.size(), 1u) << logs.all();
  EXPECT_NE(warned[0].find("http://127.0.0.1:" + std::to_string(t.server.port()) + "/m/w.bin"), std::string::npos)
      << warned[0];
  EXPECT_EQ(warned[0].find("sig="), std::string::npos);
  EXPECT_EQ(warned[0].find("secret"), std::string::npos);
  const auto asked = ranges_asked(t.server, target);
  ASSERT_EQ(asked.size(), 5u);
  EXPECT_EQ(asked.back(), std::nullopt);
}

TEST(RangedDownload, FailedPartLetsTheOthersFinishAndTheNextCallResumesFromTheSidecar) {
  RangedDownload t;
  // The third part ([32, 48) MiB) gets 12 MiB, then a 503.
  t.server.script_range("/m/w.bin",
                        RangeScript{.from = 32 * kMiB, .below = 48 * kMiB, .times = 1, .cut_after = 12 * kMiB});
  t.server.script_range("/m/w.bin", RangeScript{.from = 32 * kMiB, .below = 48 * kMiB, .times = 1, .status = 503});
  auto failed = t.download();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "source returned HTTP 503");
  auto sidecar = load_chunk_sidecar(t.dest, t.content.size());
  ASSERT_TRUE(sidecar);
  ASSERT_EQ(sidecar->parts.size(), 4u);
  EXPECT_EQ(sidecar->parts[0].done, 16 * kMiB);
  EXPECT_EQ(sidecar->parts[1].done, 16 * kMiB);
  EXPECT_EQ(sidecar->parts[2].done, 12 * kMiB);
  EXPECT_EQ(sidecar->parts[3].done, 16 * kMiB);
  EXPECT_EQ(t.pool->active(), 0u);

  // A single stream on that leftover (a second name of the same file) starts from zero.
  const fs::path twin = t.dir.path() / "twin.bin";
  fs::create_hard_link(t.dest, twin);
  fs::copy_file(chunk_sidecar_path(t.dest), chunk_sidecar_path(twin));
  auto single = run_to_end(download_single_stream(request_for(t.server, "/m/w.bin", twin, t.content.size())));
  ASSERT_TRUE(single) << single.error().display();
  EXPECT_EQ(single->value_or(""), t.digest);
  EXPECT_EQ(t.server.requests().back().range, std::nullopt);
  EXPECT_FALSE(fs::exists(chunk_sidecar_path(twin)));

  const auto before = t.server.requests().size();
  auto resumed = t.download();
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->value_or(""), t.digest);
  EXPECT_TRUE(t.file_is_source());
  const auto all = t.server.requests();
  ASSERT_EQ(all.size(), before + 1) << "complete parts are not asked again";
  EXPECT_EQ(all.back().range, bytes_range(32 * kMiB + 4 * kMiB, 48 * kMiB - 1)) << "8 MiB given back";
  EXPECT_FALSE(fs::exists(chunk_sidecar_path(t.dest)));
}

TEST(RangedDownload, SidecarOfAnotherPlanOrBesideAnotherFileRestartsFromZero) {
  struct Case {
    const char* name;
    std::uint32_t sidecar_parts;
    std::optional<std::uint64_t> file_size;  // none: no file
  };
  const Case cases[] = {
      {"4-part sidecar for a 3-part plan", 4, 64 * kMiB},
      {"destination missing", 3, std::nullopt},
      {"destination shorter", 3, 64 * kMiB - 1},
  };
  for (const auto& c : cases) {
    RangedDownload t;
    t.pool = std::make_shared<staging::ConnectionLimit>(3);
    if (c.file_size) write_text(t.dest, std::string(*c.file_size, 'z'));
    const auto ranges = plan_part_ranges(t.content.size(), c.sidecar_parts);
    PartCounters counters(ranges.size());
    for (std::size_t i = 0; i < ranges.size(); ++i) counters[i] = ranges[i].length();
    save_chunk_sidecar(t.dest, t.content.size(), ranges, counters);
    auto got = t.download();
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(got->value_or(""), t.digest) << c.name;
    EXPECT_TRUE(t.file_is_source()) << c.name;
    EXPECT_EQ(ranges_asked(t.server, "/m/w.bin").size(), 3u) << c.name;
  }
}

TEST(RangedDownload, CancelledCallClosesItsRequestsGivesConnectionsBackAndResumesLater) {
  RangedDownload t;
  t.server.script_range("/m/w.bin",
                        RangeScript{.from = 16 * kMiB, .below = 32 * kMiB, .times = 1, .hold_after = 10 * kMiB});
  Loop loop;
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(loop.io, download_ranged_parts(t.request()),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(testing::eventually([&] { return t.server.held() == 1 && t.server.answers_in_progress() == 1; }));
  // The server has sent the other three parts whole; the client may still
  // have their last bytes in its sockets. Parts are written in order, so a
  // part whose last bytes are on disk is complete.
  ASSERT_TRUE(testing::eventually([&] {
    for (const std::uint64_t end : {16 * kMiB, 48 * kMiB, 64 * kMiB}) {
      std::ifstream in(t.dest, std::ios::binary);
      std::string tail(4096, '\0');
      in.seekg(static_cast<std::streamoff>(end - tail.size()));
      in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
      if (!in || tail != std::string_view(t.content).substr(end - tail.size(), tail.size())) return false;
    }
    return true;
  }));
  // Someone else waits for a connection of the full pool.
  auto waiter = asio::co_spawn(loop.io, t.pool->take(), asio::use_future);
  asio::post(loop.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(done.get(), boost::system::system_error);
  EXPECT_EQ(waiter.wait_for(10s), std::future_status::ready) << "a connection came free";
  EXPECT_TRUE(testing::eventually([&] { return t.server.answers_in_progress() == 0; }));
  t.pool->give_back(1);
  EXPECT_EQ(t.pool->active(), 0u);
  ASSERT_TRUE(load_chunk_sidecar(t.dest, t.content.size()));

  const auto before = t.server.requests().size();
  auto resumed = t.download();
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(resumed->value_or(""), t.digest);
  EXPECT_TRUE(t.file_is_source());
  const auto all = t.server.requests();
  ASSERT_EQ(all.size(), before + 1) << "only the part that was cut off";
  // Its saved count (up to 10 MiB had arrived) less 8 MiB.
  const auto asked = all.back().range.value_or("");
  ASSERT_TRUE(asked.starts_with("bytes=") && asked.ends_with("-" + std::to_string(32 * kMiB - 1))) << asked;
  const auto from = std::stoull(asked.substr(6));
  EXPECT_GE(from, 16 * kMiB);
  EXPECT_LE(from, 18 * kMiB);
}

// ------------------------------------------------------- the prefix digest

struct StagedOperation {
  asio::io_context io;
  std::shared_ptr<staging::StageOperation> op =
      staging::StageOperation::create(staging::ModelTarget{"org/m", staging::TargetStorage::Primary}, nullptr, 4);
  std::shared_ptr<TransferProgress> progress;
  StagedOperation() {
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor(), 4096);
    receiver_ = receiver;
    auto handle = staging::new_transfer_progress_handle("node-1", sender, real_clock(), "org/m", std::nullopt, "op-1",
                                                        64 * kMiB, 1);
    progress = std::make_shared<TransferProgress>(handle, op, "w.bin", "peer");
  }

 private:
  link::OutboundReceiver receiver_;
};

TEST(PrefixDigest, StopsAtTheFirstIncompletePartAndReachesTheSizeOnceItCompletes) {
  ScratchDir dir;
  const std::string content = random_bytes(64 * kMiB);
  write_text(dir.path() / "w.bin", content);
  const auto ranges = plan_part_ranges(content.size(), 4);
  auto counters = std::make_shared<PartCounters>(4);
  (*counters)[0] = 5 * kMiB;
  (*counters)[1] = 16 * kMiB;
  auto cells = std::make_shared<PrefixHashCells>();
  Loop loop;
  auto done = asio::co_spawn(loop.io,
                             PrefixHasher::run(PrefixHasher(dir.path() / "w.bin", content.size(), ranges, counters,
                                                            nullptr, cells, real_clock())),
                             asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return cells->hashed.load() == 5 * kMiB; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(cells->hashed.load(), 5 * kMiB) << "part 1's bytes are not read before part 0 is complete";
  for (auto& c : *counters) c = 16 * kMiB;
  cells->download_finished = true;
  auto got = done.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value_or(""), sha256_hex(content));
  EXPECT_EQ(cells->hashed.load(), content.size());
}

TEST(PrefixDigest, CancelledOperationEndsTheDownloadCancelledAndARemovedFileOnlyCostsTheDigest) {
  for (const bool cancel : {true, false}) {
    RangedDownload t;
    StagedOperation staged;
    // The first part waits at its first byte, so nothing can be hashed before it goes on.
    t.server.script_range("/m/w.bin", RangeScript{.from = 0, .below = 1, .times = 1, .hold_after = 0});
    auto r = t.request();
    r.progress = staged.progress;
    Loop loop;
    auto done = asio::co_spawn(loop.io, fetch_file_chunked_or_single(r), asio::use_future);
    ASSERT_TRUE(testing::eventually([&] { return t.server.held() == 1 && t.server.requests().size() == 4; }));
    ASSERT_TRUE(testing::eventually([&] { return t.server.answers_in_progress() == 1; }));
    if (cancel) {
      staging::mark_stage_operation_cancelled(*staged.op);
    } else {
      fs::remove(t.dest);
    }
    t.server.release();
    auto got = done.get();
    if (cancel) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), PeerFetchError::Kind::Cancelled);
      EXPECT_EQ(got.error().display(), "Model transfer cancelled by the operator");
    } else {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_FALSE(got->has_value()) << "no digest of a file that is gone";
    }
  }
}

}  // namespace
}  // namespace tlvn::transfer
