/*
 * Supplies what a connection test needs around run_controller_connection: a fixed GPU, a recorder
 * for log lines, environment changes that undo themselves, and a harness that joins one connection
 * to a fake controller. The harness constructor issues a client certificate and points the
 * environment at a temporary directory; start() then spawns the connection on an io_context run by
 * two threads, and wait() collects its outcome from a future. Public members of the harness can be
 * adjusted between construction and start(). Destruction stops the io_context and joins the
 * threads before the members they use go away.
 */
#pragma once
// Shared pieces of the controller-connection tests: a GPU backend stand-in,
// captured log lines, environment overrides, and a harness that runs one
// connection against the fake controller on its own thread.
#include <stdlib.h>

#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/log.hpp"
#include "fake_controller/fake_controller.hpp"
#include "gpu/gpu_backend.hpp"
#include "link/session/controller_connection.hpp"
#include "support/test_support.hpp"

namespace tlvn::link::testkit {

// One GPU, no NVML writes.
class StubGpu : public gpu::GpuBackend {
 public:
  // A test may change both fields, but inventory() does not follow them: with count set to 2 it
  // still lists one GPU.
  std::uint32_t count = 1;
  std::optional<std::string> driver = "550.54.15";

  std::string name() const override { return "nvidia"; }
  gpu::GpuResult<std::uint32_t> device_count() const override { return count; }
  std::optional<std::string> driver_version() const override { return driver; }
  gpu::GpuResult<std::vector<gpu::GpuStats>> stats() const override { return std::vector<gpu::GpuStats>{}; }
  gpu::GpuResult<std::vector<gpu::GpuInventoryEntry>> inventory() const override {
    gpu::GpuInventoryEntry e;
    e.index = 0;
    e.name = "Stub GPU";
    e.gpu_uuid = "GPU-0000";
    e.gpu_uuid_kind = "physical";
    e.vram_gb = 24.0;
    e.vendor = "nvidia";
    return std::vector<gpu::GpuInventoryEntry>{e};
  }
  // Queries that return a GpuResult report missing support as an error, whereas the optional ones
  // below return nullopt.
  gpu::GpuResult<std::vector<gpu::ThrottleSample>> throttle_samples(const std::vector<std::uint32_t>&) const override {
    return std::unexpected("unsupported");
  }
  gpu::GpuResult<std::vector<gpu::GpuHealthSample>> health_samples(const std::vector<std::uint32_t>&) const override {
    return std::unexpected("unsupported");
  }
  gpu::GpuResult<std::vector<std::uint32_t>> compute_pids(const std::string&) const override {
    return std::unexpected("unsupported");
  }
  gpu::GpuResult<gpu::ThermalSample> thermal_sample(const std::string&) const override {
    return std::unexpected("unsupported");
  }
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details() const override { return std::unexpected("unsupported"); }
  std::optional<gpu::BenchGpuTelemetry> bench_telemetry(std::uint32_t) const override { return std::nullopt; }
  std::optional<gpu::PcieLink> pcie_link(std::uint32_t) const override { return std::nullopt; }
  gpu::GpuResult<void> set_persistence_mode(std::uint32_t, bool) override { return std::unexpected("unsupported"); }
  gpu::GpuResult<void> lock_clocks(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return std::unexpected("unsupported");
  }
  gpu::GpuResult<void> reset_clocks(std::uint32_t) override { return std::unexpected("unsupported"); }
  gpu::GpuResult<void> set_power_limit(std::uint32_t, std::uint32_t) override { return std::unexpected("unsupported"); }
};

// Collects log lines for as long as it lives. The callback holds a raw `this`, so the object must
// stay in place; its mutex member already rules out copying and moving.
class LogCapture {
 public:
  LogCapture() {
    log::init_logging_with("info", false);
    log::set_capture([this](std::string_view line) {
      // Lines can arrive on a connection thread while the test thread is reading, so access to
      // lines_ takes the lock.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::set_capture(nullptr); }
  // Counts lines, not occurrences: one line holding the needle twice adds 1.
  [[nodiscard]] std::size_t count(std::string_view needle) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  [[nodiscard]] std::string all() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets variables for the life of the object, restoring the old values after.
class EnvGuard {
 public:
  void set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is saved at the first change only. Setting X from a to b and then to c keeps
    // a, so the destructor brings back a rather than b.
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    // A saved nullopt means the variable did not exist, so it is removed instead of being left
    // behind as an empty string.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runtime, manifest, Docker and host settings of a node under test kept
// inside `dir`; no handover, data gateway or engine runtime.
inline void isolate_node_environment(EnvGuard& env, const std::filesystem::path& dir, const std::string& host) {
  // These calls only name paths under dir and create nothing, so a Docker client finds a socket
  // there only if something is started on it.
  env.set("TLVN_MACHINE_ID_FILE", (dir / "machine-id").string());
  env.set("TLVN_RUNTIME_DIR", (dir / "run").string());
  env.set("TLVN_MANIFEST_PATH", (dir / "manifest.json").string());
  env.set("DOCKER_HOST", "unix://" + (dir / "docker.sock").string());
  env.set("TLVN_DATA_GATEWAY", "off");
  env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
  env.set("HOST_HOSTNAME", host);
  // Removed so that values inherited from the shell running the tests cannot reach the node under
  // test.
  for (const char* name : {"TLVN_HANDOVER_GENERATION", "TLVN_HANDOVER_TOKEN", "TLVN_HANDOVER_GATEWAY_PORT",
                           "TLVN_HANDOVER_OLD_PID", "TLVN_DATA_HOST", "TLVN_FAT_IMAGE_DIGEST",
                           "TLVN_ENGINE_IMAGE_DIGEST", "TLVN_HTTP_FORWARD_ALLOWED_HOSTS"})
    env.set(name, std::nullopt);
}

// The factory ignores the Docker state it is handed and gives back a registry with no modules.
inline ModuleRegistryFactory empty_registry_factory() {
  return [](DockerModuleState) { return std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{}); };
}

// A node identity issued by the fake controller's CA, an isolated
// environment, and one connection run on a thread of its own.
class ConnectionHarness {
 public:
  // The controller takes pki, which is declared before it and therefore already built. The client
  // certificate comes from the same pki whose CA goes into identity.ca_pem.
  explicit ConnectionHarness(testing::FakeControllerOptions options = {})
      : controller(pki, options) {
    const auto client = pki.issue_client("node-under-test");
    identity.meta.worker_id = "worker-7";
    identity.ca_pem = pki.ca_pem();
    identity.cert_pem = client.cert_pem;
    identity.key_pem = client.key_pem;
    env.set("TLVN_IDENTITY_DIR", (dir / "identity").string());
    isolate_node_environment(env, dir.path(), "node-host");
  }

  // stop() makes run() return even when the connection is still waiting; without it the joins
  // could block for good. The joins are needed because destroying a joinable std::thread
  // terminates the process.
  ~ConnectionHarness() {
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Starts the connection; the result arrives through `result`.
  void start(ConnectionTimings timings, std::string url = {}) {
    if (url.empty()) url = controller.url();
    // The coroutine makes progress only once the threads below enter run(). No work guard is held,
    // so run() also returns when the io_context has nothing left to do, and a second start() would
    // then find it stopped. Use one start per harness.
    result = boost::asio::co_spawn(io,
                                   run_controller_connection(timings, url, identity, settings, gpu,
                                                             registry_factory ? registry_factory
                                                                              : empty_registry_factory(),
                                                             {}, {}, state),
                                   boost::asio::use_future);
    // Two threads, so the socket's strand discipline is exercised.
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }

  // The connection's outcome, or nothing when it has not ended in time.
  std::optional<WorkerResult<ConnectionEnd>> wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // A timeout leaves the future intact, so waiting again is fine. Once a result has been
    // returned, get() has emptied the future and wait() must not be called again. An exception
    // that escaped the coroutine is rethrown here.
    if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return result.get();
  }

  // Declaration order matters: env is destroyed before dir, and controller before the pki it was
  // built from.
  testing::TempDir dir;
  EnvGuard env;
  testing::TestPki pki;
  testing::FakeController controller;
  Identity identity;
  WorkerSettings settings;
  std::shared_ptr<StubGpu> gpu = std::make_shared<StubGpu>();
  // When left empty, start() falls back to empty_registry_factory().
  ModuleRegistryFactory registry_factory;
  // What the connection's commands leave behind.
  CommandStatePtr state = std::make_shared<CommandState>();
  boost::asio::io_context io{2};
  std::future<WorkerResult<ConnectionEnd>> result;
  std::vector<std::thread> threads;
};

}  // namespace tlvn::link::testkit
