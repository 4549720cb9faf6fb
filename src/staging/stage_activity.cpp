#include "staging/stage_activity.hpp"

#include "link/session/ws_message.hpp"

namespace tlvn::staging {

namespace {

void send_activity(const link::ModuleContext& ctx, const std::optional<std::string>& operation_id,
                   link::Json activity) {
  link::Json payload = link::Json::object();
  payload["nodeId"] = ctx.node_id;
  if (operation_id) payload["operationId"] = *operation_id;
  payload["activity"] = std::move(activity);
  ctx.outbound.emit_event(link::outbound_message("worker:activity", std::move(payload)));
}

}  // namespace

void begin_stage_activity(const link::ModuleContext& ctx, std::string_view activity,
                          const std::optional<std::string>& detail, std::string_view model, std::string_view image,
                          const std::optional<std::string>& operation_id) {
  std::string_view kind;
  std::string_view name;
  if (activity == "staging_model") {
    kind = "model";
    name = model;
  } else if (activity == "pulling_image") {
    kind = "image";
    name = image;
  } else {
    send_activity(ctx, operation_id, nullptr);
    return;
  }
  link::Json record = link::Json::object();
  record["kind"] = kind;
  record["name"] = name;
  if (detail) record["detail"] = *detail;
  record["updatedAt"] = ctx.clock->unix_millis();
  send_activity(ctx, operation_id, std::move(record));
}

void end_stage_activity(const link::ModuleContext& ctx) { send_activity(ctx, std::nullopt, nullptr); }

}  // namespace tlvn::staging
