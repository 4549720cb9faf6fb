// The registry's decisions on a request head: its method, its registry
// grant (carried as the password of Basic credentials) and its path.
#include <boost/beast/http/message.hpp>

#include "gateway/image_reference.hpp"
#include "gateway/relay/gateway_route.hpp"
#include "transfer_rules/transfer_grant.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {

namespace {

constexpr std::string_view kRegistryUser = "registry";

// True for an empty text too. A byte above 0x7f is refused whether char is signed (it is then
// below 0x20) or unsigned (above 0x7e).
bool visible_ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The password of valid "registry" Basic credentials.
std::optional<std::string> registry_password(const RequestHead& head) {
  const auto it = head.find(http::field::authorization);
  if (it == head.end()) return std::nullopt;
  const std::string_view value = it->value();
  constexpr std::string_view kBasic = "Basic ";
  if (!visible_ascii(value) || !value.starts_with(kBasic)) return std::nullopt;
  auto decoded = util::base64_decode(value.substr(kBasic.size()));
  if (!decoded || !util::is_valid_utf8(*decoded)) return std::nullopt;
  // Splits at the first colon, so the password may hold colons itself: "registry:a:b" gives "a:b".
  const auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (std::string_view(*decoded).substr(0, colon) != kRegistryUser) return std::nullopt;
  auto password = decoded->substr(colon + 1);
  if (password.empty()) return std::nullopt;
  return password;
}

// Every failure, from a missing header to a grant of another kind, ends in the same false, which
// the caller answers with registry_auth_required. The grant must also name the peer as its
// destination, so a grant made out to one node does not serve another, and a peer with no identity
// is refused.
bool grant_opens_registry(const RequestHead& head, const std::optional<std::string>& identity,
                          const GatewayContext& context) {
  const auto password = registry_password(head);
  if (!password) return false;
  const auto key = context.data_token->load();
  const auto node = context.node_id->load();
  const auto grant = transfer::verify_transfer_grant(*password, *key, *node, transfer::unix_time_millis());
  if (!grant || grant->kind != kRegistryUser) return false;
  return identity && grant->dest_node_id == *identity;
}

}  // namespace

std::expected<RegistryRoute, GatewayError> choose_registry_route(const RequestHead& head, std::string_view path,
                                                                 const std::optional<std::string>& peer_worker_identity,
                                                                 const GatewayContext& context) {
  const bool is_head = head.method() == http::verb::head;
  // The method is judged before the grant, and the grant before the path: without a valid grant, a
  // GET gets the same answer for any path.
  if (head.method() != http::verb::get && !is_head) return std::unexpected(GatewayError::method_not_allowed());
  if (!grant_opens_registry(head, peer_worker_identity, context))
    return std::unexpected(GatewayError::registry_auth_required());

  if (path == "/v2/") return RegistryRoute{.kind = RegistryRoute::Kind::Base, .is_head = is_head};
  // Drops the four characters of "/v2/"; the path must be at least that long, since substr throws
  // past the end.
  const std::string_view rest = path.substr(4);
  constexpr std::string_view kManifests = "/manifests/";
  constexpr std::string_view kBlobs = "/blobs/";
  bool manifest = true;
  // The last marker splits the path, so a name may contain the marker's own text. For
  // "x/manifests/latest", at is 1 and the marker 11 long, so the reference starts at 12: "latest".
  // "/blobs/" is looked for only when "/manifests/" is nowhere in the rest.
  auto at = rest.rfind(kManifests);
  std::size_t marker = kManifests.size();
  if (at == std::string_view::npos) {
    manifest = false;
    at = rest.rfind(kBlobs);
    marker = kBlobs.size();
  }
  if (at == std::string_view::npos) return std::unexpected(GatewayError::no_such_engine_route());
  const auto name = rest.substr(0, at);
  const auto reference = rest.substr(at + marker);
  if (name.empty() || reference.empty()) return std::unexpected(GatewayError::no_such_engine_route());
  auto repository = decode_lan_repository(name);
  if (!repository) return std::unexpected(GatewayError::no_such_engine_route());
  return RegistryRoute{.kind = manifest ? RegistryRoute::Kind::Manifest : RegistryRoute::Kind::Blob,
                       .repository = std::move(*repository),
                       .reference = std::string(reference),
                       .is_head = is_head};
}

}  // namespace tlvn::gateway
