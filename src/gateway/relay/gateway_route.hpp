#pragma once
// Where one data-gateway request goes, decided from its head alone (no I/O):
// the LAN registry, an engine's relay, or a refusal; and, for the registry,
// which manifest or blob its path and credentials open. The request's
// handlers act on these decisions; they stand apart so that any head at all
// can be put to them.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/relay/gateway_http.hpp"

namespace tlvn::gateway {

struct GatewayRoute {
  enum class Kind : std::uint8_t { Registry, Relay, Refused };
  Kind kind = Kind::Refused;
  std::string path;      // Registry: the request's path; Relay: what follows the port
  std::uint16_t port = 0;  // Relay: the engine's port
  std::optional<GatewayError> refusal;  // Refused
};
[[nodiscard]] GatewayRoute choose_gateway_route(const RequestHead& head, const GatewayContext& context);

struct RegistryRoute {
  enum class Kind : std::uint8_t { Base, Manifest, Blob };
  Kind kind = Kind::Base;
  std::string repository;  // Manifest: the repository the name stands for
  std::string reference;   // Manifest: a tag or digest; Blob: the digest
  bool is_head = false;
};
// The registry request at `path` ("/v2/..."), once its method and its
// registry grant (`peer_worker_identity` must be its destination) pass.
[[nodiscard]] std::expected<RegistryRoute, GatewayError> choose_registry_route(
    const RequestHead& head, std::string_view path, const std::optional<std::string>& peer_worker_identity,
    const GatewayContext& context);

}  // namespace tlvn::gateway
