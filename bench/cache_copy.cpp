// Whole-repository copies into a cache against cp on the same trees, in one
// run: the referenced-cache byte copy and the copy between hubs from the
// temporary folder to /dev/shm (another filesystem), each over one large file
// and over many small files, against cp and cp -r; and the hard-link path on
// one filesystem against cp -al. Page cache warm (every tree is read once
// first).
//
//   cache_copy [large file MiB = 256] [small files = 2000] [small file KiB = 16]
// Prints the times and, last, the ratio ours / cp over all of them.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "cache/repo_copy.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves both as the snapshot folder's name and as the content of refs/main, so the ref points at
// the one snapshot each tree holds.
constexpr const char* kRev = "0123456789abcdef0123456789abcdef01234567";

// Drops each event, so progress reporting adds no more than an empty virtual call to the timed
// copy.
struct NullObserver : tlvn::cache::CopyProgressObserver {
  void on_copy_event(std::uint8_t, std::uint64_t) override {}
};

// REPO/{refs/main, snapshots/REV/<files>}
void make_repo(const fs::path& repo, std::size_t count, std::size_t bytes) {
  const fs::path snap = repo / "snapshots" / kRev;
  fs::create_directories(snap);
  fs::create_directories(repo / "refs");
  std::ofstream(repo / "refs/main") << kRev;
  std::string chunk(1 << 20, '\0');
  // Varied bytes rather than zeros. The cast keeps the low byte: i = 1 gives 131, and i = 128
  // gives 16768 ^ 1, stored as 0x81.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
  for (std::size_t f = 0; f < count; ++f) {
    std::ofstream out(snap / ("f" + std::to_string(f) + ".bin"), std::ios::binary);
    // Writes whole chunks and then the remainder: 256 MiB takes 256 writes, 16 KiB a single short
    // one. A size of 0 skips the loop and leaves an empty file.
    for (std::size_t left = bytes; left > 0;) {
      const std::size_t n = std::min(left, chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
  }
}

template <class F>
double seconds_of(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Ends the process on a failed copy, so its time never enters the totals.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what);
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::size_t small_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const std::size_t small_kib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;

  tlvn::testing::TempDir src_dir;
  // mkdtemp replaces the trailing X characters in place, so this has to be a writable array, not a
  // pointer to a literal.
  char shm_template[] = "/dev/shm/tlvn-cache-copy-XXXXXX";
  const fs::path shm = ::mkdtemp(shm_template);
  const fs::path large = src_dir / "large";
  const fs::path small = src_dir / "small";
  make_repo(large, 1, large_mib << 20);
  make_repo(small, small_count, small_kib << 10);
  for (const auto* tree : {&large, &small}) {
    (void)tlvn::testing::run_process({"sh", "-c", "find '" + tree->string() + "' -type f -exec cat {} + >/dev/null"});
  }

  double ours_total = 0;
  double cp_total = 0;
  // Empties the folder but keeps it, because the next copies are written inside it.
  const auto clean = [&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(shm)) fs::remove_all(e.path(), ec);
  };
  // Sums seconds, so the final ratio is weighted by duration and is not a mean of the row ratios:
  // rows of 0.2 / 0.4 and 0.01 / 0.01 give 0.21 / 0.41, about 0.51.
  const auto report = [&](const char* what, double ours, double cp, const char* peer) {
    std::printf("%-40s ours %.4f s  %-6s %.4f s\n", what, ours, peer, cp);
    ours_total += ours;
    cp_total += cp;
  };

  for (const auto& [name, tree] : {std::pair{"one large file", large}, std::pair{"many small files", small}}) {
    clean();
    const double ours_ref =
        seconds_of([&] { must(tlvn::cache::copy_into_cache(tree, shm / "ref", {}).has_value(), "referenced copy"); });
    // The time for cp includes starting its process, which weighs most on short copies.
    const double cp_ref = seconds_of([&] {
      must(tlvn::testing::run_process({"cp", "-r", tree.string(), (shm / "cp-ref").string()}).exit_code == 0, "cp -r");
    });
    report((std::string("referenced byte copy, ") + name).c_str(), ours_ref, cp_ref, "cp -r");

    clean();
    // A new context for each tree: once run() has used up its work, a context stays stopped until
    // restart().
    boost::asio::io_context io;
    const double ours_hub = seconds_of([&] {
      auto done = boost::asio::co_spawn(
          io, tlvn::cache::copy_repo_between_hubs(tree, shm / "hub", std::make_shared<NullObserver>()),
          boost::asio::use_future);
      // The coroutine runs on this thread inside run(). Calling get() first would block forever,
      // as no other thread drives the context.
      io.run();
      must(done.get().has_value(), "copy between hubs");
    });
    const double cp_hub = seconds_of([&] {
      must(tlvn::testing::run_process({"cp", "-r", tree.string(), (shm / "cp-hub").string()}).exit_code == 0, "cp -r");
    });
    report((std::string("copy between hubs, ") + name).c_str(), ours_hub, cp_hub, "cp -r");
  }

  // The hard-link path: one filesystem.
  for (const auto& [name, tree] : {std::pair{"one large file", large}, std::pair{"many small files", small}}) {
    // The same call as the byte copy, but with the destination beside the source tree, where hard
    // links are possible.
    const double ours_link = seconds_of(
        [&] { must(tlvn::cache::copy_into_cache(tree, src_dir / "linked", {}).has_value(), "referenced link copy"); });
    const double cp_link = seconds_of([&] {
      must(tlvn::testing::run_process({"cp", "-al", tree.string(), (src_dir / "cp-linked").string()}).exit_code == 0,
           "cp -al");
    });
    report((std::string("referenced hard links, ") + name).c_str(), ours_link, cp_link, "cp -al");
    std::error_code ec;
    // Both destinations must be gone before the next tree: cp -al into an existing folder would
    // nest the tree inside it. Removing a link leaves the source file's data in place.
    fs::remove_all(src_dir / "linked", ec);
    fs::remove_all(src_dir / "cp-linked", ec);
  }
  clean();
  std::error_code ec;
  fs::remove_all(shm, ec);
  std::printf("large file %zu MiB, %zu small files of %zu KiB\n", large_mib, small_count, small_kib);
  // Below 1 means our copies took less time in total than cp.
  std::printf("ratio ours/cp: %.2f\n", ours_total / cp_total);
  return 0;
}
