#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class MonitorModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "monitor";
  static constexpr std::array<std::string_view, 4> kCommands = {
      "cmd:gpu_live_start",
      "cmd:gpu_live_stop",
      "cmd:gpu_crash_diagnostic",
      "cmd:gpu_xid_journal",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
