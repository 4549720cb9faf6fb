#pragma once
// The "monitor" command module: the live GPU statistics stream, the GPU crash
// diagnostic and the Xid journal query; its start operation runs the
// connection's heartbeat, error-report and GPU timeline tasks.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "link/commands/command_table.hpp"
#include "link/commands/task_handle.hpp"
#include "telemetry/gpu_telemetry.hpp"

namespace tlvn::modules {

class MonitorModule final : public link::TableModule<MonitorModule> {
 public:
  static constexpr std::string_view kName = "monitor";
  // Periods of the stream and of the connection's tasks; tests shorten them.
  struct Periods {
    std::chrono::milliseconds live{2000};
    std::chrono::milliseconds heartbeat{10000};
    std::chrono::milliseconds error_reports{30000};
    std::chrono::milliseconds timeline{5000};
  };

  MonitorModule() = default;
  explicit MonitorModule(Periods periods) : periods_(periods) {}
  ~MonitorModule() override;

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  Reply gpu_live_start(link::CommandPayload payload, Context ctx);
  Reply gpu_live_stop(link::CommandPayload payload, Context ctx);
  Reply gpu_crash_diagnostic(link::CommandPayload payload, Context ctx);
  Reply gpu_xid_journal(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<MonitorModule>>({
      {"cmd:gpu_live_start", link::kNoTimeLimit, &MonitorModule::gpu_live_start},
      {"cmd:gpu_live_stop", link::kNoTimeLimit, &MonitorModule::gpu_live_stop},
      {"cmd:gpu_crash_diagnostic", link::kNoTimeLimit, &MonitorModule::gpu_crash_diagnostic},
      {"cmd:gpu_xid_journal", link::kNoTimeLimit, &MonitorModule::gpu_xid_journal},
  });

 private:
  link::ModuleResult live_start(const std::shared_ptr<const link::ModuleContext>& ctx);
  link::ModuleResult live_stop();

  Periods periods_{};
  std::mutex live_mutex_;
  struct LiveStream {
    link::TaskHandle task;
    std::shared_ptr<telemetry::LiveStreamLatch> latch;
    void stop() const {
      latch->stop();
      task.abort();
    }
  };
  std::optional<LiveStream> live_;
};

}  // namespace tlvn::modules
