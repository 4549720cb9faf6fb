#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class SelfUpdateModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "selfupdate";
  // The embedded update key (nothing: unavailable) and the update marker
  // whose state the status reports.
  SelfUpdateModule(std::optional<std::string> update_key, std::filesystem::path marker_path);

  static constexpr std::array<std::string_view, 4> kCommands = {
      "cmd:handover_drain",
      "cmd:handover_status",
      "cmd:handover_abort",
      "cmd:handover_abort_finalize",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  std::optional<std::string> update_key_;
  std::filesystem::path marker_path_;
};

}  // namespace tlvn::modules
