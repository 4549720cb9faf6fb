// Ranged downloads of large files from nginx-light, its access log telling
// which ranges were asked for. Files live in memory-backed storage; the
// sources are sparse, with random blocks that make a misplaced part visible.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "gateway_fixture/nginx_server.hpp"
#include "support/test_support.hpp"
#include "transfer/fetch/chunked_download.hpp"

// POSIX leaves this declaration to the program; posix_spawn below takes it so that the child runs
// with this process's environment.
extern char** environ;

namespace tlvn::transfer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kNginxMiB = 1024 * 1024;

// A sparse file of `size` bytes with 64 KiB of random bytes every 32 MiB and
// at its very end.
void write_sparse_source(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  // A given seed yields the same bytes on each run, so a failing comparison can be repeated.
  std::mt19937_64 gen(seed);
  std::string block(64 * 1024, '\0');
  std::ofstream out(path, std::ios::binary);
  // Refills the block from the generator before each write, so the blocks differ from one another
  // and a part written at another part's offset shows up in the comparison.
  auto put = [&](std::uint64_t at) {
    for (auto& c : block) c = static_cast<char>(gen());
    out.seekp(static_cast<std::streamoff>(at));
    // The write is clipped at the end of the file. Callers keep `at` no larger than `size`, or the
    // unsigned subtraction would wrap to a huge length.
    out.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - at)));
  };
  // With 64 MiB parts each part holds two of these blocks, at 12345 bytes and at 32 MiB + 12345
  // bytes from its start. The sparse stretches between them read as zeros and could be swapped
  // unnoticed.
  for (std::uint64_t at = 12345; at < size; at += 32 * kNginxMiB) put(at);
  put(size - std::min<std::uint64_t>(size, block.size()));
  // Closing flushes the buffered blocks, so no write can land after the length is set.
  out.close();
  fs::resize_file(path, size);
}

std::string openssl_sha256(const fs::path& file) {
  // With -r the digest comes first on the line and the file name after it; SHA-256 is 32 bytes,
  // hence 64 hex digits.
  const auto out = testing::run_process({"openssl", "dgst", "-sha256", "-r", file.string()}).out;
  return out.substr(0, 64);
}

bool same_bytes(const fs::path& a, const fs::path& b) {
  // cmp exits 0 only for identical files; 1 means a difference and higher values mean trouble such
  // as a missing file, so both count as not the same.
  return testing::run_process({"cmp", "-s", a.string(), b.string()}).exit_code == 0;
}

struct AccessLine {
  int status = 0;
  std::string range;  // "-" when none
};

// Expects the status and the range as the first two whitespace-separated fields of a line. A log
// that cannot be opened gives an empty list.
std::vector<AccessLine> access_lines(const fs::path& log) {
  std::vector<AccessLine> out;
  std::ifstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    AccessLine a;
    fields >> a.status >> a.range;
    out.push_back(a);
  }
  return out;
}

