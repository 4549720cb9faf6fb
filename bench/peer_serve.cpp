// The model-transfer listener's peer file route against nginx-light serving
// the same 2 GiB file over plain HTTP with sendfile. Both serve one hub blob
// from /dev/shm on 127.0.0.1; nginx-light runs with its own config, pid and
// temp paths. Pacing is off for the comparison, then checked at 100 MiB/s.
//
//   curl -o /dev/null               whole file: MiB/s per server and the
//                                   server's CPU seconds per GiB, best of 3
//   aria2c -x8 -s8 -k64M            whole file: MiB/s per server, best of 3
//   curl, aggregateMiBps 100        512 MiB range: MiB/s (curl's own timing) against 100
//
// The last lines are the curl and aria2c throughput ratios ours / nginx
// (above 1: ours is faster). Needs nginx-light, curl and aria2 (scripts/install-deps).
//
//   --curl-only         only the curl rows (no aria2c, no paced row), so that
//                       a profile of this process holds the one stream alone
//   --rounds N          rounds of the rows taken by turns (3 by default)
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/build_info.hpp"
#include "support/bench_support.hpp"
#include "transfer/serve/model_transfer_listener.hpp"
#include "transfer_fixture/grant_maker.hpp"

namespace {

namespace fs = std::filesystem;
using tlvn::bench::free_port;
using tlvn::bench::keep_faster;
using tlvn::bench::run;
using tlvn::bench::Transfer;
using tlvn::bench::write_file;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kFileBytes = 2ull << 30;
constexpr std::uint64_t kPacedBytes = 512ull << 20;
constexpr const char* kBenchToken = "bench-model-transfer-token";
constexpr const char* kBenchRevision = "0123456789abcdef0123456789abcdef01234567";

// MiB/s of one command that moves `bytes`.
double timed_mibps(const std::string& cmd, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  const auto out = run(cmd);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out.empty()) std::fprintf(stderr, "%s\n%s\n", cmd.c_str(), out.c_str());
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

Transfer timed_transfer(const std::string& cmd, const std::function<double()>& server_cpu) {
  const double cpu0 = server_cpu();
  const double mibps = timed_mibps(cmd, kFileBytes);
  return {mibps, (server_cpu() - cpu0) / (static_cast<double>(kFileBytes) / (1 << 30))};
}

void write_manifest(const fs::path& work, unsigned mibps) {
  write_file(work / "manifest.json",
              fmt::format(R"({{"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                          R"("peerServe":{{"enabled":true,"maxSessions":4,"aggregateMiBps":{}}}}})",
                          (work / "cache").string(), mibps));
}

// The one-stream row: each server's rate and its CPU per GiB (the best
// round's).
void print_curl_row(const Transfer& nginx, const Transfer& ours) {
  fmt::print(
      "2 GiB, curl            nginx-light: {:8.1f} MiB/s {:6.3f} CPU s/GiB   ours: {:8.1f} MiB/s {:6.3f} CPU s/GiB\n",
      nginx.mib_per_s, nginx.cpu_s_per_gib, ours.mib_per_s, ours.cpu_s_per_gib);
}

}  // namespace

