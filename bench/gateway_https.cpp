// The data gateway's HTTPS relay against nginx-light over HTTPS. One
// nginx-light (own config, pid and temp paths, 127.0.0.1) serves a folder in
// /dev/shm over plain HTTP as the engine the gateway relays from; a second
// one, whose CPU is counted alone, serves the same folder over HTTPS with the
// gateway's certificate and is a TLS reverse proxy (`proxy_pass` to that
// engine, upstream keep-alive). The clients keep to TLS 1.3 with one cipher
// on both sides.
//
//   curl -o /dev/null   1 GiB file: MiB/s and server CPU seconds per GiB
//                       (nginx serving it, nginx as a proxy and the gateway
//                       by turns, best of three each)
//   wrk -c64 -d5s       small file: requests/s, latency p50 and p99 (nginx
//                       serving it, nginx as a proxy and the gateway by
//                       turns, best of three each)
//   LAN registry blob   the same 1 GiB as an image layer in a containerd of
//                       the bench's own, fetched through "/v2/" with a
//                       registry grant and a client certificate (no pacing),
//                       beside the fastest read of that layer through
//                       containerd's content API that the bench makes itself
//                       (`ctr content get`, and an in-process gRPC read taken
//                       by turns with the blob row, best of three each)
//   tls_fetch           the blob and nginx-light serving the same 1 GiB
//                       again, by turns with the rows above, through a
//                       client of bench/support that reads 256 KiB at a time
//                       (curl is the ceiling of both 1 GiB rows here: one
//                       record per read, two socket reads per record)
//
// Prints one line per row and the ratios gateway / nginx serving the file,
// gateway / nginx as a reverse proxy and blob / containerd's content read,
// and as its last line the 1 GiB relay throughput ratio gateway / nginx
// serving the file (above 1: the gateway is faster). Needs nginx-light, curl,
// wrk, containerd and ctr.
//
//   --small-only        only the 4 KiB rows (no 1 GiB file, no containerd)
//   --blob-only         only nginx-light serving the 1 GiB file and the blob
//                       rows (no relay, no 4 KiB rows)
//   --relay-only        only the 1 GiB rows over curl: nginx-light serving
//                       the file, nginx-light as a proxy and the gateway's
//                       relay (no 4 KiB rows, no containerd)
//   --wrk-seconds N     each 4 KiB run's length (5 by default), long enough
//                       to attach perf or strace to this process in a row
#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "containerd/containerd_server.hpp"
#include "containerd/oci_image.hpp"
#include "core/handover_flags.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_controller/test_pki.hpp"
#include "github.com/containerd/containerd/api/services/content/v1/content.grpc.pb.h"
#include "gateway/registry_v2/lan_registry_switch.hpp"
#include "gateway/serve/data_gateway_listener.hpp"
#include "transfer_fixture/grant_maker.hpp"
#include "util/large_blocks.hpp"
#include "util/text.hpp"
#include "support/bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using tlvn::bench::free_port;
using tlvn::bench::keep_faster;
using tlvn::bench::process_cpu_seconds;
using tlvn::bench::run;
using tlvn::bench::self_cpu_seconds;
using tlvn::bench::Transfer;
using tlvn::bench::write_file;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kBigBytes = 1ull << 30;
constexpr const char* kCipher = "TLS_AES_128_GCM_SHA256";
constexpr const char* kToken = "bench-data-token";

Transfer fetch_big(const std::string& url, const fs::path& ca, bool bearer, const std::function<double()>& cpu,
                   const std::string& extra = {}) {
  const std::string cmd = fmt::format(
      "curl -sS --fail --tlsv1.3 --tls13-ciphers {} --cacert {} {} {} -o /dev/null -w '%{{size_download}}' '{}'", kCipher,
      ca.string(), bearer ? fmt::format("-H 'Authorization: Bearer {}'", kToken) : "", extra, url);
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  const auto out = run(cmd);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double used = cpu() - cpu0;
  if (std::strtoull(out.c_str(), nullptr, 10) != kBigBytes) {
    std::fprintf(stderr, "short download from %s: %s\n", url.c_str(), out.c_str());
    return {};  // a failed row shows as 0, never as a figure
  }
  return {static_cast<double>(kBigBytes) / (1 << 20) / secs, used / (static_cast<double>(kBigBytes) / (1 << 30))};
}

