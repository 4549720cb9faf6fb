#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/daemon.hpp"
#include "cache/inventory_events.hpp"
#include "core/command_state.hpp"
#include "gateway/registry_v2/lan_registry_readiness.hpp"
#include "gateway/serve/data_gateway_listener.hpp"
#include "link/enroll/cert_renewal.hpp"
#include "link/enroll/lan_enrollment.hpp"
#include "link/enroll/token_enrollment.hpp"
#include "link/session/controller_connection.hpp"
#include "link/session/inbound_handler.hpp"
#include "modules/module_table.hpp"
#include "transfer/serve/model_transfer_listener.hpp"

namespace tlvn::app {

DaemonLinks default_daemon_links() {
  DaemonLinks links;
  links.enroll_with_token = [](std::string controller, std::string token, std::filesystem::path dir) {
    return link::enroll_with_token(std::move(controller), std::move(token), std::move(dir));
  };
  links.run_lan_discovery = [](std::chrono::milliseconds limit, std::string cluster, std::vector<std::string> targets,
                               std::uint16_t port) {
    return link::run_lan_discovery(limit, std::move(cluster), std::move(targets), port);
  };
  links.enroll_via_discovery = [](std::string hostname, std::string display_name, std::string gpu_summary,
                                  link::DiscoveredController announce, std::string cluster, std::filesystem::path dir) {
    link::EnrollmentMetadata metadata{std::move(hostname), std::move(display_name), std::move(gpu_summary)};
    link::DiscoveryEnrollmentOptions options;
    options.identity_dir = std::move(dir);
    return link::enroll_via_discovery(std::move(metadata), std::move(announce), std::move(cluster), std::move(options));
  };
  // What commands leave behind outlives each connection: an operation started
  // before a reconnect goes on, and the next connection's commands find it.
  links.connect = [command_state = links.command_state](std::string url, Identity identity, WorkerSettings settings,
                                                        std::shared_ptr<gpu::GpuBackend> gpu,
                                                        boost::asio::any_io_executor executor) {
    return link::run_controller_connection(std::move(executor), link::ConnectionTimings{}, std::move(url),
                                           std::move(identity), std::move(settings), std::move(gpu),
                                           modules::module_registry_factory(), &cache::connection_inventory_baseline,
                                           &gateway::lan_registry_ready, command_state);
  };
  // Process-wide link tasks: the renewal watchdog, the data gateway and the
  // model-transfer listener.
  // The two listeners reload their credentials when the link has stored new
  // ones, and share the process's inference traffic gate with its commands.
  links.start_link_tasks = [command_state = links.command_state](const std::filesystem::path& identity_dir,
                                                                 boost::asio::any_io_executor executor) {
    auto& link_state = command_state->part<link::LinkState>();
    boost::asio::co_spawn(executor, link::client_cert_renewal_watchdog(identity_dir), boost::asio::detached);
    gateway::DataGatewayOptions gateway_options;
    gateway_options.credentials_changed = link_state.data_gateway_credentials;
    gateway_options.traffic_gate = command_state->shared_part<engine::InferenceTrafficGate>();
    // Named first: g++ 12 mishandles a class argument moved into a coroutine
    // inside another call's arguments.
    auto gateway_task = gateway::start_data_gateway(gateway_options);
    boost::asio::co_spawn(executor, std::move(gateway_task), boost::asio::detached);
    transfer::ModelTransferOptions transfer_options;
    transfer_options.credentials_changed = link_state.model_transfer_credentials;
    transfer_options.traffic_gate = command_state->shared_part<engine::InferenceTrafficGate>();
    auto transfer_task = transfer::run_model_transfer_listener(transfer_options);
    boost::asio::co_spawn(executor, std::move(transfer_task), boost::asio::detached);
  };
  return links;
}

}  // namespace tlvn::app
