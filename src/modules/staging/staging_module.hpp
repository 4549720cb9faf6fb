#pragma once
#include <array>
#include <string_view>
#include "modules/common/unbuilt_module.hpp"

namespace tlvn::modules {

class StagingModule final : public UnbuiltModule {
 public:
  static constexpr std::string_view kName = "staging";
  static constexpr std::array<std::string_view, 18> kCommands = {
      "cmd:stage_resources",
      "cmd:cancel_stage_resources",
      "cmd:list_stage_operations",
      "cmd:update_stage_limits",
      "cmd:update_inference_pressure",
      "cmd:launch_recipe",
      "cmd:refresh_cache_status",
      "cmd:describe_model_files",
      "cmd:probe_origin",
      "cmd:scan_model_caches",
      "cmd:list_unowned_models",
      "cmd:delete_unowned_model",
      "cmd:delete_cached_model",
      "cmd:delete_cached_model_files",
      "cmd:delete_origin_model",
      "cmd:evict_stale",
      "cmd:seed_model_to_origin",
      "cmd:pull_inventory",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
