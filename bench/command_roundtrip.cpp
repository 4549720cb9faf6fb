// Command round trips over loopback TLS, 1 and 256 in flight.
//
// The controller side is the fake controller (TLS 1.3, client certificate
// required) with a load generator on its thread. The worker side is the real
// connection routine with the real module table, in this process, on an
// io_context with a thread per processor as the daemon runs it. The anchor is
// a minimal echo client on the same TLS/WebSocket stack (the node's own socket
// code) that sends every frame back unchanged, on one thread: what the
// transport and the load generator carry at best. The ratios show what
// routing, the thread hops, host status and the reply path cost on top.
//
// Two kinds go to the worker: a kind no module lists (answered "not
// implemented" at once) and cmd:host_status.
//
// Prints replies/s and p50/p99 latency for each side, kind and load, then the
// anchor and the ratios; the last line is the ratio worker/echo of replies per
// second at 256 in flight for cmd:host_status.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log.hpp"
#include "fake_controller/fake_controller.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/session/controller_connection.hpp"
#include "link/session/controller_url.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/spki_pin.hpp"
#include "modules/module_table.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tlvn::testing::FakeController;
using tlvn::testing::FakeControllerOptions;

class NoGpu : public tlvn::gpu::GpuBackend {
 public:
  template <class T>
  static tlvn::gpu::GpuResult<T> none() {
    return std::unexpected("NVML is not loaded");
  }
  std::string name() const override { return "nvidia"; }
  tlvn::gpu::GpuResult<std::uint32_t> device_count() const override { return none<std::uint32_t>(); }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuStats>> stats() const override {
    return none<std::vector<tlvn::gpu::GpuStats>>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuInventoryEntry>> inventory() const override {
    return none<std::vector<tlvn::gpu::GpuInventoryEntry>>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::ThrottleSample>> throttle_samples(
      const std::vector<std::uint32_t>&) const override {
    return none<std::vector<tlvn::gpu::ThrottleSample>>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuHealthSample>> health_samples(
      const std::vector<std::uint32_t>&) const override {
    return none<std::vector<tlvn::gpu::GpuHealthSample>>();
  }
  tlvn::gpu::GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string&) const override {
    return none<std::vector<std::uint32_t>>();
  }
  tlvn::gpu::GpuResult<tlvn::gpu::ThermalSample> thermal_sample(const std::string&) const override {
    return none<tlvn::gpu::ThermalSample>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuDetails>> details() const override {
    return none<std::vector<tlvn::gpu::GpuDetails>>();
  }
  std::optional<tlvn::gpu::BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<tlvn::gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  tlvn::gpu::GpuResult<void> set_persistence_mode(std::uint32_t, bool) override { return none<void>(); }
  tlvn::gpu::GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override { return none<void>(); }
  tlvn::gpu::GpuResult<void> reset_clocks(std::uint32_t) override { return none<void>(); }
  tlvn::gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) override { return none<void>(); }
};

// Issues `total` commands of one kind keeping `window` in flight, from the
// controller's side, and times each from its send to its reply. Runs on the
// controller's thread (start() excepted): it must cost little per frame, or
// the anchor measures the load generator. Ids are "b<index>", found in a
// reply by a scan rather than a JSON parse, so a large reply (host status)
// costs the generator no more than a small one.
class Load {
 public:
  Load(FakeController& controller, std::string kind, std::size_t total, std::size_t window)
      : controller_(controller), kind_(std::move(kind)), total_(total), window_(window), sent_(total) {
    latencies_.reserve(total);
  }

  void start() {
    for (std::size_t i = 0; i < std::min(window_, total_); ++i) send_next();
  }

  // Called for every text the node sends; a command frame carries the id at
  // its top level, a reply inside its payload: both as "requestId":"b<n>".
  void on_text(const std::string& text) {
    static constexpr std::string_view kKey = R"("requestId":"b)";
    const auto at = text.find(kKey);
    if (at == std::string::npos) return;
    std::size_t index = 0;
    const char* first = text.data() + at + kKey.size();
    const auto [end, ec] = std::from_chars(first, text.data() + text.size(), index);
    if (ec != std::errc() || end == text.data() + text.size() || *end != '"') return;
    const auto now = Clock::now();
    bool more = false;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      if (index >= issued_ || sent_[index] == Clock::time_point{}) return;
      latencies_.push_back(std::chrono::duration<double, std::micro>(now - sent_[index]).count());
      sent_[index] = Clock::time_point{};
      more = issued_ < total_;
      done = latencies_.size() == total_;
      if (done) ended_ = now;
    }
    if (done) cv_.notify_all();
    if (more) send_next();
  }

