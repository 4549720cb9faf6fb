#pragma once
// The `hwctl` module: GPU clock and power writes through the GPU backend
// (refused in the process runtime) and the full per-GPU detail records.
#include <array>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class HwctlModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "hwctl";
  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:host_nvidia",
      "cmd:apply_throttles",
      "cmd:gpu_details",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