// Both ends are inclusive, as in the HTTP Range header, so callers holding an exclusive end pass
// end - 1. The first 64 MiB are "bytes=0-67108863".
std::string nginx_range(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

// Owns a uniquely named folder and deletes it with its contents on destruction. Copying is
// disabled because two owners would delete the same folder.
class ShmFolder {
 public:
  ShmFolder() {
    std::string tmpl =
        (fs::is_directory("/dev/shm") ? std::string("/dev/shm") : std::string("/tmp")) + "/tlvn-nginx-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    // mkdtemp creates the folder with access for its owner only. The execute bits let a process
    // under another user reach files below it by path, without being able to list it.
    fs::permissions(path_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  ~ShmFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ec);
  }
  ShmFolder(const ShmFolder&) = delete;
  ShmFolder& operator=(const ShmFolder&) = delete;
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The folder is declared first: the two paths are built from it, and it is destroyed last, after
// the server that serves from it.
struct NginxDownloads : ::testing::Test {
  ShmFolder shm;
  fs::path served = shm.path() / "served";
  fs::path out = shm.path() / "out";
  std::unique_ptr<testing::NginxServer> nginx;

  void SetUp() override {
    fs::create_directories(served);
    fs::create_directories(out);
    nginx = std::make_unique<testing::NginxServer>(served, true);
    ASSERT_TRUE(nginx->running());
  }

  fs::path source(const std::string& name, std::uint64_t size) {
    const fs::path p = served / name;
    // The size doubles as the seed, so two sources of equal size have equal contents.
    write_sparse_source(p, size, size);
    return p;
  }
  [[nodiscard]] std::string url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + name;
  }
  DownloadRequest request(const std::string& name, std::uint64_t size, std::optional<std::uint64_t> limit) {
    DownloadRequest r;
    r.client = *PeerHttpClient::create();
    r.url = url(name);
    r.destination = out / name;
    r.size = size;
    if (limit) r.connections = std::make_shared<staging::ConnectionLimit>(*limit);
    return r;
  }
  // co_spawn only queues the coroutine, and io.run() drives it to its end on this thread. Calling
  // get() before run() would block forever; after it, get() returns the result or rethrows what
  // the coroutine threw.
  static DownloadResult run(DownloadRequest r) {
    asio::io_context io;
    auto done = asio::co_spawn(io, download_ranged_parts(std::move(r)), asio::use_future);
    io.run();
    return done.get();
  }
  // Access log lines written since `from` lines.
  [[nodiscard]] std::vector<AccessLine> requests_since(std::size_t from) const {
    auto all = access_lines(nginx->access_log_path());
    // The clamp keeps the start iterator inside the list when the log has fewer than `from` lines.
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

TEST_F(NginxDownloads, PlanDecidesBetweenRangedPartsAndOneStream) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::optional<std::uint64_t> limit;
    std::uint32_t parts;  // 1: one request without Range
  };
  // The first two cases split into 64 MiB parts, 1024 / 16 and 512 / 8. One GiB with a limit of 8
  // would need 128 MiB parts and is expected as a single stream, as are the 60 MiB file and the
  // request without a limit.
  const Case cases[] = {
      {"g1-limit16.bin", 1024 * kNginxMiB, 16, 16},
      {"m512-limit8.bin", 512 * kNginxMiB, 8, 8},
      {"g1-limit8.bin", 1024 * kNginxMiB, 8, 1},
      {"m60.bin", 60 * kNginxMiB, 8, 1},
      {"m64-no-operation.bin", 64 * kNginxMiB, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path src = source(c.name, c.size);
    const auto before = access_lines(nginx->access_log_path()).size();
    auto r = request(c.name, c.size, c.limit);
    // Keeps the limit object reachable after the run, to check that each connection slot taken was
    // given back.
    auto pool = r.connections;
    auto got = run(r);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->value_or(""), openssl_sha256(src)) << "the digest comes with the download";
    EXPECT_TRUE(same_bytes(src, out / c.name));
    EXPECT_FALSE(fs::exists(chunk_sidecar_path(out / c.name)));
    if (pool) {
      EXPECT_EQ(pool->active(), 0u);
    }
    const auto asked = requests_since(before);
    ASSERT_EQ(asked.size(), c.parts);
    if (c.parts == 1) {
      EXPECT_EQ(asked[0].status, 200);
      EXPECT_EQ(asked[0].range, "-");
    } else {
      // Parts may be logged in any order, so they are compared as a set; together with the line
      // count above, a range asked for twice also fails.
      std::set<std::string> ranges;
      for (const auto& a : asked) {
        EXPECT_EQ(a.status, 206);
        ranges.insert(a.range);
      }
      // The sizes divide evenly. For 1 GiB in 16 parts a part is 67108864 bytes, and the last
      // range is 1006632960-1073741823.
      const std::uint64_t part = c.size / c.parts;
      std::set<std::string> expected;
      for (std::uint64_t i = 0; i < c.parts; ++i) expected.insert(nginx_range(i * part, (i + 1) * part - 1));
      EXPECT_EQ(ranges, expected);
    }
    // Frees the memory behind both files before the next case writes up to another GiB.
    fs::remove(src);
    fs::remove(out / c.name);
  }
}

TEST_F(NginxDownloads, KilledDownloadResumesWithWhatItsSidecarLacks) {
  constexpr std::uint64_t kSize = 1024 * kNginxMiB;
  const fs::path src = source("crash.bin", kSize);
  const fs::path dest = out / "crash.bin";
  // Paced to 256 MiB/s, so the child is still at work at the 2 s sidecar save.
  const std::string child = testing::build_path("tests/transfer/tlvn_chunked_fetch_child").string();
  // At 256 MiB/s the 1 GiB file takes about four seconds, which leaves time to kill the child
  // after its first save.
  std::vector<std::string> args{
      child, url("crash.bin"), dest.string(), std::to_string(kSize), "16", std::to_string(256 * kNginxMiB)};
  // The pointers refer into the strings of `args`, which must stay unchanged until the spawn; the
  // list ends with a null pointer.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  std::optional<SidecarState> seen;
  const bool progressed = testing::eventually([&] {
    seen = load_chunk_sidecar(dest, kSize);
    if (!seen) return false;
    std::uint64_t done = 0;
    for (const auto& p : seen->parts) done += p.done;
    return done > 0;
  });
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(progressed);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed";
  // Read again once the child has been reaped: it may have saved more progress after `seen` was
  // loaded, and now nothing changes the sidecar until the resume.
  const auto left = load_chunk_sidecar(dest, kSize);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->parts.size(), 16u);

  // nginx logs a request as it ends: the child's, once it notices their
  // connections gone, which may be after the resumed download has begun.
  // Only once the child's requests are in the log does counting its lines
  // tell the resume's requests apart. Every part with bytes done was asked
  // for; a part without may not have been, and would be asked for again
  // with the same range.
  std::set<std::string> childs_ranges;
  for (const auto& p : left->parts) {
    if (p.done > 0) childs_ranges.insert(nginx_range(p.start, p.end - 1));
  }
  std::set<std::string> logged;
  const bool childs_logged = testing::eventually([&] {
    logged.clear();
    for (const auto& a : access_lines(nginx->access_log_path())) logged.insert(a.range);
    // std::includes needs both ranges sorted, which the sets guarantee.
    return std::includes(logged.begin(), logged.end(), childs_ranges.begin(), childs_ranges.end());
  });
  ASSERT_TRUE(childs_logged) << "nginx never logged the killed child's " << childs_ranges.size() << " requests";
  const auto before = access_lines(nginx->access_log_path()).size();
  auto got = run(request("crash.bin", kSize, 16));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->value_or(""), openssl_sha256(src));
  EXPECT_TRUE(same_bytes(src, dest));
  std::set<std::string> expected;
  for (const auto& p : left->parts) {
    if (p.done >= p.end - p.start) continue;
    // The resume is expected to fetch the last 8 MiB before the recorded progress again. A part
    // starting at 64 MiB with 20 MiB done is asked for from 76 MiB, "bytes=79691776-134217727";
    // one with 5 MiB done is asked for from its start.
    const std::uint64_t kept = p.done > 8 * kNginxMiB ? p.done - 8 * kNginxMiB : 0;
    expected.insert(nginx_range(p.start + kept, p.end - 1));
  }
  std::set<std::string> asked;
  for (const auto& a : requests_since(before)) asked.insert(a.range);
  EXPECT_EQ(asked, expected);
}

}  // namespace
}  // namespace tlvn::transfer
