#pragma once
// The selfupdate module: the controller's handle on a running handover. It
// reports the handover, authorises the old gateway's drain and takes the
// operator's abort (both in the replacement), finalizes an abort (in the old
// process), and in a replacement reports unacknowledged MainPID transfers and
// the completion as events. The self-update itself starts with the
// appcontainer module's cmd:host_update.
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "handover/systemd_notify.hpp"
#include "link/commands/command_table.hpp"

namespace tlvn::modules {

inline constexpr std::chrono::milliseconds kHandoverMetricTick{100};
inline constexpr std::chrono::seconds kAbortFinalizeLimit{300};
inline constexpr std::chrono::milliseconds kAbortFinalizePoll{250};

class SelfUpdateModule final : public link::TableModule<SelfUpdateModule> {
 public:
  static constexpr std::string_view kName = "selfupdate";
  // The embedded update key (nothing: unavailable), the update marker whose
  // state the status reports, and the cgroup file that names the service
  // unit for cmd:handover_status.
  SelfUpdateModule(std::optional<std::string> update_key, std::filesystem::path marker_path,
                   std::filesystem::path cgroup_file = handover::kProcSelfCgroup);

  [[nodiscard]] std::string_view name() const override { return kName; }
  // A replacement whose handover has not completed reports it on every
  // connection (the metric task).
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  Reply handover_drain(link::CommandPayload payload, Context ctx);
  Reply handover_status(link::CommandPayload payload, Context ctx);
  Reply handover_abort(link::CommandPayload payload, Context ctx);
  Reply handover_abort_finalize(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<SelfUpdateModule>>({
      {"cmd:handover_drain", link::kNoTimeLimit, &SelfUpdateModule::handover_drain},
      {"cmd:handover_status", link::kNoTimeLimit, &SelfUpdateModule::handover_status},
      {"cmd:handover_abort", link::kNoTimeLimit, &SelfUpdateModule::handover_abort},
      {"cmd:handover_abort_finalize", link::kNoTimeLimit, &SelfUpdateModule::handover_abort_finalize},
  });

 private:
  std::optional<std::string> update_key_;
  std::filesystem::path marker_path_;
  std::filesystem::path cgroup_file_;
};

}  // namespace tlvn::modules
