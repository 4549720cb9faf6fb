#pragma once
// The body of `run`: brings the node up in a fixed order (build information,
// fault hook, settings, controller addresses, GPU probe, root check, the
// manifest job and the LED replay, the Xid journal, the health endpoint,
// identity, enrollment when there is none) and then waits on whichever ends
// first: SIGTERM/SIGINT ("shutting down", success) or the connection manager.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/command_state.hpp"
#include "core/identity_store.hpp"
#include "core/settings.hpp"
#include "core/worker_error.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "link/session/inbound_handler.hpp"

namespace tlvn::gpu {
class GpuBackend;
}

namespace tlvn::app {

// What enrolls the node and connects it, as the daemon calls them.
struct DaemonLinks {
  std::function<boost::asio::awaitable<WorkerResult<void>>(std::string controller, std::string token,
                                                           std::filesystem::path identity_dir)>
      enroll_with_token;
  std::function<boost::asio::awaitable<std::optional<link::DiscoveredController>>(
      std::chrono::milliseconds limit, std::string cluster, std::vector<std::string> targets, std::uint16_t port)>
      run_lan_discovery;
  // metadata: host name, display name, GPU summary.
  std::function<boost::asio::awaitable<WorkerResult<void>>(std::string hostname, std::string display_name,
                                                           std::string gpu_summary, link::DiscoveredController announce,
                                                           std::string cluster, std::filesystem::path identity_dir)>
      enroll_via_discovery;
  // The connection's socket, channels and tasks run on `executor`.
  std::function<boost::asio::awaitable<WorkerResult<link::ConnectionEnd>>(
      std::string url, Identity identity, WorkerSettings settings, std::shared_ptr<gpu::GpuBackend> gpu,
      boost::asio::any_io_executor executor)>
      connect;
  // Starts the process-wide link tasks, detached, on `executor`.
  std::function<void(const std::filesystem::path& identity_dir, boost::asio::any_io_executor executor)>
      start_link_tasks;
  // What commands leave behind, one per process: every connection's module
  // context and the start-up LED replay share it.
  CommandStatePtr command_state = std::make_shared<CommandState>();
};

// The real operations of the controller link.
[[nodiscard]] DaemonLinks default_daemon_links();

[[nodiscard]] boost::asio::awaitable<WorkerResult<void>> run_daemon(DaemonLinks links);

}  // namespace tlvn::app
