#pragma once
// The apps module's five commands, each a self-contained pass that keeps no
// state between commands: the payload record checked and handed to the host
// application area (preflight, data directories, container launch), its
// result written back.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "docker/docker_client.hpp"
#include "hostapp/app_data.hpp"
#include "hostapp/app_payloads.hpp"
#include "hostapp/app_preflight.hpp"
#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "modules/apps/app_names.hpp"

namespace tlvn::modules::apps {

// The platform edges live with the work, in the host application area.
using HostResolver = hostapp::AppHostResolver;
using AppsOptions = hostapp::AppsPlatform;
[[nodiscard]] inline HostResolver system_host_resolver() { return hostapp::system_app_host_resolver(); }

// connect() as the module error the commands answer with.
[[nodiscard]] std::expected<docker::DockerClient, link::ModuleError> connect_apps_docker(const AppsOptions& options);

boost::asio::awaitable<link::ModuleResult> run_app_preflight(hostapp::PreflightPayload payload,
                                                             std::shared_ptr<const link::ModuleContext> ctx,
                                                             AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_pull(hostapp::PullPayload payload,
                                                        std::shared_ptr<const link::ModuleContext> ctx,
                                                        AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_launch(hostapp::LaunchPayload payload,
                                                          std::shared_ptr<const link::ModuleContext> ctx,
                                                          AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_network_remove(hostapp::NetworkPayload payload, AppsOptions options);
boost::asio::awaitable<link::ModuleResult> run_app_purge_data(hostapp::PurgePayload payload,
                                                              std::shared_ptr<const link::ModuleContext> ctx);

// The size text of the preflight's checks, open to tests.
using hostapp::gib_text;

}  // namespace tlvn::modules::apps