// The same fetch through tls_fetch (bench/support): TLS 1.3 with the same
// cipher, reads of 256 KiB with OpenSSL reading ahead, bytes dropped. curl
// reads one record at a time and writes each out, and on this machine it is
// the ceiling of every 1 GiB row whoever serves; this client is not. Also
// yields the client's own CPU seconds per GiB.
struct BlockFetch {
  Transfer server;
  double client_cpu_s_per_gib = 0;
};

BlockFetch fetch_blocks(const std::string& url, const fs::path& ca, const std::function<double()>& cpu,
                        const std::string& extra = {}) {
  const std::string cmd =
      fmt::format("{} '{}' --cipher {} --cacert {} {}", TLVN_TLS_FETCH, url, kCipher, ca.string(), extra);
  const double cpu0 = cpu();
  const auto t0 = Clock::now();
  const auto out = run(cmd);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double used = cpu() - cpu0;
  unsigned long long bytes = 0;
  double client_secs = 0;
  double client_cpu = 0;
  if (std::sscanf(out.c_str(), "%llu %lf %lf", &bytes, &client_secs, &client_cpu) != 3 || bytes != kBigBytes) {
    std::fprintf(stderr, "short download from %s: %s\n", url.c_str(), out.c_str());
    return {};
  }
  constexpr double kGiB = static_cast<double>(kBigBytes) / (1 << 30);
  return {{static_cast<double>(kBigBytes) / (1 << 20) / secs, used / kGiB}, client_cpu / kGiB};
}

struct Load {
  double req_per_s = 0;
  std::string p50;
  std::string p99;
  double cpu_us_per_request = 0;  // the server's, as `cpu` counts it
};

Load wrk_small(const std::string& url, bool bearer, int seconds, const std::function<double()>& cpu) {
  const double cpu0 = cpu();
  const auto out = run(fmt::format("wrk -t4 -c64 -d{}s --latency {} {} 2>&1", seconds,
                                   bearer ? fmt::format("-H 'Authorization: Bearer {}'", kToken) : "", url));
  const double used = cpu() - cpu0;
  Load l;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) l.req_per_s = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(([0-9]+) requests in)")) && std::stod(m[1]) > 0)
    l.cpu_us_per_request = used * 1e6 / std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(\n\s+50%\s+(\S+))"))) l.p50 = m[1];
  if (std::regex_search(out, m, std::regex(R"(\n\s+99%\s+(\S+))"))) l.p99 = m[1];
  if (l.req_per_s == 0) std::fprintf(stderr, "wrk against %s:\n%s\n", url.c_str(), out.c_str());
  return l;
}

// "1.23ms", "850.00us", "2.01s" as wrk prints them, in milliseconds.
double latency_ms(const std::string& text) {
  double value = std::strtod(text.c_str(), nullptr);
  if (text.ends_with("us")) return value / 1000;
  if (text.ends_with("ms")) return value;
  if (text.ends_with("s")) return value * 1000;
  return value;
}

