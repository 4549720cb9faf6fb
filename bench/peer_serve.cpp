// The model-transfer listener's peer file route against nginx-light serving
// the same 2 GiB file over plain HTTP with sendfile. Both serve one hub blob
// from /dev/shm on 127.0.0.1; nginx-light runs with its own config, pid and
// temp paths. Pacing is off for the comparison, then checked at 100 MiB/s.
//
//   curl -o /dev/null               whole file: MiB/s per server
//   aria2c -x8 -s8 -k64M            whole file: MiB/s per server
//   curl, aggregateMiBps 100        512 MiB range: MiB/s against 100
//
// The last line is the aria2c throughput ratio ours / nginx (above 1: ours is
// faster). Needs nginx-light, curl and aria2 (scripts/install-deps).
#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/build_info.hpp"
#include "gateway/serve/model_transfer_listener.hpp"
#include "transfer_fixture/grant_maker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kFileBytes = 2ull << 30;
constexpr std::uint64_t kPacedBytes = 512ull << 20;
constexpr const char* kBenchToken = "bench-model-transfer-token";
constexpr const char* kBenchRevision = "0123456789abcdef0123456789abcdef01234567";

std::uint16_t bench_free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::tcp::v4(), 0});
  return a.local_endpoint().port();
}

void bench_write(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string bench_run(const std::string& cmd) {
  std::string out;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

// MiB/s of one command that moves `bytes`.
double timed_mibps(const std::string& cmd, std::uint64_t bytes) {
  const auto t0 = Clock::now();
  const auto out = bench_run(cmd);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!out.empty()) std::fprintf(stderr, "%s\n%s\n", cmd.c_str(), out.c_str());
  return static_cast<double>(bytes) / (1 << 20) / secs;
}

void write_manifest(const fs::path& work, unsigned mibps) {
  bench_write(work / "manifest.json",
              fmt::format(R"({{"image":"","dataRoot":"/data","cacheDisks":[{{"hostPath":"{}"}}],)"
                          R"("peerServe":{{"enabled":true,"maxSessions":4,"aggregateMiBps":{}}}}})",
                          (work / "cache").string(), mibps));
}

}  // namespace

int main() {
  (void)tlvn::build_info();
  const fs::path work = fs::path("/dev/shm") / fmt::format("tlvn-peer-serve-bench-{}", ::getpid());
  const fs::path repo = work / "cache" / "hub" / "models--bench--model";
  const fs::path identity = work / "identity";
  fs::create_directories(repo / "blobs");
  fs::create_directories(repo / "snapshots" / kBenchRevision);
  fs::create_directories(repo / "refs");
  fs::create_directories(identity);
  fs::create_directories(work / "out");
  for (const char* t : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) fs::create_directories(work / t);
  {
    std::ofstream big(repo / "blobs" / "big", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t i = 0; i < kFileBytes / block.size(); ++i)
      big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  fs::create_symlink("../../blobs/big", repo / "snapshots" / kBenchRevision / "big.bin");
  bench_write(repo / "refs" / "main", kBenchRevision);
  bench_write(
      identity / "identity.json",
      R"({"worker_id":"bench","org_id":"o","role":"worker","not_after":"2030-01-01T00:00:00Z","spki_pin":"p","controller_url":"wss://127.0.0.1:1/ws/worker"})");
  bench_write(identity / "key.pem", "unused");
  bench_write(identity / "cert.pem", "unused");
  bench_write(identity / "ca.pem", "unused");
  bench_write(identity / "model_transfer_token", kBenchToken);
  write_manifest(work, 0);

  const auto nginx_port = bench_free_port();
  const auto ours_port = bench_free_port();
  bench_write(work / "nginx.conf", fmt::format(R"(user root;
worker_processes auto;
pid {0}/nginx.pid;
error_log {0}/error.log;
daemon off;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  client_body_temp_path {0}/body; proxy_temp_path {0}/proxy; fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi; scgi_temp_path {0}/scgi;
  sendfile on; tcp_nopush on; keepalive_requests 1000000;
  server {{ listen 127.0.0.1:{1}; root {2}; }}
}}
)",
                                               work.string(), nginx_port, (repo / "blobs").string()));
  const pid_t nginx = ::fork();
  if (nginx == 0) {
    ::execlp("nginx", "nginx", "-c", (work / "nginx.conf").c_str(), "-p", work.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  ::setenv("TLVN_IDENTITY_DIR", identity.c_str(), 1);
  ::setenv("TLVN_MODEL_TRANSFER_PORT", std::to_string(ours_port).c_str(), 1);
  ::setenv("TLVN_MANIFEST_PATH", (work / "manifest.json").c_str(), 1);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, tlvn::gateway::run_model_transfer_listener(), boost::asio::detached);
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
    const auto a = bench_run(fmt::format(
        "curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/__tlvn_model_transfer_probe__", ours_port));
    const auto b = bench_run(fmt::format("curl -s -o /dev/null -r 0-0 -w '%{{http_code}}' {}", nginx_url));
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
  const double curl_nginx = timed_mibps(curl(nginx_url, false), kFileBytes);
  const double curl_ours = timed_mibps(curl(ours_url, true), kFileBytes);
  const double aria_nginx = timed_mibps(aria(nginx_url, false), kFileBytes);
  const double aria_ours = timed_mibps(aria(ours_url, true), kFileBytes);
  write_manifest(work, 100);
  const double paced = timed_mibps(curl(ours_url, true, fmt::format("-r 0-{}", kPacedBytes - 1)), kPacedBytes);

  fmt::print("2 GiB, curl            nginx-light: {:8.1f} MiB/s   ours: {:8.1f} MiB/s\n", curl_nginx, curl_ours);
  fmt::print("2 GiB, aria2c -x8 -s8  nginx-light: {:8.1f} MiB/s   ours: {:8.1f} MiB/s\n", aria_nginx, aria_ours);
  fmt::print("512 MiB at aggregateMiBps 100: {:6.1f} MiB/s ({:+.1f} % off the rate)\n", paced, (paced / 100 - 1) * 100);
  ::kill(nginx, SIGTERM);
  ::waitpid(nginx, nullptr, 0);
  fs::remove_all(work);
  fmt::print("ours/nginx aria2c throughput ratio: {:.3f}\n", aria_ours / aria_nginx);
  std::fflush(stdout);
  std::_Exit(0);  // the listener's tasks end with the process
}
