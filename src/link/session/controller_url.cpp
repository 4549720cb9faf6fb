/*
 * Checks controller addresses and turns them into a host and port, and back into a socket URL.
 * Both the strict check and the lenient parser trim the text and drop a known scheme first, then
 * part ways: the check refuses extra parts, the parser cuts off whatever follows the first slash.
 * The functions are pure, and neither path calls the other, so an address that must pass both has
 * to be given to both.
 */
#include "link/session/controller_url.hpp"

#include <array>

#include "util/text.hpp"

namespace tlvn::link {
namespace {

// No entry is a prefix of another, so their order does not affect the match. The comparison is
// case-sensitive.
constexpr std::array<std::string_view, 4> kSchemes = {"wss://", "https://", "ws://", "http://"};

std::string_view strip_scheme(std::string_view s) {
  for (auto scheme : kSchemes) {
    if (s.starts_with(scheme)) return s.substr(scheme.size());
  }
  return s;
}

constexpr std::string_view kAuthorityOnly =
    " \xE2\x80\x94 expected authority only (scheme://host:port; the worker adds /ws/worker itself)";

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused like empty text.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the 32-bit value from overflowing however long the text is:
    // "99999999" already stops at the fifth digit, with 99999.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

WorkerResult<ControllerEndpoint> parse_controller_url(std::string_view text) {
  auto rest = strip_scheme(util::trim(text));
  rest = rest.substr(0, rest.find('/'));
  ControllerEndpoint endpoint;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos) {
    const auto port = parse_port(rest.substr(colon + 1));
    // A colon promises a port: "node:" is an error, while plain "node" keeps the default of 8443.
    if (!port) return std::unexpected(WorkerError::config("bad port in " + std::string(text)));
    endpoint.host = std::string(rest.substr(0, colon));
    endpoint.port = *port;
  } else {
    endpoint.host = std::string(rest);
  }
  if (endpoint.host.empty()) return std::unexpected(WorkerError::config("no host in " + std::string(text)));
  return endpoint;
}

WorkerResult<void> validate_controller_authority(std::string_view address) {
  const auto rest = strip_scheme(util::trim(address));
  // Looked for before the path, so "node/ws/worker?x=1" is reported as carrying a query, not a
  // path.
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(WorkerError::config("controller URL " + std::string(address) + " carries a query/fragment" +
                                               std::string(kAuthorityOnly)));
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const auto path = rest.substr(slash + 1);
  // "node/" and "node/ws/worker" pass; "node/ws/worker/" does not, as the comparison is exact.
  if (path.empty() || path == "ws/worker") return {};
  return std::unexpected(WorkerError::config("controller URL " + std::string(address) + " carries a path (/" +
                                             std::string(path) + ")" + std::string(kAuthorityOnly)));
}

std::string worker_socket_url(std::string_view host, std::uint16_t port) {
  return "wss://" + std::string(host) + ":" + std::to_string(port) + "/ws/worker";
}

std::string controller_url_or_placeholder(std::string_view text) {
  auto endpoint = parse_controller_url(text);
  if (!endpoint) return "wss://invalid.localhost:0/ws/worker";
  return worker_socket_url(endpoint->host, endpoint->port);
}

}  // namespace tlvn::link
