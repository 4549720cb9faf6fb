#include "link/commands/command_router.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "core/build_info.hpp"
#include "core/log.hpp"
#include "core/manifest.hpp"
#include "core/unhandled_failure.hpp"
#include "gpu/hwctl_privileges.hpp"
#include "link/commands/status_checks.hpp"

namespace tlvn::link {

namespace asio = boost::asio;

namespace {

constexpr log::Logger kCommandRouterLog{"tolvane_worker::router"};

asio::awaitable<bool> task_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

asio::awaitable<ModuleResult> route_command(std::string kind, CommandPayload payload,
                                            std::shared_ptr<const ModuleRegistry> registry,
                                            std::shared_ptr<const ModuleContext> ctx) {
  // Module status checks read files and ask NVML, which may stall on a busy
  // driver: they run on the blocking pool, never on an I/O thread, and
  // concurrent commands share one check rather than each holding a thread.
  if (kind == kHostStatusKind) {
    auto built = shared_host_status(registry, ctx);
    co_return co_await std::move(built);
  }
  auto module = registry->find(kind);
  if (!module) co_return std::unexpected(ModuleError::other("not implemented: " + kind));
  auto status_op = shared_status_check(module, ctx);
  const ModuleStatus status = co_await std::move(status_op);
  if (!status.available) {
    co_return std::unexpected(
        ModuleError::capability_unavailable(std::string(module->name()) + " \u2014 " + status.detail));
  }
  auto operation = module->handle_payload(std::move(kind), std::move(payload), ctx);
  co_return co_await std::move(operation);
}

asio::awaitable<void> run_command_task(std::string kind, std::string request_id, CommandPayload payload,
                                       std::shared_ptr<const ModuleRegistry> registry,
                                       std::shared_ptr<const ModuleContext> ctx) {
  ModuleResult result;
  bool failed = false;
  try {
    auto routed = route_command(kind, std::move(payload), registry, ctx);
    result = co_await std::move(routed);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // aborted with its connection: no reply
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", e.what()}});
    report_unhandled_failure(e.what());
    failed = true;
  } catch (const std::exception& e) {
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", e.what()}});
    report_unhandled_failure(e.what());
    failed = true;
  } catch (...) {
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", "unknown exception"}});
    report_unhandled_failure("panic");
    failed = true;
  }
  // A handler that throws still owes the controller its one reply.
  if (failed) result = std::unexpected(ModuleError::other("internal error while handling " + kind));
  if (co_await task_cancelled()) co_return;

  auto send = ctx->outbound.send_terminal_message(command_response_message(std::move(request_id), std::move(result)));
  if (co_await std::move(send)) co_return;
  if (co_await task_cancelled()) co_return;
  report_terminal_failure(kCommandResponseKind, *ctx->reconnect);
}

WsMessage command_response_message(std::string request_id, ModuleResult result) {
  Json payload = Json::object();
  payload["requestId"] = std::move(request_id);
  payload["success"] = result.has_value();
  if (result)
    payload["data"] = std::move(*result);
  else
    payload["error"] = result.error().display();
  return outbound_message(std::string(kCommandResponseKind), std::move(payload));
}

Json build_host_status(const ModuleRegistry& registry, const ModuleContext& ctx) {
  Json modules = Json::array();
  for (const auto& module : registry.modules()) {
    const ModuleStatus status = module->status(ctx);
    Json entry = Json::object();
    entry["name"] = std::string(status.name);
    entry["available"] = status.available;
    entry["detail"] = status.detail;
    if (auto extra = module->status_extra(ctx); extra && extra->is_object()) {
      for (auto& [key, value] : extra->items()) entry[key] = value;
    }
    modules.push_back(std::move(entry));
  }

  Json out = Json::object();
  out["available"] = true;
  out["version"] = build_id();
  if (auto info = build_info())
    out["buildInfo"] = build_info_to_json(*info);
  else
    out["buildInfo"] = nullptr;

  std::optional<std::string> blocker =
      ctx.gpu ? gpu::check_hwctl_privileges(*ctx.gpu) : std::optional<std::string>("NVML is unavailable");
  out["nvmlWriteSupported"] = !blocker.has_value();
  if (blocker)
    out["nvmlWriteBlocker"] = *blocker;
  else
    out["nvmlWriteBlocker"] = nullptr;

  if (auto manifest = load_manifest(ctx.manifest_path))
    out["manifest"] = manifest_summary(*manifest);
  else
    out["manifest"] = nullptr;

  out["modules"] = std::move(modules);
  return out;
}

}  // namespace tlvn::link
