/*
 * Answers the module's two commands. One reply is put together on the spot from the listener's
 * status and connection counters; the other comes from awaiting a probe built from the decoded
 * payload. Neither handler touches state of the module object, and absent optional values become
 * JSON null, so the keys of a successful reply stay the same.
 */
#include "modules/model_transfer/model_transfer_module.hpp"

#include "link/commands/command_payload.hpp"
#include "link/commands/module_context.hpp"
#include "transfer/serve/model_transfer_probe.hpp"
#include "transfer/serve/model_transfer_status.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using link::Json;
using link::ModuleResult;

template <class T>
Json transfer_optional(const std::optional<T>& v) {
  // Both arms are wrapped in Json so that the conditional has one type whatever T is.
  return v ? Json(*v) : Json(nullptr);
}

Json listener_status_reply() {
  const auto status = transfer::model_transfer_listener_status();
  const auto limits = transfer::model_transfer_limits();
  Json out = Json::object();
  out["state"] = status.state;
  out["configuredPort"] = status.configured_port;
  out["boundPort"] = transfer_optional(status.bound_port);
  out["detail"] = transfer_optional(status.detail);
  // The two counters are loaded one after the other, so under traffic they may belong to slightly
  // different moments.
  out["activeConnections"] = limits.counters->active.load();
  out["rejectedConnections"] = limits.counters->rejected.load();
  out["maxConnections"] = status.max_connections;
  return out;
}

}  // namespace

asio::awaitable<ModuleResult> ModelTransferModule::model_transfer_status(link::CommandPayload,
                                                                         std::shared_ptr<const link::ModuleContext>) {
  co_return listener_status_reply();
}

asio::awaitable<ModuleResult> ModelTransferModule::probe_model_transfer(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto request = link::read_payload<transfer::ModelTransferProbeRequest>(payload);
  if (!request) co_return std::unexpected(std::move(request).error());
  auto probe = transfer::probe_model_transfer(std::move(*request), ctx->clock);
  const auto reply = co_await std::move(probe);
  Json out = Json::object();
  out["code"] = reply.code;
  out["detail"] = reply.detail;
  out["latencyMs"] = reply.latency_ms;
  // Null when the probe has no HTTP status; the other three keys are filled in regardless.
  out["httpStatus"] = transfer_optional(reply.http_status);
  co_return out;
}

link::ModuleStatus ModelTransferModule::status(const link::ModuleContext&) const {
  return {kName, true, "plain-LAN listener status and peer reachability diagnostics"};
}

}  // namespace tlvn::modules
