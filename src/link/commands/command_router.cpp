#include "link/commands/command_router.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

// In a catch block: logs and reports the failure of a command's handling.
// An abort is thrown on: the task ends with its connection, without a reply.
void report_handler_failure(const std::string& kind) {
  try {
    throw;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", e.what()}});
    report_unhandled_failure(e.what());
  } catch (const std::exception& e) {
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", e.what()}});
    report_unhandled_failure(e.what());
  } catch (...) {
    kCommandRouterLog.error("command handler failed", {{"kind", kind}, {"error", "unknown exception"}});
    report_unhandled_failure("panic");
  }
}

ModuleResult not_implemented(std::string_view kind) {
  return std::unexpected(ModuleError::other("not implemented: " + std::string(kind)));
}

ModuleResult refused(const Module& module, const ModuleStatus& status) {
  return std::unexpected(ModuleError::capability_unavailable(std::string(module.name()) + " \u2014 " + status.detail));
}

}  // namespace

std::optional<ModuleResult> immediate_command_result(std::string_view kind, const ModuleRegistry& registry,
                                                     const ModuleContext& ctx) {
  if (kind == kHostStatusKind) return std::nullopt;
  const auto module = registry.find(kind);
  if (!module) return not_implemented(kind);
  if (!module->status_is_immediate()) return std::nullopt;
  const ModuleStatus status = module->status(ctx);
  if (!status.available) return refused(*module, status);
  return std::nullopt;
}

asio::awaitable<ModuleResult> route_command(std::string kind, CommandPayload payload,
                                            std::shared_ptr<const ModuleRegistry> registry,
                                            std::shared_ptr<const ModuleContext> ctx) {
  // Module status checks that read files or ask NVML, which may stall on a
  // busy driver, run on the blocking pool, never on an I/O thread, and
  // concurrent commands share one check rather than each holding a thread.
  if (kind == kHostStatusKind) {
    auto built = shared_host_status(registry, ctx);
    const auto text = co_await std::move(built);
    co_return Json::parse(*text);
  }
  auto module = registry->find(kind);
  if (!module) co_return not_implemented(kind);
  ModuleStatus status;
  if (module->status_is_immediate()) {
    status = module->status(*ctx);
    // A command task starts on the thread that read its frame: the handler
    // goes on apart, so its first steps never hold up the next frame.
    if (status.available) {
      const auto here = co_await asio::this_coro::executor;
      auto apart = asio::post(here, asio::use_awaitable);
      co_await std::move(apart);
    }
  } else {
    auto status_op = shared_status_check(module, ctx);
    status = co_await std::move(status_op);
  }
  if (!status.available) co_return refused(*module, status);
  auto operation = module->handle_payload(std::move(kind), std::move(payload), ctx);
  co_return co_await std::move(operation);
}

asio::awaitable<void> send_command_reply(WsMessage reply, std::shared_ptr<const ModuleContext> ctx) {
  auto send = ctx->outbound.send_terminal_message(std::move(reply));
  if (co_await std::move(send)) co_return;
  if (co_await task_cancelled()) co_return;
  report_terminal_failure(kCommandResponseKind, *ctx->reconnect);
}

namespace {

// Answers the connection's waiting host status requests, build after build,
// until none is left. Each request gets the reply of the first build that
// ends after it arrived, as with one task per request.
asio::awaitable<void> answer_host_status(std::shared_ptr<PendingHostStatus> pending,
                                         std::shared_ptr<const ModuleRegistry> registry,
                                         std::shared_ptr<const ModuleContext> ctx) {
  // Ended by an abort (the connection goes, and its waiting requests with
  // it) or a failure: a later request starts a task again.
  struct Release {
    PendingHostStatus& pending;
    bool armed = true;
    ~Release() {
      if (!armed) return;
      std::lock_guard lock(pending.mutex);
      pending.answering = false;
    }
  } release{*pending};
  for (;;) {
    {
      // Checked and let go under one lock: a request queued after this sees
      // no task answering and starts one.
      std::lock_guard lock(pending->mutex);
      if (pending->request_ids.empty()) {
        pending->answering = false;
        release.armed = false;
        co_return;
      }
    }
    // Each request is answered with the text its build shares with every
    // request that waited for it, never copied or written out again.
    std::shared_ptr<const std::string> text;
    try {
      auto built = shared_host_status(registry, ctx);
      text = co_await std::move(built);
    } catch (...) {
      report_handler_failure(std::string(kHostStatusKind));
    }
    std::vector<std::string> ids;
    {
      std::lock_guard lock(pending->mutex);
      ids.swap(pending->request_ids);
    }
    for (auto& id : ids) {
      if (co_await task_cancelled()) co_return;
      // A failed build still owes each request its one reply.
      WsMessage reply = text ? host_status_response_message(std::move(id), text)
                             : command_response_message(std::move(id), std::unexpected(ModuleError::other(
                                                                           "internal error while handling " +
                                                                           std::string(kHostStatusKind))));
      auto send = send_command_reply(std::move(reply), ctx);
      co_await std::move(send);
    }
  }
}

}  // namespace

void queue_host_status(std::string request_id, const std::shared_ptr<const ModuleRegistry>& registry,
                       const std::shared_ptr<const ModuleContext>& ctx, CommandTaskList& tasks) {
  const auto& pending = tasks.pending_host_status();
  {
    std::lock_guard lock(pending->mutex);
    pending->request_ids.push_back(std::move(request_id));
    if (pending->answering) return;
    pending->answering = true;
  }
  tasks.spawn(answer_host_status(pending, registry, ctx), std::string(kHostStatusKind));
}

asio::awaitable<void> run_command_task(std::string kind, std::string request_id, CommandPayload payload,
                                       std::shared_ptr<const ModuleRegistry> registry,
                                       std::shared_ptr<const ModuleContext> ctx) {
  ModuleResult result;
  bool failed = false;
  auto receipt = std::make_shared<ReplyReceipt>();
  payload.receipt = receipt;
  try {
    auto routed = route_command(kind, std::move(payload), registry, ctx);
    result = co_await std::move(routed);
  } catch (...) {
    report_handler_failure(kind);
    failed = true;
  }
  // A handler that throws still owes the controller its one reply.
  if (failed) result = std::unexpected(ModuleError::other("internal error while handling " + kind));
  if (co_await task_cancelled()) co_return;

  auto reply = command_response_message(std::move(request_id), std::move(result));
  reply.written = std::move(receipt->written);
  auto send = send_command_reply(std::move(reply), std::move(ctx));
  co_await std::move(send);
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

WsMessage host_status_response_message(std::string request_id, std::shared_ptr<const std::string> data) {
  Json payload = Json::object();
  payload["requestId"] = std::move(request_id);
  payload["success"] = true;
  auto message = outbound_message(std::string(kCommandResponseKind), std::move(payload));
  message.payload_data = std::move(data);
  return message;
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
