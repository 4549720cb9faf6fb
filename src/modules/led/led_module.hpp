#pragma once
// The `led` module: locate, clear and LED effects on the GPU boards, the
// manifest's LED program as a fallback, and the RGB discovery refresh. A thin
// adapter: checks the payload, resolves GPU indices, runs the LED jobs of the
// RGB area on the blocking pool.
#include <array>
#include <memory>
#include <string_view>

#include "link/commands/module.hpp"
#include "rgb/led_state.hpp"

namespace tlvn::modules {

class LedModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "led";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:host_led",
      "cmd:host_led_refresh",
  };

  // The worker's: the machine's sysfs and i2c nodes, and the LED state of the
  // command state each call's context carries (the process's).
  LedModule();
  // A fixed state whatever the context (tests).
  explicit LedModule(rgb::LedState state);

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  [[nodiscard]] std::optional<link::Json> status_extra(const link::ModuleContext& ctx) const override;

 private:
  [[nodiscard]] std::shared_ptr<const rgb::LedState> state_of(const link::ModuleContext& ctx) const;

  rgb::RgbPlatform platform_;
  std::shared_ptr<const rgb::LedState> state_;  // none: the context's
};

}  // namespace tlvn::modules
