#pragma once
// The "staging" module: stage operations, the inference pressure, the cache
// status, description, audit, deletion and sweep commands, and the launch and
// seeding commands it hands over whole. It keeps no state of its own: what its
// commands change lives in process-wide objects of the cache and staging areas.
#include <array>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class StagingModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "staging";
  static constexpr std::array<std::string_view, 19> kCommands = {
      "cmd:stage_resources",
      "cmd:cancel_stage_resources",
      "cmd:list_stage_operations",
      "cmd:update_stage_limits",
      "cmd:extend_stage_sources",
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
  // A kind the module does not list (only a direct caller can give one) is
  // refused as "capability unavailable: staging owns no command <kind>".
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  // Payload records refuse a key given twice, so they are read from the frame.
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  // The reap of process-runtime workloads followed by the cache watcher, and
  // the periodic cache status pass.
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  // Always available; the detail says whether the primary cache folder is there and listable.
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
};

}  // namespace tlvn::modules
