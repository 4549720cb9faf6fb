#pragma once
// The `hwctl` module: GPU clock and power writes through the GPU backend
// (refused in the process runtime) and the full per-GPU detail records.
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class HwctlModule final : public link::TableModule<HwctlModule> {
 public:
  static constexpr std::string_view kName = "hwctl";

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  Reply host_nvidia(link::CommandPayload payload, Context ctx);
  Reply apply_throttles(link::CommandPayload payload, Context ctx);
  Reply gpu_details(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<HwctlModule>>({
      {"cmd:host_nvidia", link::kNoTimeLimit, &HwctlModule::host_nvidia},
      {"cmd:apply_throttles", link::kNoTimeLimit, &HwctlModule::apply_throttles},
      {"cmd:gpu_details", link::kNoTimeLimit, &HwctlModule::gpu_details},
  });
};

}  // namespace tlvn::modules
