// Ranged parallel downloads against aria2c from the same nginx-light on
// 127.0.0.1, files and downloads in /dev/shm: random files of 512 MiB and
// 1 GiB at eight and sixteen connections (aria2c -xN -sN -k64M). Each row is
// the time to a verified file: ours returns the digest its hasher computed
// while the parts arrived; aria2c's file is then hashed by openssl dgst
// -sha256. A worker-to-worker row: 1 GiB from the model-transfer listener's
// peer file route (the serving worker's own code, in this process) with a
// grant, ours at sixteen connections against aria2c -x8 and -x16 with the
// same grant header. Then the file verification (sha256 and git-blob-sha1) on a large
// file with a warm cache beside openssl dgst -sha256 / -sha1.
//
//   chunked_download [hash GiB = 4] [scratch dir = /dev/shm]
// Prints the rows, the worker-to-worker ratio ours / aria2c -x16, the
// throughput of our 16-connection download from the peer file route against
// the same download from nginx-light (above 1: the route is faster) and, last,
// the ratio ours / aria2c (time to a verified file) for 512 MiB at eight
// connections. Needs nginx-light, aria2 and
// openssl (scripts/install-deps). Not a test.
#include "transfer/fetch/chunked_download.hpp"

#include <fmt/core.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/build_info.hpp"
#include "support/bench_support.hpp"
#include "transfer/fetch/planned_fetch.hpp"
#include "transfer/serve/model_transfer_listener.hpp"
#include "transfer_fixture/grant_maker.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace tlvn::staging;
using namespace tlvn::transfer;

constexpr std::uint64_t kBenchMiB = 1024 * 1024;

void write_random(const fs::path& p, std::uint64_t mib, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint64_t> block(kBenchMiB / sizeof(std::uint64_t));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  for (std::uint64_t i = 0; i < mib; ++i) {
    for (auto& w : block) w = rng();
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(kBenchMiB));
  }
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string openssl_digest(const char* algorithm, const fs::path& file) {
  return tlvn::bench::run(fmt::format("openssl dgst -{} -r '{}'", algorithm, file.string()))
      .substr(0, algorithm[3] == '2' ? 64 : 40);
}

struct Row {
  double ours = 0;
  double aria = 0;
};

double ours_once(const std::string& url, const fs::path& dest, std::uint64_t size, std::uint64_t limit,
                 const std::string& expected, const std::optional<std::string>& authorization = std::nullopt) {
  fs::remove(dest);
  DownloadRequest r;
  r.authorization = authorization;
  r.client = *PeerHttpClient::create();
  r.url = url;
  r.destination = dest;
  r.size = size;
  r.connections = std::make_shared<ConnectionLimit>(limit);
  asio::io_context io;
  const auto start = Clock::now();
  auto done = asio::co_spawn(io, download_ranged_parts(r), asio::use_future);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : threads) t.join();
  auto got = done.get();
  std::string digest = got && *got ? **got : std::string();
  if (got && !*got) digest = openssl_digest("sha256", dest);  // no digest: the caller hashes
  const double took = seconds_since(start);
  if (!got || digest != expected) {
    fmt::print(stderr, "our download failed: {}\n", got ? "digest differs" : got.error().display());
    std::exit(1);
  }
  return took;
}

double aria_once(const std::string& url, const fs::path& dir, std::uint64_t limit, const std::string& expected,
                 const std::string& header = {}) {
  fs::remove(dir / "aria.bin");
  const auto start = Clock::now();
  (void)tlvn::bench::run(
      fmt::format("aria2c -q -x{0} -s{0} -k64M --file-allocation=none --allow-overwrite=true "
                  "--auto-file-renaming=false {3} -d '{1}' -o aria.bin '{2}'",
                  limit, dir.string(), url, header.empty() ? std::string() : "'--header=" + header + "'"));
  const std::string digest = openssl_digest("sha256", dir / "aria.bin");
  const double took = seconds_since(start);
  if (digest != expected) {
    fmt::print(stderr, "aria2c's file differs\n");
    std::exit(1);
  }
  fs::remove(dir / "aria.bin");
  return took;
}

constexpr const char* kPeerToken = "bench-model-transfer-token";
constexpr const char* kPeerRevision = "0123456789abcdef0123456789abcdef01234567";

