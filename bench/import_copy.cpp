// The import's copy engine against cp on the same trees, in one run: copy
// mode for one large file and for many small files, from the temporary
// folder (one filesystem) and from /dev/shm, beside `cp --reflink=never`
// (`cp -r --reflink=never` for the trees); the large file once more with its
// SHA-256 to prove (as a private import copies), beside cp followed by
// `openssl dgst -sha256` of the copy; link mode for many files beside
// `cp -al`. Page cache warm (every tree is read once first).
//
// Each case runs `rounds` times on each side, the side that goes first
// alternating, each run after a sync and with the last run's output removed;
// the best time of each side counts. The first writer after a clean-up meets
// other page-cache and writeback states than the second, and on a machine
// that others share a single run is mostly noise.
//
//   import_copy [large file MiB = 1024] [small files = 2000] [linked files = 10000] [rounds = 3]
// Prints the best times and MiB/s, the ratio of each case and, last, the
// ratio ours / cp for the large file on one filesystem.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/disk_reservation.hpp"
#include "import/engine/copy_import.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace mi = tlvn::import;
using Clock = std::chrono::steady_clock;

void must(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "%s failed\n", what.c_str());
    std::exit(1);
  }
}

// `count` files of `bytes` each below `dir`, as the snapshot files of a plan.
std::vector<mi::SnapshotFile> make_tree(const fs::path& dir, std::size_t count, std::size_t bytes) {
  fs::create_directories(dir);
  std::string chunk(1 << 20, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
  std::vector<mi::SnapshotFile> files;
  for (std::size_t f = 0; f < count; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06zu.bin", f);
    const fs::path path = dir / name;
    {
      std::ofstream out(path, std::ios::binary);
      for (std::size_t left = bytes; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    struct stat st {};
    ::stat(path.c_str(), &st);
    files.push_back({name, path, static_cast<std::uint64_t>(st.st_size), true, mi::FileIdentity{st.st_dev, st.st_ino}});
  }
  (void)tlvn::testing::run_process({"sh", "-c", "cat '" + dir.string() + "'/* >/dev/null"});
  return files;
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double ours(const std::vector<mi::SnapshotFile>& files, const fs::path& staging, mi::ImportMode mode) {
  auto activity = tlvn::staging::new_activity_progress_handle(
      "bench", tlvn::link::OutboundSender{}, tlvn::real_clock(), "bench", "model", "bench/model");
  auto operation = mi::new_import_operation({});
  return seconds_of([&] {
    auto done = mi::run_copy_import(mi::CopyImportTask{files, staging, activity, operation, mode});
    must(done.has_value(), done ? "" : "import copy: " + done.error().display());
  });
}

// One file as the private engine copies it: its planned SHA-256 proved on
// the way.
double ours_with_digest(const mi::SnapshotFile& file, const fs::path& staging, const std::string& sha256) {
  auto activity = tlvn::staging::new_activity_progress_handle(
      "bench", tlvn::link::OutboundSender{}, tlvn::real_clock(), "bench", "model", "bench/model");
  auto operation = mi::new_import_operation({});
  const tlvn::DiskReservationRegistry reservations;
  fs::create_directories(staging);
  auto held = tlvn::util::DirFd::open_trusted(staging);
  must(held.has_value(), "staging folder");
  const mi::CopySource source{
      file.path,
      {static_cast<std::uint64_t>(file.identity.device), static_cast<std::uint64_t>(file.identity.inode),
       file.size_bytes}};
  return seconds_of([&] {
    auto reservation = tlvn::reserve_disk_space(reservations, staging, file.size_bytes);
    must(reservation.has_value(), "disk reservation");
    auto done = mi::copy_file_with_progress(source, *held, file.relative_path, file.size_bytes, *operation,
                                            activity, "bench", file.size_bytes, *reservation, sha256);
    must(done.has_value(), done ? "" : "import copy with digest: " + done.error().display());
  });
}

double peer(const std::vector<std::string>& argv) {
  return seconds_of([&] { must(tlvn::testing::run_process(argv).exit_code == 0, argv[0] + " " + argv[1]); });
}

// Best of `rounds` for each side, alternating which side goes first. Each
// run starts after a sync (nothing left to write back from before) and is
// followed by its `clean`.
std::pair<double, double> best_of(int rounds, const std::function<double()>& ours_run,
                                  const std::function<double()>& peer_run, const std::function<void()>& clean) {
  double best_ours = 1e300;
  double best_peer = 1e300;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool ours_now = (side == 0) == (r % 2 == 0);
      ::sync();
      const double t = ours_now ? ours_run() : peer_run();
      clean();
      (ours_now ? best_ours : best_peer) = std::min(ours_now ? best_ours : best_peer, t);
    }
  }
  return {best_ours, best_peer};
}

void report(const char* what, double ours_s, double cp_s, const char* peer_name, std::uint64_t bytes) {
  const double mib = static_cast<double>(bytes) / (1 << 20);
  std::printf("%-44s ours %8.3f s %8.1f MiB/s   %-22s %8.3f s %8.1f MiB/s\n", what, ours_s, mib / ours_s, peer_name,
              cp_s, mib / cp_s);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t small_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 2000;
  const std::size_t link_count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 10000;
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 3;
  constexpr std::size_t kSmallBytes = 16 << 10;

  tlvn::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  char shm_template[] = "/dev/shm/tlvn-import-copy-XXXXXX";
  const fs::path shm = ::mkdtemp(shm_template);
  const auto clean = [&](const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
  };

  double large_ratio = 0;
  std::vector<std::pair<std::string, double>> ratios;
  for (const auto& [where, root] : {std::pair{"one filesystem", base}, std::pair{"from /dev/shm", shm}}) {
    const auto large = make_tree(root / "large", 1, large_mib << 20);
    const auto [ours_large, cp_large] = best_of(
        rounds, [&] { return ours(large, base / "staging-large", mi::ImportMode::Copy); },
        [&] { return peer({"cp", "--reflink=never", large[0].path.string(), (base / "cp-large.bin").string()}); },
        [&] {
          clean(base / "staging-large");
          clean(base / "cp-large.bin");
        });
    report((std::string("copy, one large file, ") + where).c_str(), ours_large, cp_large, "cp --reflink=never",
           large_mib << 20);
    if (root == base) large_ratio = ours_large / cp_large;
    ratios.emplace_back(std::string("copy, one large file, ") + where + " / cp", ours_large / cp_large);
    if (root == base) {
      const auto digest = tlvn::util::sha256_file(large[0].path);
      must(digest.has_value(), "sha256 of the large file");
      const std::string sha = tlvn::util::to_hex(std::span<const std::uint8_t>(*digest));
      const std::string copy = (base / "cp-large.bin").string();
      const auto [ours_digest, cp_digest] = best_of(
          rounds, [&] { return ours_with_digest(large[0], base / "staging-digest", sha); },
          [&] {
            return peer({"sh", "-c", "cp --reflink=never '" + large[0].path.string() + "' '" + copy +
                                         "' && openssl dgst -sha256 '" + copy + "' >/dev/null"});
          },
          [&] {
            clean(base / "staging-digest");
            clean(base / "cp-large.bin");
          });
      report("copy with sha256, one large file", ours_digest, cp_digest, "cp + openssl dgst", large_mib << 20);
      ratios.emplace_back("copy with sha256 / (cp + openssl dgst)", ours_digest / cp_digest);
    }
    clean(root / "large");

    const auto small = make_tree(root / "small", small_count, kSmallBytes);
    const auto [ours_small, cp_small] = best_of(
        rounds, [&] { return ours(small, base / "staging-small", mi::ImportMode::Copy); },
        [&] { return peer({"cp", "-r", "--reflink=never", (root / "small").string(), (base / "cp-small").string()}); },
        [&] {
          clean(base / "staging-small");
          clean(base / "cp-small");
        });
    report((std::string("copy, small files, ") + where).c_str(), ours_small, cp_small, "cp -r --reflink=never",
           small_count * kSmallBytes);
    ratios.emplace_back(std::string("copy, small files, ") + where + " / cp -r", ours_small / cp_small);
    clean(root / "small");
  }

  const auto linked = make_tree(base / "linked", link_count, 1024);
  const auto [ours_link, cp_link] = best_of(
      rounds, [&] { return ours(linked, base / "staging-linked", mi::ImportMode::Link); },
      [&] { return peer({"cp", "-al", (base / "linked").string(), (base / "cp-linked").string()}); },
      [&] {
        clean(base / "staging-linked");
        clean(base / "cp-linked");
      });
  report("link, many files, one filesystem", ours_link, cp_link, "cp -al", link_count * 1024);
  ratios.emplace_back("link, many files / cp -al", ours_link / cp_link);

  clean(shm);
  std::printf("large file %zu MiB, %zu small files of %zu KiB, %zu linked files, best of %d rounds\n", large_mib,
              small_count, kSmallBytes >> 10, link_count, rounds);
  for (const auto& [what, ratio] : ratios) std::printf("ratio %s: %.2f\n", what.c_str(), ratio);
  std::printf("ratio ours/cp (large file, one filesystem): %.2f\n", large_ratio);
  return 0;
}
