#pragma once
// The "cmd:docker_" kinds in the process runtime: process workloads stand in
// for containers, their workload ids for container ids. The handlers read
// single keys of the payload (a key of another type counts as absent) and
// never reach the Docker daemon.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

[[nodiscard]] boost::asio::awaitable<link::ModuleResult> process_runtime_docker_command(
    std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx);

}  // namespace tlvn::modules