struct PeerRow {
  double ours = 0;    // seconds, our download from the peer file route
  double aria16 = 0;  // seconds, aria2c -x16 from the same route
};

// The serving worker's peer file route on its own loop threads, over a hub in
// `work` holding one random 1 GiB file; the row's three timings are printed
// and returned.
PeerRow worker_to_worker_row(const fs::path& work) {
  const fs::path repo = work / "peer" / "cache" / "hub" / "models--bench--model";
  const fs::path identity = work / "peer" / "identity";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kPeerRevision);
  fs::create_directories(repo / "refs");
  fs::create_directories(identity);
  write_random(repo / "blobs" / "big", 1024, 7);
  fs::create_symlink("../../blobs/big", repo / "snapshots" / kPeerRevision / "big.bin");
  tlvn::bench::write_file(repo / "refs" / "main", kPeerRevision);
  tlvn::bench::write_bench_identity(identity);
  tlvn::bench::write_file(identity / "key.pem", "unused");
  tlvn::bench::write_file(identity / "cert.pem", "unused");
  tlvn::bench::write_file(identity / "ca.pem", "unused");
  tlvn::bench::write_file(identity / "model_transfer_token", kPeerToken);
  tlvn::bench::write_file(
      work / "peer" / "manifest.json",
      fmt::format(
          R"({{"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],"peerServe":{{"enabled":true}}}})",
          (work / "peer" / "cache").string()));
  const std::uint16_t port = tlvn::bench::free_port();
  ::setenv("TLVN_IDENTITY_DIR", identity.c_str(), 1);
  ::setenv("TLVN_MODEL_TRANSFER_PORT", std::to_string(port).c_str(), 1);
  ::setenv("TLVN_MANIFEST_PATH", (work / "peer" / "manifest.json").c_str(), 1);
  // Lives until the process ends: the listener's tasks end with it.
  static asio::io_context serving;
  asio::co_spawn(serving, tlvn::transfer::run_model_transfer_listener(), asio::detached);
  for (int i = 0; i < 4; ++i) std::thread([] { serving.run(); }).detach();
  for (int i = 0; i < 500; ++i) {
    const auto probe = tlvn::bench::run(fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/__tlvn_model_transfer_probe__", port));
    if (probe == "204") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string grant = tlvn::testing::make_grant(
      tlvn::testing::grant_payload(
          {.source_node_id = "bench", .hf_repo = "bench/model", .revision = std::string(kPeerRevision)}),
      kPeerToken);
  const std::string url = fmt::format("http://127.0.0.1:{}/files/models/models--bench--model/big.bin", port);
  const std::string expected = openssl_digest("sha256", repo / "blobs" / "big");
  double ours = 1e9;
  double aria8 = 1e9;
  double aria16 = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, ours_once(url, work / "out" / "peer.bin", 1024 * kBenchMiB, 16, expected, "Bearer " + grant));
    aria8 = std::min(aria8, aria_once(url, work / "out", 8, expected, "Authorization: Bearer " + grant));
    aria16 = std::min(aria16, aria_once(url, work / "out", 16, expected, "Authorization: Bearer " + grant));
  }
  fs::remove(work / "out" / "peer.bin");
  fs::remove_all(work / "peer");
  fmt::print(
      " 1024 MiB, worker to worker, 16 connections: ours {:6.3f} s {:7.1f} MiB/s   aria2c -x8 {:6.3f} s {:7.1f} MiB/s"
      "   aria2c -x16 {:6.3f} s {:7.1f} MiB/s   ours/aria2c -x16 {:.3f}\n",
      ours, 1024 / ours, aria8, 1024 / aria8, aria16, 1024 / aria16, ours / aria16);
  return PeerRow{ours, aria16};
}

}  // namespace

