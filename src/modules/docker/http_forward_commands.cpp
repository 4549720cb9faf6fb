/*
 * Translates between command payloads and the Docker area's HTTP forwarding and health check. Each
 * command reads its payload, builds a plain request, awaits the transfer and turns the outcome
 * into JSON or a module error. The allow list is prepared separately, once, when the module is
 * built, and handed in with each call.
 */
#include "modules/docker/http_forward_commands.hpp"

#include "docker/docker_payloads.hpp"
#include "link/commands/command_payload.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

// Hosts are lower-cased because host names are compared without regard to case: "Node.Local" is
// stored as "node.local".
std::vector<docker::HttpForwardAllowEntry> forward_allow_list(std::span<const link::ForwardHostEntry> entries) {
  std::vector<docker::HttpForwardAllowEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    docker::HttpForwardAllowEntry entry{util::to_lower_ascii(e.host), std::nullopt};
    // An entry without a port keeps nullopt, so "no port given" stays distinct from a port of 0.
    if (e.has_port) entry.port = e.port;
    out.push_back(std::move(entry));
  }
  return out;
}

asio::awaitable<ModuleResult> forward_http_request(std::vector<docker::HttpForwardAllowEntry> allow,
                                                   link::CommandPayload payload, docker::HostResolver resolve) {
  auto read = link::read_payload<docker::payloads::HttpForwardPayload>(payload);
  if (!read) co_return std::unexpected(std::move(read).error());
  docker::HttpForwardRequest request{std::move(read->url), std::move(read->method), std::move(read->headers),
                                     std::move(read->body)};
  auto forward = docker::forward_http(std::move(request), std::move(allow), std::move(resolve));
  auto reply = co_await std::move(forward);
  if (!reply) {
    auto failure = std::move(reply).error();
    // The flag separates a request that was itself unacceptable, reported as a bad payload, from
    // other failures, so the controller can tell the two apart.
    if (failure.bad_request) co_return std::unexpected(ModuleError::bad_payload(std::move(failure.text)));
    co_return std::unexpected(ModuleError::other(std::move(failure.text)));
  }
  Json headers = Json::object();
  for (auto& [name, value] : reply->headers) headers[name] = std::move(value);
  Json out = Json::object();
  out["status"] = reply->status;
  out["headers"] = std::move(headers);
  // A response body may hold any bytes, but a JSON string must be valid UTF-8. The conversion is
  // lossy, so a binary body does not come back byte for byte.
  out["body"] = util::lossy_utf8(reply->body);
  co_return out;
}

asio::awaitable<ModuleResult> run_health_check(link::CommandPayload payload, ClockPtr clock,
                                               std::vector<docker::HttpForwardAllowEntry> allow,
                                               docker::HostResolver resolve) {
  auto read = link::read_payload<docker::payloads::HealthCheckPayload>(payload);
  if (!read) co_return std::unexpected(std::move(read).error());
  docker::HealthCheckRequest request{read->port, std::move(read->path), read->timeout_ms};
  auto check = docker::run_health_check(std::move(request), std::move(clock), std::move(allow), std::move(resolve));
  auto healthy = co_await std::move(check);
  // A check that does not succeed becomes a command error carrying the Docker area's text. Success
  // has nothing to report beyond itself, hence the null reply.
  if (!healthy) co_return std::unexpected(ModuleError::other(std::move(healthy).error()));
  co_return Json(nullptr);
}

}  // namespace tlvn::modules
