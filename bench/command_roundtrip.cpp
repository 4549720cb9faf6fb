// cmd:host_status round trips over loopback TLS, 1 and 256 in flight.
//
// The controller side is the fake controller (TLS, client certificate
// required). The worker side is the real connection routine with the real
// module table, in this process. The peer is a minimal echo client on the same
// TLS/WebSocket stack (the node's own socket code) that sends every frame back
// unchanged, so the ratio shows what routing, host status and the reply path
// cost on top of the transport.
//
// Prints replies/s and p50/p99 latency for each side and load; the last line
// is the ratio worker/echo of replies per second at 256 in flight.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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

class NoGpu : public tlvn::gpu::GpuBackend {
 public:
  template <class T>
  static tlvn::gpu::GpuResult<T> none() {
    return std::unexpected("NVML is not loaded");
  }
  std::string name() const override { return "nvidia"; }
  tlvn::gpu::GpuResult<std::uint32_t> device_count() const override { return none<std::uint32_t>(); }
  std::optional<std::string> driver_version() const override { return std::nullopt; }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuStats>> stats() const override { return none<std::vector<tlvn::gpu::GpuStats>>(); }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuInventoryEntry>> inventory() const override {
    return none<std::vector<tlvn::gpu::GpuInventoryEntry>>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return none<std::vector<tlvn::gpu::ThrottleSample>>();
  }
  tlvn::gpu::GpuResult<std::vector<tlvn::gpu::GpuHealthSample>> health_samples(const std::vector<std::uint32_t>&) const override {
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

// Issues `total` commands keeping `window` in flight, from the controller's
// side, and times each from its send to its reply.
class Load {
 public:
  Load(FakeController& controller, std::size_t total, std::size_t window)
      : controller_(controller), total_(total), window_(window) {}

  void start() {
    for (std::size_t i = 0; i < std::min(window_, total_); ++i) send_next();
  }

  // Called for every text the node sends; replies carry the id in their payload.
  void on_text(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return;
    std::string id;
    if (j.contains("requestId")) id = j["requestId"].get<std::string>();
    else if (j.value("type", "") == "worker:command_response") id = j["payload"].value("requestId", "");
    if (id.empty()) return;
    bool more = false;
    {
      std::lock_guard lock(mu_);
      auto it = sent_.find(id);
      if (it == sent_.end()) return;
      latencies_.push_back(std::chrono::duration<double, std::micro>(Clock::now() - it->second).count());
      sent_.erase(it);
      more = issued_ < total_;
      if (latencies_.size() == total_) ended_ = Clock::now();
    }
    cv_.notify_all();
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
    std::printf("%-6s in-flight=%-4zu replies/s=%10.0f  p50=%8.0f us  p99=%8.0f us\n", side, window_, rate_,
                pct(0.50), pct(0.99));
  }
  [[nodiscard]] double rate() const { return rate_; }

 private:
  void send_next() {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (issued_ == 0) started_ = Clock::now();
      id = "bench-" + std::to_string(issued_++);
      sent_[id] = Clock::now();
    }
    controller_.send_text(R"({"type":"cmd:host_status","requestId":")" + id + R"(","payload":{},"timestamp":0})");
  }

  FakeController& controller_;
  std::size_t total_;
  std::size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> sent_;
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

struct Side {
  double rate_1 = 0;
  double rate_256 = 0;
};

// Runs the two loads against one controller whose peer `connect` attaches.
template <class Connect>
Side measure(const char* name, std::size_t total, Connect connect) {
  tlvn::testing::TestPki pki;
  FakeController controller(pki);
  Load* current = nullptr;
  std::mutex current_mu;
  controller.on_text([&](FakeController&, const std::string& text) {
    std::lock_guard lock(current_mu);
    if (current) current->on_text(text);
  });
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  connect(io, controller.url(), node_identity(pki));
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) threads.emplace_back([&] { io.run(); });
  // Ready once the peer is connected and, for the worker, registered.
  std::this_thread::sleep_for(300ms);
  while (controller.sessions() == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);

  Side side;
  for (std::size_t window : {std::size_t{1}, std::size_t{256}}) {
    Load load(controller, window == 1 ? total / 4 : total, window);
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
    (window == 1 ? side.rate_1 : side.rate_256) = load.rate();
  }
  controller.send_close(1000);
  guard.reset();
  std::this_thread::sleep_for(200ms);
  io.stop();
  for (auto& t : threads) t.join();
  return side;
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

  const auto worker = measure("worker", total, [](asio::io_context& io, std::string url, tlvn::Identity id) {
    asio::co_spawn(io,
                   tlvn::link::run_controller_connection({}, url, id, tlvn::WorkerSettings{}, std::make_shared<NoGpu>(),
                                                         tlvn::modules::module_registry_factory()),
                   asio::detached);
  });
  const auto echo = measure("echo", total, [](asio::io_context& io, std::string url, tlvn::Identity id) {
    asio::co_spawn(io, echo_client(url, id), asio::detached);
  });
  std::filesystem::remove_all(dir);
  std::printf("ratio worker/echo (replies/s, 1 in flight): %.3f\n", worker.rate_1 / echo.rate_1);
  std::printf("ratio worker/echo (replies/s, 256 in flight): %.3f\n", worker.rate_256 / echo.rate_256);
  return 0;
}
