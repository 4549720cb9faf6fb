#pragma once
// Status checks shared by the commands that need them at the same time.
//
// A module's status check may ask NVML or read files, so it runs on the
// blocking pool. A driver hung inside a call would otherwise take one more
// pool thread with every command routed to that module, until no thread is
// left for anyone. So at most one check per module (and one host status) is
// in flight: commands that arrive meanwhile wait for that check's result, and
// an aborted command stops waiting without stopping the check.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "link/commands/module_registry.hpp"
#include "link/json_dom.hpp"

namespace tlvn::link {

// Module::status of `module`, joined with a check of the same module that is
// already running.
[[nodiscard]] boost::asio::awaitable<ModuleStatus> shared_status_check(std::shared_ptr<Module> module,
                                                                       std::shared_ptr<const ModuleContext> ctx);

// build_host_status written as compact JSON, joined with one that is already
// running: every command that waits for the same build shares its text, so a
// burst of host status commands costs one build and one serialisation.
[[nodiscard]] boost::asio::awaitable<std::shared_ptr<const std::string>> shared_host_status(
    std::shared_ptr<const ModuleRegistry> registry, std::shared_ptr<const ModuleContext> ctx);

}  // namespace tlvn::link
