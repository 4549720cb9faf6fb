#pragma once
// cmd:health_check and cmd:http_forward: their payloads read into the typed
// requests of the Docker area's HTTP forward, and its results written back.
#include <boost/asio/awaitable.hpp>
#include <span>
#include <vector>

#include "docker/http_forward.hpp"
#include "link/commands/module.hpp"
#include "core/clock.hpp"
#include "link/session/registration_limits.hpp"

namespace tlvn::modules {

// The allow list as forwarding matches it: the parsed entries, hosts lower-cased.
[[nodiscard]] std::vector<docker::HttpForwardAllowEntry> forward_allow_list(
    std::span<const link::ForwardHostEntry> entries);

boost::asio::awaitable<link::ModuleResult> forward_http_request(
    std::vector<docker::HttpForwardAllowEntry> allow, link::CommandPayload payload,
    docker::HostResolver resolve = docker::system_host_resolver());

boost::asio::awaitable<link::ModuleResult> run_health_check(
    link::CommandPayload payload, ClockPtr clock, std::vector<docker::HttpForwardAllowEntry> allow = {},
    docker::HostResolver resolve = docker::system_host_resolver());

}  // namespace tlvn::modules
