#include "app/daemon.hpp"

namespace tlvn::app {

// The controller link's enrollment and connection routines are wired here.
// Until they are part of the build, every attempt fails with a clear error
// and the daemon keeps retrying as it would against an unreachable controller.
DaemonLinks default_daemon_links() {
  DaemonLinks links;
  links.enroll_with_token = [](std::string, std::string, std::filesystem::path)
      -> boost::asio::awaitable<WorkerResult<void>> {
    // LINK-WIRING: link::enroll_with_token(controller, token, identity_dir)
    co_return std::unexpected(WorkerError::config("token enrollment is not available in this build yet"));
  };
  links.run_lan_discovery = [](std::chrono::milliseconds, std::string, std::vector<std::string>, std::uint16_t)
      -> boost::asio::awaitable<std::optional<link::DiscoveredController>> {
    // LINK-WIRING: link::run_lan_discovery(limit, cluster, targets, port)
    co_return std::nullopt;
  };
  links.enroll_via_discovery = [](std::string, std::string, std::string, link::DiscoveredController, std::string,
                                  std::filesystem::path) -> boost::asio::awaitable<WorkerResult<void>> {
    // LINK-WIRING: link::enroll_via_discovery(metadata, announce, cluster, {identity_dir})
    co_return std::unexpected(WorkerError::config("LAN enrollment is not available in this build yet"));
  };
  links.connect = [](std::string, Identity, WorkerSettings, std::shared_ptr<gpu::GpuBackend>)
      -> boost::asio::awaitable<WorkerResult<link::ConnectionEnd>> {
    // LINK-WIRING: link::run_controller_connection({}, url, identity, settings, gpu,
    //                                              modules::module_registry_factory())
    co_return std::unexpected(WorkerError::config("the controller connection is not available in this build yet"));
  };
  return links;
}

}  // namespace tlvn::app
