/*
 * Gathers in one object what a connection's modules share: the caller's parts are moved in, and
 * the paths and start time are read here. The object is filled through a non-const pointer and
 * returned as pointer to const.
 */
#include "link/commands/module_context.hpp"

#include "core/manifest.hpp"
#include "handover/handover_store.hpp"

namespace tlvn::link {

std::shared_ptr<const ModuleContext> make_module_context(const boost::asio::any_io_executor& executor,
                                                         std::string node_id, WorkerSettings settings,
                                                         std::shared_ptr<gpu::GpuBackend> gpu,
                                                         OutboundSender outbound, CommandStatePtr state) {
  auto ctx = std::make_shared<ModuleContext>();
  ctx->node_id = std::move(node_id);
  ctx->settings = std::move(settings);
  ctx->manifest_path = manifest_path();
  ctx->runtime_dir = handover::runtime_dir();
  ctx->started_at = std::chrono::steady_clock::now();
  ctx->gpu = std::move(gpu);
  ctx->outbound = std::move(outbound);
  ctx->reconnect = std::make_shared<ReconnectSignal>();
  ctx->executor = executor;
  // A null `state` must not be assigned: it would replace the CommandState the member made for
  // itself.
  if (state) ctx->state = std::move(state);
  return ctx;
}

}  // namespace tlvn::link
