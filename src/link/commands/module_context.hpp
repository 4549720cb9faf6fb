#pragma once
// The per-connection bundle that every module operation may use. Built once
// per connection right after the WebSocket connected, never changed, shared by
// every task of the connection (read without a lock).
//
// How the connection uses it:
//   auto ctx = make_module_context(executor, identity.worker_id, settings, gpu, sender);
//   ... wait loop races ctx->reconnect->wait() with the next frame ...
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "core/clock.hpp"
#include "core/command_state.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/session/reconnect_signal.hpp"

namespace tlvn::gpu {
class GpuBackend;
}

namespace tlvn::link {

struct ModuleContext {
  std::string node_id;  // the identity's worker_id (not NODE_ID, which stays in settings)
  WorkerSettings settings;
  std::filesystem::path manifest_path;  // TLVN_MANIFEST_PATH, else /etc/tolvane/manifest.json
  std::filesystem::path runtime_dir;    // TLVN_RUNTIME_DIR, else /run/tolvane
  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<gpu::GpuBackend> gpu;  // the one process-wide backend
  OutboundSender outbound;
  std::shared_ptr<ReconnectSignal> reconnect;
  // Where the connection's I/O runs: modules start their background tasks
  // here, never on the blocking pool.
  boost::asio::any_io_executor executor;
  // Wall time and the waits of the connection's periodic tasks; tests hand in
  // a virtual clock.
  ClockPtr clock = real_clock();
  // What commands leave behind for later commands, across connections: the
  // daemon's one per process; a context made without it gets its own.
  CommandStatePtr state = std::make_shared<CommandState>();
};

// Reads the manifest path, the runtime folder and the clock; keeps `executor`
// and makes a new reconnect signal on it; keeps `state`, or makes a new one
// when it is null. Never fails.
[[nodiscard]] std::shared_ptr<const ModuleContext> make_module_context(const boost::asio::any_io_executor& executor,
                                                                       std::string node_id, WorkerSettings settings,
                                                                       std::shared_ptr<gpu::GpuBackend> gpu,
                                                                       OutboundSender outbound,
                                                                       CommandStatePtr state = nullptr);

}  // namespace tlvn::link
