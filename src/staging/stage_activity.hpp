#pragma once
// The one-off records that open and close a staging activity on the
// controller's activity view (worker:activity).
//
//   {"nodeId":"...","operationId"?:"...","activity":null}                  end record
//   {"nodeId":"...","operationId"?:"...","activity":{"kind":"model"|"image",
//    "name":"...","detail"?:"...","updatedAt":<ms>}}                       start record
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands/module_context.hpp"

namespace tlvn::staging {

// "staging_model" opens a model activity named by `model`, "pulling_image" an
// image activity named by `image`; any other activity text sends the end
// record instead (a launch passes "launching"). Never fails; dropped when the
// channel is full or closed.
void begin_stage_activity(const link::ModuleContext& ctx, std::string_view activity,
                          const std::optional<std::string>& detail, std::string_view model, std::string_view image,
                          const std::optional<std::string>& operation_id = std::nullopt);

// Sends the end record without an operation id.
void end_stage_activity(const link::ModuleContext& ctx);

}  // namespace tlvn::staging
