#pragma once
// The "staging" module: stage operations, the inference pressure, the cache
// status, description, audit, deletion and sweep commands, and the launch and
// seeding commands it hands over whole. It keeps no state of its own: what its
// commands change lives in process-wide objects of the cache and staging areas.
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class StagingModule final : public link::TableModule<StagingModule> {
 public:
  static constexpr std::string_view kName = "staging";
  [[nodiscard]] std::string_view name() const override { return kName; }
  // The reap of process-runtime workloads followed by the cache watcher, and
  // the periodic cache status pass.
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  // Always available; the detail says whether the primary cache folder is there and listable.
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  Reply stage_resources(link::CommandPayload payload, Context ctx);
  Reply cancel_stage_resources(link::CommandPayload payload, Context ctx);
  Reply list_stage_operations(link::CommandPayload payload, Context ctx);
  Reply update_stage_limits(link::CommandPayload payload, Context ctx);
  Reply extend_stage_sources(link::CommandPayload payload, Context ctx);
  Reply update_inference_pressure(link::CommandPayload payload, Context ctx);
  Reply launch_recipe(link::CommandPayload payload, Context ctx);
  Reply refresh_cache_status(link::CommandPayload payload, Context ctx);
  Reply describe_model_files(link::CommandPayload payload, Context ctx);
  Reply probe_origin(link::CommandPayload payload, Context ctx);
  Reply scan_model_caches(link::CommandPayload payload, Context ctx);
  Reply list_unowned_models(link::CommandPayload payload, Context ctx);
  Reply delete_unowned_model(link::CommandPayload payload, Context ctx);
  Reply delete_cached_model(link::CommandPayload payload, Context ctx);
  Reply delete_cached_model_files(link::CommandPayload payload, Context ctx);
  Reply delete_origin_model(link::CommandPayload payload, Context ctx);
  Reply evict_stale(link::CommandPayload payload, Context ctx);
  Reply seed_model_to_origin(link::CommandPayload payload, Context ctx);
  Reply pull_inventory(link::CommandPayload payload, Context ctx);

 public:
  // Payload records refuse a key given twice: they are read from the frame.
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<StagingModule>>({
      {"cmd:stage_resources", link::kNoTimeLimit, &StagingModule::stage_resources},
      {"cmd:cancel_stage_resources", link::kNoTimeLimit, &StagingModule::cancel_stage_resources},
      {"cmd:list_stage_operations", link::kNoTimeLimit, &StagingModule::list_stage_operations},
      {"cmd:update_stage_limits", link::kNoTimeLimit, &StagingModule::update_stage_limits},
      {"cmd:extend_stage_sources", link::kNoTimeLimit, &StagingModule::extend_stage_sources},
      {"cmd:update_inference_pressure", link::kNoTimeLimit, &StagingModule::update_inference_pressure},
      {"cmd:launch_recipe", link::kNoTimeLimit, &StagingModule::launch_recipe},
      {"cmd:refresh_cache_status", link::kNoTimeLimit, &StagingModule::refresh_cache_status},
      {"cmd:describe_model_files", link::kNoTimeLimit, &StagingModule::describe_model_files},
      {"cmd:probe_origin", link::kNoTimeLimit, &StagingModule::probe_origin},
      {"cmd:scan_model_caches", link::kNoTimeLimit, &StagingModule::scan_model_caches},
      {"cmd:list_unowned_models", link::kNoTimeLimit, &StagingModule::list_unowned_models},
      {"cmd:delete_unowned_model", link::kNoTimeLimit, &StagingModule::delete_unowned_model},
      {"cmd:delete_cached_model", link::kNoTimeLimit, &StagingModule::delete_cached_model},
      {"cmd:delete_cached_model_files", link::kNoTimeLimit, &StagingModule::delete_cached_model_files},
      {"cmd:delete_origin_model", link::kNoTimeLimit, &StagingModule::delete_origin_model},
      {"cmd:evict_stale", link::kNoTimeLimit, &StagingModule::evict_stale},
      {"cmd:seed_model_to_origin", link::kNoTimeLimit, &StagingModule::seed_model_to_origin},
      {"cmd:pull_inventory", link::kNoTimeLimit, &StagingModule::pull_inventory},
  });
};

}  // namespace tlvn::modules
