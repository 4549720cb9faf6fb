#pragma once
// One controller connection from the TCP connect to the moment the link is
// given up. Everything that belongs to the connection is made here and gone
// when it returns: the outbound channel and its writer, the module context,
// the registry's sixteen modules with their background tasks, and every
// command task started on it. It does not retry; the connection manager
// decides what follows from the ConnectionEnd or the error.
//
// Set-up: connect (TLS pinned to the identity's CA, within connect_timeout),
// module context, start-up reconciliation, registration record; then
// worker:register, worker:gpu_inventory and worker:images_event are queued
// before the registry is built and before the writer runs; modules start;
// the writer starts. Then, until one ends the link: the reconnect signal,
// the next frame (silence for three keepalive periods ends the link; the
// controller's Pongs count as frames), the end of the writer.
// Teardown: writer, socket, command tasks (aborted and awaited), disconnect
// hooks in registry order, module background tasks (aborted), the traffic
// gate's pressure mark.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/command_state.hpp"
#include "core/identity_store.hpp"
#include "core/settings.hpp"
#include "core/worker_error.hpp"
#include "link/commands/module_registry.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "link/session/inbound_handler.hpp"
#include "link/session/outbound_channel.hpp"
#include "link/session/ws_connection.hpp"

namespace tlvn::gpu {
class GpuBackend;
}

namespace tlvn::link {

// The manager passes 10 s and 10 s; tests scale them down.
struct ConnectionTimings {
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds keepalive = std::chrono::seconds(10);
  std::chrono::milliseconds terminal_wait = kTerminalSendWait;
  // How long the end waits for the tasks the modules started to stop; one
  // held in a blocking job past it is joined beside the next connection.
  std::chrono::milliseconds start_task_wait = std::chrono::seconds(10);
};

// `inventory_baseline` rebuilds the model inventory at the start of each
// connection (the cache lies above the link, so it is handed in); none skips it.
// `lan_registry_check` decides the registration's `containerdImageStore`.
// `state` is handed to the connection's module context (null: a new one).
[[nodiscard]] boost::asio::awaitable<WorkerResult<ConnectionEnd>> run_controller_connection(
    ConnectionTimings timings, std::string url, Identity identity, WorkerSettings settings,
    std::shared_ptr<gpu::GpuBackend> gpu, ModuleRegistryFactory registry_factory,
    InventoryBaseline inventory_baseline = {}, LanRegistryCheck lan_registry_check = {},
    CommandStatePtr state = nullptr);
// The same with the connection's socket, channels and tasks on `executor`
// (strands of it) rather than on the executor that awaits the connection:
// the daemon awaits it on the strand of a race, which would otherwise run
// every command of the link one at a time.
[[nodiscard]] boost::asio::awaitable<WorkerResult<ConnectionEnd>> run_controller_connection(
    boost::asio::any_io_executor executor, ConnectionTimings timings, std::string url, Identity identity,
    WorkerSettings settings, std::shared_ptr<gpu::GpuBackend> gpu, ModuleRegistryFactory registry_factory,
    InventoryBaseline inventory_baseline = {}, LanRegistryCheck lan_registry_check = {},
    CommandStatePtr state = nullptr);

// The writer task: drains the outbound channel into the socket, one text
// frame per message, and pings every keepalive period (the first one period
// after it starts; a late tick does not cause a burst). A write that fails or
// takes longer than three periods ends it with the warning "controller
// WebSocket write failed or timed out; reconnecting". Ends quietly when the
// channel is closed and empty. Run it on socket.executor().
[[nodiscard]] boost::asio::awaitable<void> controller_ws_writer(ControllerSocket socket,
                                                                std::chrono::nanoseconds keepalive,
                                                                OutboundReceiver receiver);

// The case a Close frame gives: 4401 refuses the certificate (an empty reason
// reads "client certificate refused"), 4412 is a protocol mismatch with
// expected "unknown" and this build's revision as received; any other code,
// and a Close without a code, just ends the link.
[[nodiscard]] ConnectionEnd connection_end_for_close(std::optional<std::uint16_t> code, std::string_view reason);

}  // namespace tlvn::link