// MiB/s of one whole Content/Read of `digest` on one gRPC channel of its
// own, in this thread with gRPC's synchronous reader, each message dropped.
double grpc_content_read(const fs::path& socket, const std::string& digest) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "[::]");
  // containerd's messages are up to 1 MiB; gRPC's default receive cap is 4 MiB.
  auto channel = grpc::CreateCustomChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials(), args);
  auto stub = containerd::services::content::v1::Content::NewStub(channel);
  grpc::ClientContext context;
  context.AddMetadata("containerd-namespace", "moby");
  containerd::services::content::v1::ReadContentRequest request;
  request.set_digest(digest);
  const auto t0 = Clock::now();
  auto reader = stub->Read(&context, request);
  containerd::services::content::v1::ReadContentResponse message;
  std::uint64_t total = 0;
  while (reader->Read(&message)) total += message.data().size();
  const auto status = reader->Finish();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!status.ok() || total != kBigBytes)
    std::fprintf(stderr, "gRPC content read: %s, %llu bytes\n", status.error_message().c_str(),
                 static_cast<unsigned long long>(total));
  return static_cast<double>(total) / (1 << 20) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  bool small_only = false;
  bool blob_only = false;
  bool relay_only = false;
  int wrk_seconds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--small-only") {
      small_only = true;
    } else if (arg == "--blob-only") {
      blob_only = true;
    } else if (arg == "--relay-only") {
      relay_only = true;
    } else if (arg == "--wrk-seconds" && i + 1 < argc) {
      wrk_seconds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--small-only | --blob-only | --relay-only] [--wrk-seconds N]\n", argv[0]);
      return 2;
    }
  }
  if (int{small_only} + int{blob_only} + int{relay_only} > 1) {
    std::fprintf(stderr, "--small-only, --blob-only and --relay-only exclude each other\n");
    return 2;
  }
  // The gateway runs in this process and tunes the allocator for large blocks
  // at its first content read; tuned from the start, the in-process gRPC read
  // it is measured against gets the same handling from its first turn on.
  tlvn::util::keep_large_blocks_mapped();
  const fs::path work = fs::path("/dev/shm") / fmt::format("tlvn-gateway-bench-{}", ::getpid());
  const fs::path www = work / "www";
  const fs::path identity = work / "identity";
  fs::create_directories(www);
  fs::create_directories(identity);
  if (!small_only) tlvn::bench::write_pattern_file(www / "big", kBigBytes);
  write_file(www / "small", std::string(4096, 's'));

  tlvn::testing::TestPki pki;
  const auto leaf = pki.issue_server("data-gateway");
  const auto client = pki.issue_client("bench");
  tlvn::bench::write_bench_identity(identity);
  write_file(identity / "key.pem", client.key_pem);
  write_file(identity / "cert.pem", client.cert_pem);
  write_file(identity / "ca.pem", pki.ca_pem());
  write_file(identity / "data_gateway_key.pem", leaf.key_pem);
  write_file(identity / "data_gateway_cert.pem", leaf.cert_pem);
  write_file(identity / "data_token", kToken);
  write_file(work / "ca.pem", pki.ca_pem());

  const auto https_port = free_port();
  const auto proxy_port = free_port();
  const auto engine_port = free_port();
  const auto gateway_port = free_port();
  fs::create_directories(work / "engine-nginx");
  fs::create_directories(work / "front-nginx");
  // The engine runs apart from the front so that the front's CPU counts only
  // what a TLS server or reverse proxy spends.
  auto engine_nginx = std::make_optional<tlvn::bench::Nginx>(
      work / "engine-nginx", fmt::format("  server {{ listen 127.0.0.1:{1}; root {0}/www; }}", work.string(), engine_port));
  auto nginx = std::make_optional<tlvn::bench::Nginx>(work / "front-nginx", fmt::format(R"(  upstream bench_engine {{
    server 127.0.0.1:{2};
    keepalive 64;
  }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_certificate {0}/identity/data_gateway_cert.pem;
    ssl_certificate_key {0}/identity/data_gateway_key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites {3};
    root {0}/www;
  }}
  server {{
    listen 127.0.0.1:{4} ssl;
    ssl_certificate {0}/identity/data_gateway_cert.pem;
    ssl_certificate_key {0}/identity/data_gateway_key.pem;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites {3};
    location / {{
      proxy_pass http://bench_engine;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffers 8 64k;
      proxy_buffer_size 64k;
      proxy_max_temp_file_size 0;
    }}
  }})",
                                                                                        work.string(), https_port,
                                                                                        engine_port, kCipher,
                                                                                        proxy_port));

  ::setenv("TLVN_IDENTITY_DIR", identity.c_str(), 1);
  ::setenv("TLVN_DATA_PORT", std::to_string(gateway_port).c_str(), 1);
  boost::asio::io_context io;
  auto gate = std::make_shared<tlvn::engine::InferenceTrafficGate>();
  tlvn::gateway::DataGatewayOptions gateway_options;
  gateway_options.traffic_gate = gate;
  auto gateway_task = tlvn::gateway::start_data_gateway(gateway_options);
  boost::asio::co_spawn(io, std::move(gateway_task), boost::asio::detached);
  std::vector<std::thread> threads;
  const unsigned n = std::max(2u, std::thread::hardware_concurrency() / 2);
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  gate->register_engine_endpoint(engine_port, "bench-engine", "127.0.0.1");
  for (int i = 0;
       i < 500 &&
       (tlvn::gateway_bound_port() == 0 ||
        run(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/small", engine_port)) != "200" ||
        run(fmt::format("curl -sk -o /dev/null -w '%{{http_code}}' https://127.0.0.1:{}/small", proxy_port)) != "200");
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto nginx_url = [&](const char* f) { return fmt::format("https://127.0.0.1:{}/{}", https_port, f); };
  const auto proxy_url = [&](const char* f) { return fmt::format("https://127.0.0.1:{}/{}", proxy_port, f); };
  const auto gateway_url = [&](const char* f) {
    return fmt::format("https://127.0.0.1:{}/engine/{}/{}", gateway_port, engine_port, f);
  };
  const auto nginx_cpu = [&] { return process_cpu_seconds(nginx->pid()); };
  // The 1 GiB rows are taken by turns, best of kBigRounds each, as the blob
  // rows below are: a load that comes and goes on a shared machine would
  // otherwise move their ratios more than any change measured.
  constexpr int kBigRounds = 3;
  Transfer nginx_big;
  Transfer proxy_big;
  Transfer gateway_big;
  for (int round = 0; !small_only && round < kBigRounds; ++round) {
    keep_faster(nginx_big, fetch_big(nginx_url("big"), work / "ca.pem", false, nginx_cpu));
    if (blob_only) continue;
    keep_faster(proxy_big, fetch_big(proxy_url("big"), work / "ca.pem", false, nginx_cpu));
    keep_faster(gateway_big, fetch_big(gateway_url("big"), work / "ca.pem", true, self_cpu_seconds));
  }
  if (!small_only) {
    fmt::print("1 GiB over curl   nginx-light: {:8.1f} MiB/s  {:6.3f} CPU s/GiB (serving the file)\n",
               nginx_big.mib_per_s, nginx_big.cpu_s_per_gib);
  }
  if (!small_only && !blob_only) {
    fmt::print(
        "1 GiB over curl   nginx-light: {:8.1f} MiB/s  {:6.3f} CPU s/GiB (reverse proxy; engine side not counted)\n",
        proxy_big.mib_per_s, proxy_big.cpu_s_per_gib);
    fmt::print("1 GiB over curl   gateway:     {:8.1f} MiB/s  {:6.3f} CPU s/GiB (relay; engine side not counted)\n",
               gateway_big.mib_per_s, gateway_big.cpu_s_per_gib);
  }
  Load nginx_small;
  Load proxy_small;
  Load gateway_small;
  const bool small_rows = !blob_only && !relay_only;
  if (small_rows) {
    // By turns, best of kSmallRounds each, as the 1 GiB rows are: the three
    // servers share the machine with wrk and the engine, and a load that
    // comes and goes between rows run once would move their ratios more than
    // any change measured.
    constexpr int kSmallRounds = 3;
    const auto keep_busier = [](Load& best, Load one) {
      if (one.req_per_s > best.req_per_s) best = std::move(one);
    };
    for (int round = 0; round < kSmallRounds; ++round) {
      keep_busier(nginx_small, wrk_small(nginx_url("small"), false, wrk_seconds, nginx_cpu));
      keep_busier(proxy_small, wrk_small(proxy_url("small"), false, wrk_seconds, nginx_cpu));
      keep_busier(gateway_small, wrk_small(gateway_url("small"), true, wrk_seconds, self_cpu_seconds));
    }
    fmt::print("4 KiB, wrk -c64   nginx-light: {:10.0f} req/s  p50 {}  p99 {}  {:5.1f} CPU us/req (serving the file)\n",
               nginx_small.req_per_s, nginx_small.p50, nginx_small.p99, nginx_small.cpu_us_per_request);
    fmt::print("4 KiB, wrk -c64   nginx-light: {:10.0f} req/s  p50 {}  p99 {}  {:5.1f} CPU us/req (reverse proxy)\n",
               proxy_small.req_per_s, proxy_small.p50, proxy_small.p99, proxy_small.cpu_us_per_request);
    fmt::print("4 KiB, wrk -c64   gateway:     {:10.0f} req/s  p50 {}  p99 {}  {:5.1f} CPU us/req\n",
               gateway_small.req_per_s, gateway_small.p50, gateway_small.p99, gateway_small.cpu_us_per_request);
  }
  if (!small_only && !blob_only) {
    fmt::print("gateway/nginx reverse proxy 1 GiB relay: throughput {:.3f}, CPU s/GiB {:.3f}\n",
               gateway_big.mib_per_s / proxy_big.mib_per_s, gateway_big.cpu_s_per_gib / proxy_big.cpu_s_per_gib);
    fmt::print("gateway/nginx serving the file 1 GiB relay: throughput {:.3f}, CPU s/GiB {:.3f}\n",
               gateway_big.mib_per_s / nginx_big.mib_per_s, gateway_big.cpu_s_per_gib / nginx_big.cpu_s_per_gib);
  }
  if (small_rows) {
    fmt::print("gateway/nginx reverse proxy 4 KiB: req/s {:.3f}, p99 {:.3f}\n",
               gateway_small.req_per_s / proxy_small.req_per_s,
               latency_ms(gateway_small.p99) / latency_ms(proxy_small.p99));
    fmt::print("gateway/nginx serving the file 4 KiB: req/s {:.3f}, p99 {:.3f}\n",
               gateway_small.req_per_s / nginx_small.req_per_s,
               latency_ms(gateway_small.p99) / latency_ms(nginx_small.p99));
  }
  if (small_only || relay_only) {
    nginx.reset();
    engine_nginx.reset();
    fs::remove_all(work);
    if (small_only) {
      fmt::print("gateway/nginx reverse proxy 4 KiB req/s ratio: {:.3f}\n",
                 gateway_small.req_per_s / proxy_small.req_per_s);
    }
    std::fflush(stdout);
    std::_Exit(0);
  }

  // The LAN registry's blob row: the same bytes as a layer in containerd.
  // A registered engine means local inference may be running, and without a
  // pressure setting from a controller the traffic gate holds every peer
  // transfer back: the blob row runs with the engine forgotten.
  gate->forget_workload("bench-engine");
  auto containerd = std::make_unique<tlvn::testing::ContainerdServer>();
  if (!containerd->running()) std::fprintf(stderr, "containerd did not start:\n%s\n", containerd->log().c_str());
  tlvn::testing::OciImageOptions layer;
  layer.name = "docker.io/bench/blob:1";
  layer.raw_layer = www / "big";
  fs::create_directories(work / "image");
  const auto image = tlvn::testing::build_oci_image(work / "image", layer);
  if (!containerd->import_image(image.tarball)) std::fprintf(stderr, "import into containerd failed\n");
  fs::remove(image.tarball);
  ::setenv("TLVN_CONTAINERD_SOCKET", containerd->socket().c_str(), 1);
  tlvn::gateway::set_lan_registry_enabled(true);
  const auto puller = pki.issue_client_with_uris("bench-puller", {"tlvn://worker/bench-puller?org=o"});
  write_file(work / "puller.crt", puller.cert_pem);
  write_file(work / "puller.key", puller.key_pem);
  tlvn::testing::GrantFields grant;
  grant.source_node_id = "bench";
  grant.dest_node_id = "bench-puller";
  grant.kind = "registry";
  const auto token = tlvn::testing::make_grant(tlvn::testing::grant_payload(grant), kToken);
  const auto blob_url = fmt::format("https://127.0.0.1:{}/v2/tlvn/{}/blobs/{}", gateway_port,
                                    tlvn::util::to_hex(std::string_view("docker.io/bench/blob")), image.layer_digest);
  // The blob row and its in-process gRPC ceiling are taken by turns, best of
  // kBlobRounds each: on a shared machine a load that comes and goes between
  // two rows run once would move their ratio more than any change measured.
  constexpr int kBlobRounds = 3;
  Transfer gateway_blob;
  double grpc_mibps = 0;
  BlockFetch gateway_blob_blocks;
  BlockFetch nginx_big_blocks;
  const auto better = [](BlockFetch& best, const BlockFetch& one) {
    if (one.server.mib_per_s > best.server.mib_per_s) best = one;
  };
  for (int round = 0; round < kBlobRounds; ++round) {
    const auto blob = fetch_big(
        blob_url, work / "ca.pem", false, self_cpu_seconds,
        fmt::format("--cert {0}/puller.crt --key {0}/puller.key -u registry:{1}", work.string(), token));
    keep_faster(gateway_blob, blob);
    grpc_mibps = std::max(grpc_mibps, grpc_content_read(containerd->socket(), image.layer_digest));
    better(gateway_blob_blocks,
           fetch_blocks(blob_url, work / "ca.pem", self_cpu_seconds,
                        fmt::format("--cert {0}/puller.crt --key {0}/puller.key --user registry:{1}", work.string(),
                                    token)));
    better(nginx_big_blocks, fetch_blocks(nginx_url("big"), work / "ca.pem", nginx_cpu));
  }
  // `ctr content get` into /dev/null once: it is far slower than both.
  const auto c0 = Clock::now();
  const auto got = run(fmt::format("ctr -a {} -n moby content get {} > /dev/null && echo ok",
                                   containerd->socket().string(), image.layer_digest));
  const double ctr_mibps = static_cast<double>(kBigBytes) / (1 << 20) /
                           std::chrono::duration<double>(Clock::now() - c0).count();
  if (got.find("ok") == std::string::npos) std::fprintf(stderr, "ctr content get failed\n");
  const double content_mibps = std::max(ctr_mibps, grpc_mibps);
  fmt::print("1 GiB blob        gateway:     {:8.1f} MiB/s  {:6.3f} CPU s/GiB (LAN registry from containerd)\n",
             gateway_blob.mib_per_s, gateway_blob.cpu_s_per_gib);
  fmt::print("1 GiB blob        ctr content get: {:6.1f} MiB/s (into /dev/null)\n", ctr_mibps);
  fmt::print("1 GiB blob        gRPC Content/Read: {:4.1f} MiB/s (in process, each message dropped; best of {} by turns with the gateway's)\n",
             grpc_mibps, kBlobRounds);
  fmt::print("gateway/containerd content read 1 GiB blob throughput ratio: {:.3f}\n", gateway_blob.mib_per_s / content_mibps);
  fmt::print("gateway/nginx 1 GiB blob throughput ratio: {:.3f}\n", gateway_blob.mib_per_s / nginx_big.mib_per_s);
  fmt::print(
      "1 GiB blob        gateway:     {:8.1f} MiB/s  {:6.3f} CPU s/GiB (LAN registry from containerd, fetched with "
      "tls_fetch; client {:.3f} CPU s/GiB)\n",
      gateway_blob_blocks.server.mib_per_s, gateway_blob_blocks.server.cpu_s_per_gib,
      gateway_blob_blocks.client_cpu_s_per_gib);
  fmt::print(
      "1 GiB over tls_fetch nginx-light: {:8.1f} MiB/s  {:6.3f} CPU s/GiB (serving the file; client {:.3f} CPU "
      "s/GiB)\n",
      nginx_big_blocks.server.mib_per_s, nginx_big_blocks.server.cpu_s_per_gib, nginx_big_blocks.client_cpu_s_per_gib);
  fmt::print("gateway/containerd content read 1 GiB blob throughput ratio (tls_fetch): {:.3f}\n",
             gateway_blob_blocks.server.mib_per_s / content_mibps);
  fmt::print("gateway/nginx 1 GiB blob throughput ratio (tls_fetch, both sides): {:.3f}\n",
             gateway_blob_blocks.server.mib_per_s / nginx_big_blocks.server.mib_per_s);
  // Destroyed here, not left to the end: its folder holds the 1 GiB layer
  // and the process ends with _Exit, which runs no destructor.
  containerd.reset();

  nginx.reset();
  engine_nginx.reset();
  fs::remove_all(work);
  fmt::print("gateway/nginx 1 GiB throughput ratio: {:.3f}\n", gateway_big.mib_per_s / nginx_big.mib_per_s);
  std::fflush(stdout);
  std::_Exit(0);  // the gateway's tasks end with the process
}