int main(int argc, char** argv) {
  (void)tlvn::build_info();  // hashed on the main thread first
  const std::uint64_t hash_gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4;
  const fs::path scratch = argc > 2 ? fs::path(argv[2]) : fs::path("/dev/shm");
  const fs::path work = scratch / fmt::format("tlvn-chunked-bench-{}", ::getpid());
  fs::create_directories(work / "served");
  fs::create_directories(work / "out");
  const std::uint16_t port = tlvn::bench::free_port();
  std::optional<tlvn::bench::Nginx> nginx;
  nginx.emplace(work / "nginx",
                fmt::format("server {{ listen 127.0.0.1:{}; root {}; }}", port, (work / "served").string()));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  double ratio = 0;
  double nginx_1g16 = 0;  // seconds, our download of 1 GiB at 16 connections from nginx-light
  for (const std::uint64_t mib : {512u, 1024u}) {
    const std::string name = fmt::format("r{}.bin", mib);
    write_random(work / "served" / name, mib, mib);
    const std::string expected = openssl_digest("sha256", work / "served" / name);
    const std::string url = fmt::format("http://127.0.0.1:{}/{}", port, name);
    for (const std::uint64_t limit : {8u, 16u}) {
      Row best{1e9, 1e9};
      for (int round = 0; round < 3; ++round) {
        best.ours = std::min(best.ours, ours_once(url, work / "out" / name, mib * kBenchMiB, limit, expected));
        best.aria = std::min(best.aria, aria_once(url, work / "out", limit, expected));
      }
      fs::remove(work / "out" / name);
      // Alone in its operation a download takes all the parts it wants or goes as one stream.
      const std::uint32_t wanted = plan_part_count(mib * kBenchMiB, limit);
      const std::uint32_t parts = wanted <= limit ? wanted : 1;
      fmt::print(
          "{:5} MiB, {:2} connections ({:>10}): ours {:6.3f} s {:7.1f} MiB/s   aria2c {:6.3f} s {:7.1f} MiB/s   "
          "ours/aria2c {:.3f}\n",
          mib, limit, parts > 1 ? fmt::format("{} parts", parts) : std::string("one stream"), best.ours,
          double(mib) / best.ours, best.aria, double(mib) / best.aria, best.ours / best.aria);
      if (mib == 512 && limit == 8) ratio = best.ours / best.aria;
      if (mib == 1024 && limit == 16) nginx_1g16 = best.ours;
    }
    fs::remove(work / "served" / name);
  }
  nginx.reset();
  const PeerRow peer = worker_to_worker_row(work);

  if (hash_gib > 0) {
    const fs::path big = work / "hash.bin";
    write_random(big, hash_gib * 1024, 99);
    const std::uint64_t size = hash_gib * 1024 * kBenchMiB;
    const std::string expected_sha = openssl_digest("sha256", big);
    for (const bool git : {false, true}) {
      const char* algorithm = git ? "sha1" : "sha256";
      auto start = Clock::now();
      (void)openssl_digest(algorithm, big);
      const double theirs = seconds_since(start);
      std::string expected = expected_sha;
      if (git) {
        // A git blob's id is the SHA-1 of "blob <size>\0" and the bytes:
        // streamed through openssl, as `git hash-object` reads a file this
        // large far more slowly (minutes for 4 GiB, which timed the whole
        // benchmark out).
        expected = tlvn::bench::run(fmt::format("{{ printf 'blob {}\\000'; cat '{}'; }} | openssl dgst -sha1 -r", size,
                                                big.string()))
                       .substr(0, 40);
      }
      start = Clock::now();
      auto ok =
          hash_peer_file(big, git ? ModelFileIntegrity::Algorithm::GitBlobSha1 : ModelFileIntegrity::Algorithm::Sha256,
                         expected, size, std::nullopt, "hash.bin", nullptr);
      const double ours = seconds_since(start);
      if (!ok) {
        fmt::print(stderr, "hash_peer_file failed: {}\n", ok.error().display());
        return 1;
      }
      fmt::print(
          "{} GiB {:13}: ours {:6.3f} s {:7.1f} MiB/s   openssl dgst -{:6} {:6.3f} s {:7.1f} MiB/s   ours/openssl "
          "{:.3f}\n",
          hash_gib, git ? "git-blob-sha1" : "sha256", ours, double(size / kBenchMiB) / ours, algorithm, theirs,
          double(size / kBenchMiB) / theirs, ours / theirs);
    }
  }
  fs::remove_all(work);
  fmt::print("ours/aria2c -x16 worker to worker, 1 GiB at 16 connections: {:.3f}\n", peer.ours / peer.aria16);
  fmt::print("peer file route/nginx-light throughput ratio, our download of 1 GiB at 16 connections: {:.3f}\n",
             nginx_1g16 / peer.ours);
  fmt::print("ours/aria2c 512 MiB at 8 connections (time to a verified file): {:.3f}\n", ratio);
  std::fflush(stdout);
  std::_Exit(0);  // the serving listener's tasks end with the process
}
