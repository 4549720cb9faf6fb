// Hashing of a raw weights folder against openssl and sha256sum on the same
// files, in one run: one large file, then many 1 MiB files. Page cache warm
// (every file is read once first).
//
//   private_hash [large file MiB = 1024] [files of 1 MiB = 1000]
// Prints the times and MiB/s and, last, the ratio ours / openssl for the
// large file.
#include "import/engine/private_hash.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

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

// `count` files of `mib` MiB each in `dir`, then read once.
void make_folder(const fs::path& dir, std::size_t count, std::size_t mib) {
  fs::create_directories(dir);
  std::string chunk(1 << 20, '\0');
  // The shifted term breaks up a pattern that would otherwise repeat every 256 bytes. At i = 200
  // the product is 26200 (0x6658), the shift gives 1, and the byte kept is 0x59.
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
  for (std::size_t f = 0; f < count; ++f) {
    char name[32];
    std::snprintf(name, sizeof name, "f%06zu.bin", f);
    // Sets files apart by their first byte, which wraps: files 0 and 256 have the same content.
    chunk[0] = static_cast<char>(f);
    // The stream is local to the loop body, so each file is flushed and closed before cat reads
    // the folder.
    std::ofstream out(dir / name, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  // The quotes cover the folder but not the `*`, which the shell has to expand. With a count of 0
  // nothing matches, cat fails and the bench ends here.
  must(tlvn::testing::run_process({"sh", "-c", "cat '" + dir.string() + "'/* >/dev/null"}).exit_code == 0, "warm");
}

double seconds_of(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The progress handle and the operation are set up before the clock starts, so the hashing call
// alone is timed.
double ours(const fs::path& dir) {
  auto activity = tlvn::staging::new_activity_progress_handle(
      "bench", tlvn::link::OutboundSender{}, tlvn::real_clock(), "bench", "model", "tlvn/bench");
  mi::ImportRequest request;
  request.slug = "bench";
  auto operation = mi::new_import_operation(std::move(request));
  return seconds_of([&] {
    auto proof = mi::hash_private_model(dir, *operation, activity);
    // The message is built before must() looks at the result, so error() may be read only when
    // there is no proof.
    must(proof.has_value(), proof ? "" : "hash: " + proof.error().display());
  });
}

// Unlike ours(), this time includes starting the shell and the tool.
double peer(const std::string& command) {
  return seconds_of([&] { must(tlvn::testing::run_process({"sh", "-c", command}).exit_code == 0, command); });
}

void report(const char* what, std::uint64_t mib, double ours_s, double openssl_s, double sha256sum_s) {
  const auto rate = [mib](double s) { return static_cast<double>(mib) / s; };
  std::printf("%-28s ours %7.3f s %7.1f MiB/s   openssl %7.3f s %7.1f MiB/s   sha256sum %7.3f s %7.1f MiB/s\n", what,
              ours_s, rate(ours_s), openssl_s, rate(openssl_s), sha256sum_s, rate(sha256sum_s));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t large_mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const std::size_t small_count = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  tlvn::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());

  make_folder(base / "large", 1, large_mib);
  const std::string large_glob = "'" + (base / "large").string() + "'/*";
  const double ours_large = ours(base / "large");
  const double openssl_large = peer("openssl dgst -sha256 " + large_glob + " >/dev/null");
  const double sha256sum_large = peer("sha256sum " + large_glob + " >/dev/null");
  report("one large file", large_mib, ours_large, openssl_large, sha256sum_large);
  fs::remove_all(base / "large");

  // Each file is 1 MiB, so the file count also serves as the total in MiB that report() divides by
  // the seconds.
  make_folder(base / "small", small_count, 1);
  const std::string small_glob = "'" + (base / "small").string() + "'/*";
  const double ours_small = ours(base / "small");
  const double openssl_small = peer("openssl dgst -sha256 " + small_glob + " >/dev/null");
  const double sha256sum_small = peer("sha256sum " + small_glob + " >/dev/null");
  report("files of 1 MiB", small_count, ours_small, openssl_small, sha256sum_small);

  std::printf("large file %zu MiB, %zu files of 1 MiB\n", large_mib, small_count);
  // This divides seconds, not rates: 0.5 s against 1.0 s prints 0.50, so below 1 ours is faster.
  std::printf("ratio ours/openssl (large file): %.2f\n", ours_large / openssl_large);
  return 0;
}
