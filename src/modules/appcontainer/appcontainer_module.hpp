#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class AppContainerModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "appcontainer";
  // The embedded update key, or nothing: a self-update is then refused.
  explicit AppContainerModule(std::optional<std::string> update_key) : update_key_(std::move(update_key)) {}

  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:host_apply",
      "cmd:host_update",
      "cmd:host_manifest",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  std::optional<std::string> update_key_;
};

}  // namespace tlvn::modules
