#pragma once
// The "gpu_reintegration" command module: torture tests that prove a GPU
// healthy before it returns to service, and background burn-ins that give
// their GPU up whenever anything else wants it. Each test runs on an OS
// thread of its own ("gpu-torture", "gpu-burn-in"), outside the runtime;
// the connection's end cancels them and waits for them a bounded time.
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gpu/burn_in_loop.hpp"
#include "gpu/reintegration_host.hpp"
#include "link/commands/command_table.hpp"

namespace tlvn::gpu {
class GpuBackend;
}

namespace tlvn::modules {

class GpuReintegrationModule final : public link::TableModule<GpuReintegrationModule> {
 public:
  static constexpr std::string_view kName = "gpu_reintegration";
  using HostFactory = std::function<std::shared_ptr<gpu::ReintegrationHost>(std::shared_ptr<gpu::GpuBackend>)>;

  // The module's own waits, and where its host comes from; tests shorten the
  // waits and hand in scripted hosts.
  struct Options {
    std::chrono::milliseconds hand_over_limit{3000};  // a burn-in must let go of the GPU within this
    std::chrono::milliseconds hand_over_poll{50};
    std::chrono::milliseconds join_limit{10000};  // the disconnect waits at most this for the threads
    HostFactory make_host;                        // empty: the host over the system and the backend
  };

  GpuReintegrationModule();
  explicit GpuReintegrationModule(Options options);
  ~GpuReintegrationModule() override;

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  [[nodiscard]] boost::asio::awaitable<void> on_disconnect() override;

 private:
  Reply gpu_torture_start(link::CommandPayload payload, Context ctx);
  Reply gpu_torture_cancel(link::CommandPayload payload, Context ctx);
  Reply gpu_burn_in(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<GpuReintegrationModule>>({
      {"cmd:gpu_torture_start", link::kNoTimeLimit, &GpuReintegrationModule::gpu_torture_start},
      {"cmd:gpu_torture_cancel", link::kNoTimeLimit, &GpuReintegrationModule::gpu_torture_cancel},
      {"cmd:gpu_burn_in", link::kNoTimeLimit, &GpuReintegrationModule::gpu_burn_in},
  });

 private:
  using Flag = std::shared_ptr<std::atomic<bool>>;

  // A test thread and whether its work has returned.
  struct RunThread {
    std::thread thread;
    Flag ended;
  };
  struct TortureRun {
    Flag cancel;
    RunThread run;
  };
  struct BurnInRun {
    Flag cancel;
    Flag held;
    RunThread run;
  };

  [[nodiscard]] std::shared_ptr<gpu::ReintegrationHost> host(const link::ModuleContext& ctx);
  [[nodiscard]] std::string next_label(std::string_view kind, const std::string& gpu_uuid);
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> torture_start(
      link::Json payload, std::shared_ptr<const link::ModuleContext> ctx);
  [[nodiscard]] link::ModuleResult torture_cancel(const link::Json& payload);
  [[nodiscard]] link::ModuleResult burn_in(const link::Json& payload, const link::ModuleContext& ctx);

  Options options_;
  std::shared_ptr<gpu::TortureGpuSet> torture_gpus_ = std::make_shared<gpu::TortureGpuSet>();
  std::mutex host_mutex_;
  std::shared_ptr<gpu::ReintegrationHost> host_;
  // One entry per GPU whatever the spelling of its UUID.
  std::mutex tortures_mutex_;
  std::map<std::string, TortureRun, gpu::GpuUuidLess> tortures_;
  std::mutex burn_ins_mutex_;
  std::map<std::string, BurnInRun, gpu::GpuUuidLess> burn_ins_;
  std::mutex retired_mutex_;
  std::vector<RunThread> retired_burn_ins_;
  std::atomic<std::uint64_t> label_counter_{0};
};

}  // namespace tlvn::modules
