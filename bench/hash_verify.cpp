// Weight verification against `openssl dgst -sha256` on the same files, page
// cache warm: one large file, then a manifest of many files. Both sides use
// OpenSSL's EVP SHA-256 (the CPU's SHA extensions), so the ratio shows what
// the verification adds around the digest: its reads, checks and progress.
//
//   hash_verify [large MiB = 1024] [files = 32] [file MiB = 32]
// Prints both times per case and, last, the ratio ours / openssl over all.
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/build_info.hpp"
#include "staging/verification_job.hpp"
#include "support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void write_random(const fs::path& p, std::size_t mib) {
  std::mt19937_64 rng(mib * 7919 + p.filename().string().size());
  std::vector<std::uint64_t> block((1 << 20) / sizeof(std::uint64_t));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::size_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
  }
}

// openssl's digests of the files, in order; its time is the run's wall time.
std::vector<std::string> openssl_digests(const std::vector<fs::path>& files, double& seconds) {
  std::vector<std::string> argv = {"openssl", "dgst", "-sha256", "-r"};
  for (const auto& f : files) argv.push_back(f.string());
  const auto start = Clock::now();
  const auto r = tlvn::testing::run_process(argv, {.timeout = std::chrono::minutes(30)});
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (r.exit_code != 0) {
    std::fprintf(stderr, "openssl failed: %s\n", r.err.c_str());
    std::exit(1);
  }
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < r.out.size()) {
    out.push_back(r.out.substr(at, 64));
    at = r.out.find('\n', at);
    if (at == std::string::npos) break;
    ++at;
  }
  return out;
}

double verify(const fs::path& repo, const fs::path& files_dir, const tlvn::cache::WeightsManifest& manifest) {
  boost::asio::io_context io;
  tlvn::staging::VerificationJob job{repo,         files_dir,           manifest, "bench", std::nullopt,
                                     std::nullopt, manifest.total_size, true};
  const auto start = Clock::now();
  auto done =
      boost::asio::co_spawn(io, tlvn::staging::verify_weights_manifest_task(std::move(job)), boost::asio::use_future);
  io.run();
  const auto result = done.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "verification failed: %s\n", result.error().display().c_str());
    std::exit(1);
  }
  return seconds;
}

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::size_t>> files;  // name, MiB
};

}  // namespace

int main(int argc, char** argv) {
  (void)tlvn::build_info();  // the executable's hash on the main thread first
  const std::size_t large_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const std::size_t count = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 32;
  const std::size_t each_mib = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 32;

  tlvn::testing::TempDir dir;
  std::vector<Case> cases = {{"one large file", {{"large.bin", large_mib}}}, {"multi-file manifest", {}}};
  for (std::size_t i = 0; i < count; ++i) cases[1].files.push_back({"part-" + std::to_string(i) + ".bin", each_mib});

  double ours_total = 0;
  double peer_total = 0;
  for (const auto& c : cases) {
    const auto repo = dir.path() / ("models--bench--" + std::to_string(&c - cases.data()));
    const auto files_dir = repo / "snapshots" / "rev";
    fs::create_directories(files_dir);
    std::vector<fs::path> paths;
    for (const auto& [name, mib] : c.files) {
      paths.push_back(files_dir / name);
      write_random(paths.back(), mib);
    }
    // The files' own writeback is setup, not verification: the marker's
    // fsync must not wait for it.
    ::sync();
    double warm = 0;
    const auto digests = openssl_digests(paths, warm);  // also warms the page cache
    tlvn::cache::WeightsManifest manifest;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const auto size = fs::file_size(paths[i]);
      manifest.files.push_back({c.files[i].first, digests.at(i), size});
      manifest.total_size += size;
    }
    manifest.root_sha256 = tlvn::cache::compute_weights_root_sha256(manifest.files);

    double peer = 0;
    (void)openssl_digests(paths, peer);
    const double ours = verify(repo, files_dir, manifest);
    const double mib = static_cast<double>(manifest.total_size) / (1 << 20);
    std::printf("%s (%zu files, %.0f MiB): ours %.3f s (%.0f MiB/s), openssl %.3f s (%.0f MiB/s)\n", c.name.c_str(),
                paths.size(), mib, ours, mib / ours, peer, mib / peer);
    ours_total += ours;
    peer_total += peer;
    fs::remove_all(repo);
  }
  std::printf("ratio ours/openssl: %.3f\n", ours_total / peer_total);
  return 0;
}