  bool wait(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return latencies_.size() == total_; });
  }

  void report(const char* side) {
    std::lock_guard lock(mu_);
    std::sort(latencies_.begin(), latencies_.end());
    const double seconds = std::chrono::duration<double>(ended_ - started_).count();
    rate_ = static_cast<double>(latencies_.size()) / seconds;
    const auto pct = [&](double p) { return latencies_[static_cast<std::size_t>(p * (latencies_.size() - 1))]; };
    std::printf("%-6s %-20s in-flight=%-4zu replies/s=%8.0f  p50=%8.0f us  p99=%8.0f us\n", side, kind_.c_str(),
                window_, rate_, pct(0.50), pct(0.99));
    std::fflush(stdout);
  }
  [[nodiscard]] double rate() const { return rate_; }

 private:
  void send_next() {
    std::size_t index = 0;
    {
      std::lock_guard lock(mu_);
      if (issued_ == 0) started_ = Clock::now();
      index = issued_++;
      sent_[index] = Clock::now();
    }
    controller_.send_text(R"({"type":")" + kind_ + R"(","requestId":"b)" + std::to_string(index) +
                          R"(","payload":{},"timestamp":0})");
  }

  FakeController& controller_;
  std::string kind_;
  std::size_t total_;
  std::size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> sent_;  // by index; zero once answered
  std::vector<double> latencies_;
  std::size_t issued_ = 0;
  Clock::time_point started_, ended_;
  double rate_ = 0;
};

tlvn::Identity node_identity(const tlvn::testing::TestPki& pki) {
  const auto client = pki.issue_client("bench-node");
  tlvn::Identity id;
  id.meta.worker_id = "bench-worker";
  id.ca_pem = pki.ca_pem();
  id.cert_pem = client.cert_pem;
  id.key_pem = client.key_pem;
  return id;
}

asio::awaitable<void> echo_loop(tlvn::link::ControllerSocket s) {
  for (;;) {
    auto frame = co_await s.read();
    if (frame.kind != tlvn::link::InboundFrame::Kind::Text) co_return;
    auto write = s.write_text(std::move(frame.text), 30s);
    if (co_await std::move(write)) co_return;
  }
}

// The peer: the node's socket code, echoing every text frame back.
asio::awaitable<void> echo_client(std::string url, tlvn::Identity identity) {
  auto endpoint = tlvn::link::parse_controller_url(url);
  auto tls = tlvn::link::build_pinned_tls_client_config(
      *tlvn::link::pem_first_cert_spki_pin(identity.ca_pem),
      tlvn::link::ClientIdentity{tlvn::link::parse_pem_certificates(identity.cert_pem),
                                 *tlvn::link::parse_pem_private_key(identity.key_pem)});
  // Awaitables are named first: g++ 12 destroys class temporaries of a
  // co_await expression twice.
  auto connect = tlvn::link::connect_controller_websocket(url, endpoint->host, endpoint->port, *tls);
  auto socket = co_await std::move(connect);
  if (!socket) co_return;
  auto loop = asio::co_spawn(socket->executor(), echo_loop(*socket), asio::use_awaitable);
  co_await std::move(loop);
}

// Replies per second by command kind and window.
using Rates = std::map<std::pair<std::string, std::size_t>, double>;

