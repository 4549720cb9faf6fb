#pragma once
// The `led` module: locate, clear and LED effects on the GPU boards, the
// manifest's LED program as a fallback, and the RGB discovery refresh. A thin
// adapter: checks the payload, resolves GPU indices, runs the LED jobs of the
// RGB area on the blocking pool.
#include <array>
#include <memory>
#include <string_view>

#include "link/commands/command_table.hpp"
#include "rgb/led_state.hpp"

namespace tlvn::modules {

class LedModule final : public link::TableModule<LedModule> {
 public:
  static constexpr std::string_view kName = "led";
  // The worker's: the machine's sysfs and i2c nodes, and the LED state of the
  // command state each call's context carries (the process's).
  LedModule();
  // A fixed state whatever the context (tests).
  explicit LedModule(rgb::LedState state);

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  [[nodiscard]] std::optional<link::Json> status_extra(const link::ModuleContext& ctx) const override;

 private:
  Reply host_led(link::CommandPayload payload, Context ctx);
  Reply host_led_refresh(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<LedModule>>({
      {"cmd:host_led", link::kNoTimeLimit, &LedModule::host_led},
      {"cmd:host_led_refresh", link::kNoTimeLimit, &LedModule::host_led_refresh},
  });

 private:
  [[nodiscard]] std::shared_ptr<const rgb::LedState> state_of(const link::ModuleContext& ctx) const;

  rgb::RgbPlatform platform_;
  std::shared_ptr<const rgb::LedState> state_;  // none: the context's
};

}  // namespace tlvn::modules
