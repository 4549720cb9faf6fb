#pragma once
// Controller addresses: the strict check applied to configured addresses, and
// the lenient parser that turns an address into the host and port to dial.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/worker_error.hpp"

namespace tlvn::link {

inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerEndpoint {
  std::string host;  // never empty
  std::uint16_t port = kDefaultControllerPort;
  bool operator==(const ControllerEndpoint&) const = default;
};

// "wss://", "https://", "ws://", "http://" or no scheme, then host[:port];
// a path is ignored and the port defaults to 8443. Every connection made from
// the result is TLS, whatever the scheme said.
[[nodiscard]] WorkerResult<ControllerEndpoint> parse_controller_url(std::string_view text);

// Refuses an address that carries more than scheme, host and port (a query,
// a fragment, or a path other than "/ws/worker"). Nothing is rewritten.
[[nodiscard]] WorkerResult<void> validate_controller_authority(std::string_view address);

// "wss://host:port/ws/worker".
[[nodiscard]] std::string worker_socket_url(std::string_view host, std::uint16_t port);
// worker_socket_url of the parsed text, or "wss://invalid.localhost:0/ws/worker".
[[nodiscard]] std::string controller_url_or_placeholder(std::string_view text);

// A decimal 16-bit number with an optional leading "+" and nothing else.
[[nodiscard]] std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tlvn::link