// Runs every kind at 1 and at 256 in flight against one controller whose
// peer `connect` attaches to an io_context run by `threads` threads.
template <class Connect>
Rates measure(const char* name, unsigned threads, const std::vector<std::string>& kinds, std::size_t total,
              Connect connect) {
  tlvn::testing::TestPki pki;
  FakeControllerOptions options;
  options.record_data_frames = false;
  FakeController controller(pki, options);
  Load* current = nullptr;
  std::mutex current_mu;
  controller.on_text([&](FakeController&, const std::string& text) {
    std::lock_guard lock(current_mu);
    if (current) current->on_text(text);
  });
  asio::io_context io(static_cast<int>(threads));
  auto guard = asio::make_work_guard(io);
  connect(io, controller.url(), node_identity(pki));
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  // Ready once the peer is connected and, for the worker, registered.
  std::this_thread::sleep_for(300ms);
  while (controller.sessions() == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);

  Rates rates;
  for (const auto& kind : kinds) {
    for (std::size_t window : {std::size_t{1}, std::size_t{256}}) {
      Load load(controller, kind, window == 1 ? total / 4 : total, window);
      {
        std::lock_guard lock(current_mu);
        current = &load;
      }
      load.start();
      if (!load.wait(120s)) {
        std::fprintf(stderr, "%s: replies missing\n", name);
        std::exit(1);
      }
      {
        std::lock_guard lock(current_mu);
        current = nullptr;
      }
      load.report(name);
      rates[{kind, window}] = load.rate();
    }
  }
  controller.send_close(1000);
  guard.reset();
  std::this_thread::sleep_for(200ms);
  io.stop();
  for (auto& t : pool) t.join();
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t total = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  const auto dir = std::filesystem::temp_directory_path() / ("tlvn-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TLVN_IDENTITY_DIR", (dir / "identity").c_str(), 1);
  ::setenv("TLVN_MACHINE_ID_FILE", (dir / "machine-id").c_str(), 1);
  ::setenv("TLVN_RUNTIME_DIR", (dir / "run").c_str(), 1);
  ::setenv("TLVN_MANIFEST_PATH", (dir / "manifest.json").c_str(), 1);
  ::setenv("DOCKER_HOST", ("unix://" + (dir / "no-docker.sock").string()).c_str(), 1);
  ::setenv("TLVN_DATA_GATEWAY", "off", 1);
  tlvn::log::init_logging_with("warn", false);

  // The node runs as the daemon does: one io_context with a thread per
  // processor. The echo peer gets its best set-up, one thread, so that it
  // is the bound of what this transport carries rather than a second copy
  // of the node's thread model.
  const unsigned node_threads = std::max(1u, std::thread::hardware_concurrency());
  // A kind no module lists: answered "not implemented" without blocking work.
  const std::string unrouted = "cmd:bench_unrouted";
  const auto echo =
      measure("echo", 1, {"cmd:host_status"}, total, [](asio::io_context& io, std::string url, tlvn::Identity id) {
        asio::co_spawn(io, echo_client(url, id), asio::detached);
      });
  const auto worker = measure("worker", node_threads, {unrouted, "cmd:host_status"}, total,
                              [](asio::io_context& io, std::string url, tlvn::Identity id) {
                                asio::co_spawn(io,
                                               tlvn::link::run_controller_connection(
                                                   {}, url, id, tlvn::WorkerSettings{}, std::make_shared<NoGpu>(),
                                                   tlvn::modules::module_registry_factory()),
                                               asio::detached);
                              });
  std::filesystem::remove_all(dir);
  const auto echo_rate = [&](std::size_t window) { return echo.at({"cmd:host_status", window}); };
  std::printf("anchor: echo peer, 1 thread, %u processors: %.0f round trips/s at 1 in flight, %.0f at 256\n",
              std::thread::hardware_concurrency(), echo_rate(1), echo_rate(256));
  // Each ratio with the two figures it divides, the anchor's beside the worker's.
  const auto ratio = [&](const std::string& kind, std::size_t window) {
    const double ours = worker.at({kind, window});
    return std::tuple{ours, echo_rate(window), ours / echo_rate(window)};
  };
  for (const auto& kind : {unrouted, std::string("cmd:host_status")}) {
    for (std::size_t window : {std::size_t{1}, std::size_t{256}}) {
      if (kind == "cmd:host_status" && window == 256) continue;  // the last line
      const auto [ours, anchor, r] = ratio(kind, window);
      std::printf("ratio worker/echo %s (replies/s, %zu in flight, %.0f / %.0f): %.3f\n", kind.c_str(), window, ours,
                  anchor, r);
    }
  }
  const auto [ours, anchor, r] = ratio("cmd:host_status", 256);
  std::printf("ratio worker/echo cmd:host_status (replies/s, 256 in flight, %.0f / %.0f): %.3f\n", ours, anchor, r);
  return 0;
}