int main(int argc, char** argv) {
  (void)tlvn::build_info();
  bool curl_only = false;
  int rounds = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--curl-only") {
      curl_only = true;
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--curl-only] [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const fs::path work = fs::path("/dev/shm") / fmt::format("tlvn-peer-serve-bench-{}", ::getpid());
  const fs::path repo = work / "cache" / "hub" / "models--bench--model";
  const fs::path identity = work / "identity";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kBenchRevision);
  fs::create_directories(repo / "refs");
  fs::create_directories(identity);
  fs::create_directories(work / "out");
  tlvn::bench::write_pattern_file(repo / "blobs" / "big", kFileBytes);
  fs::create_symlink("../../blobs/big", repo / "snapshots" / kBenchRevision / "big.bin");
  write_file(repo / "refs" / "main", kBenchRevision);
  tlvn::bench::write_bench_identity(identity);
  write_file(identity / "key.pem", "unused");
  write_file(identity / "cert.pem", "unused");
  write_file(identity / "ca.pem", "unused");
  write_file(identity / "model_transfer_token", kBenchToken);
  write_manifest(work, 0);

  const auto nginx_port = free_port();
  const auto ours_port = free_port();
  auto nginx = std::make_optional<tlvn::bench::Nginx>(
      work, fmt::format("  server {{ listen 127.0.0.1:{}; root {}; }}", nginx_port, (repo / "blobs").string()));

  ::setenv("TLVN_IDENTITY_DIR", identity.c_str(), 1);
  ::setenv("TLVN_MODEL_TRANSFER_PORT", std::to_string(ours_port).c_str(), 1);
  ::setenv("TLVN_MANIFEST_PATH", (work / "manifest.json").c_str(), 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tlvn::transfer::run_model_transfer_listener(), boost::asio::detached);
  std::vector<std::thread> threads;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });

  const auto grant = tlvn::testing::make_grant(
      tlvn::testing::grant_payload(
          {.source_node_id = "bench", .hf_repo = "bench/model", .revision = std::string(kBenchRevision)}),
      kBenchToken);
  const std::string auth = "Authorization: Bearer " + grant;
  const std::string ours_url = fmt::format("http://127.0.0.1:{}/files/models/models--bench--model/big.bin", ours_port);
  const std::string nginx_url = fmt::format("http://127.0.0.1:{}/big", nginx_port);
  for (int i = 0; i < 500; ++i) {
    const auto a = run(fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/__tlvn_model_transfer_probe__", ours_port));
    const auto b = run(fmt::format("curl -s -o /dev/null -r 0-0 -w '%{{http_code}}' {}", nginx_url));
    if (a == "204" && b == "206") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  const auto curl = [&](const std::string& url, bool with_grant, const std::string& extra = {}) {
    return fmt::format("curl -sS --fail {} {} -o /dev/null {}", with_grant ? "-H '" + auth + "'" : "", extra, url);
  };
  const auto aria = [&](const std::string& url, bool with_grant) {
    return fmt::format(
        "aria2c -q -x8 -s8 -k64M --file-allocation=none --allow-overwrite=true {} -d {} -o copy {} && rm -f {}/copy",
        with_grant ? "'--header=" + auth + "'" : "", (work / "out").string(), url, (work / "out").string());
  };
  // Best of a few rounds, the two servers taking turns: on a busy machine
  // one slow moment would otherwise decide a row.
  const auto nginx_cpu = [&] { return tlvn::bench::process_cpu_seconds(nginx->pid()); };
  Transfer curl_nginx;
  Transfer curl_ours;
  double aria_nginx = 0;
  double aria_ours = 0;
  for (int round = 0; round < rounds; ++round) {
    keep_faster(curl_nginx, timed_transfer(curl(nginx_url, false), nginx_cpu));
    keep_faster(curl_ours, timed_transfer(curl(ours_url, true), tlvn::bench::self_cpu_seconds));
    if (curl_only) continue;
    aria_nginx = std::max(aria_nginx, timed_mibps(aria(nginx_url, false), kFileBytes));
    aria_ours = std::max(aria_ours, timed_mibps(aria(ours_url, true), kFileBytes));
  }
  if (curl_only) {
    print_curl_row(curl_nginx, curl_ours);
    nginx.reset();
    fs::remove_all(work);
    fmt::print("ours/nginx curl throughput ratio: {:.3f}\n", curl_ours.mib_per_s / curl_nginx.mib_per_s);
    std::fflush(stdout);
    std::_Exit(0);
  }
  write_manifest(work, 100);
  // The paced rate as curl measured it from its request to the last byte:
  // the time to start curl (a shell and an exec, up to a tenth of a second
  // on a busy machine) is no part of the server's rate.
  const double paced = [&] {
    const auto out =
        run(curl(ours_url, true, fmt::format("-r 0-{} -w '%{{size_download}} %{{time_total}}'", kPacedBytes - 1)));
    double bytes = 0;
    double secs = 0;
    if (std::sscanf(out.c_str(), "%lf %lf", &bytes, &secs) != 2 || secs <= 0) {
      std::fprintf(stderr, "paced download failed: %s\n", out.c_str());
      return 0.0;
    }
    return bytes / (1 << 20) / secs;
  }();

  print_curl_row(curl_nginx, curl_ours);
  fmt::print("2 GiB, aria2c -x8 -s8  nginx-light: {:8.1f} MiB/s   ours: {:8.1f} MiB/s\n", aria_nginx, aria_ours);
  fmt::print("512 MiB at aggregateMiBps 100: {:6.1f} MiB/s ({:+.1f} % off the rate)\n", paced, (paced / 100 - 1) * 100);
  nginx.reset();
  fs::remove_all(work);
  fmt::print("ours/nginx curl throughput ratio: {:.3f}\n", curl_ours.mib_per_s / curl_nginx.mib_per_s);
  fmt::print("ours/nginx aria2c throughput ratio: {:.3f}\n", aria_ours / aria_nginx);
  std::fflush(stdout);
  std::_Exit(0);  // the listener's tasks end with the process
}
