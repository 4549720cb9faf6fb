// Deciding one data-gateway request: the registry path, the refused peer
// file path, the bearer check, and the engine relay's address.
#include <boost/beast/http/message.hpp>
#include <charconv>

#include "gateway/relay/gateway_http.hpp"
#include "gateway/relay/gateway_route.hpp"
#include "util/digest.hpp"

namespace tlvn::gateway {

namespace {

// The origin-form target as it is; for an absolute-form target, what
// follows its authority ("/" when nothing does).
std::string_view request_path_and_query(std::string_view target) {
  if (target.starts_with('/')) return target;
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return target.empty() ? std::string_view("/") : target;
  const auto path = target.find_first_of("/?", scheme + 3);
  if (path == std::string_view::npos) return "/";
  return target.substr(path);
}

std::string_view path_only(std::string_view path_and_query) {
  return path_and_query.substr(0, path_and_query.find('?'));
}

// Digits with an optional leading "+" (leading zeros allowed), 1 to 65535.
std::optional<std::uint16_t> relay_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

constexpr std::string_view kEnginePrefix = "/engine/";

// The scrape token is for an engine's metrics endpoint and nothing near it:
// a path that merely ends in "/metrics" can name any other engine route.
bool is_engine_metrics_path(std::string_view path) {
  if (!path.starts_with(kEnginePrefix)) return false;
  const auto rest = path.substr(kEnginePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || !relay_port(rest.substr(0, slash))) return false;
  return rest.substr(slash) == "/metrics";
}

bool bearer_allowed(const RequestHead& head, std::string_view path, const GatewayContext& context) {
  std::optional<std::string_view> header;
  if (auto it = head.find(http::field::authorization); it != head.end()) header = it->value();
  const auto token = parse_bearer_token(header);
  if (!token) return false;
  // Both comparisons run whatever the first gave, so the time taken says
  // nothing about which secret matched.
  // The token as this loop loaded it last, while it is still the one held:
  // no lock or reference count that every loop's requests share.
  bool ok = util::constant_time_equal(*token, current_value(*context.data_token));
  if (head.method() == http::verb::get && is_engine_metrics_path(path)) {
    const auto scrape = context.metrics_scrape_token->load();
    if (*scrape) ok = util::constant_time_equal(*token, **scrape) || ok;
  }
  return ok;
}

}  // namespace

FullResponse gateway_error_response(const GatewayError& error) {
  FullResponse res;
  res.result(error.status());
  res.version(11);
  res.set(http::field::content_type, "application/json");
  if (auto extra = error.extra_header()) res.set(extra->first, extra->second);
  res.body() = error.body();
  res.prepare_payload();
  return res;
}

GatewayRoute choose_gateway_route(const RequestHead& head, const GatewayContext& context) {
  const auto refused = [](GatewayError error) {
    return GatewayRoute{.kind = GatewayRoute::Kind::Refused, .refusal = std::move(error)};
  };
  const std::string_view target = head.target();
  const auto path_and_query = request_path_and_query(target);
  const auto path = path_only(path_and_query);
  // A fragment never belongs in a request target; the engine would read the
  // path differently from the one judged here.
  if (target.find('#') != std::string::npos) return refused(GatewayError::no_such_engine_route());

  // The registry authenticates by itself, before any bearer check.
  if (path == "/v2/" || path.starts_with("/v2/"))
    return GatewayRoute{.kind = GatewayRoute::Kind::Registry, .path = std::string(path)};
  if (path.starts_with("/files/")) return refused(GatewayError::no_such_engine_route());
  if (!bearer_allowed(head, path, context)) return refused(GatewayError::invalid_data_token());

  if (!path_and_query.starts_with(kEnginePrefix)) return refused(GatewayError::no_such_engine_route());
  const auto rest = path_and_query.substr(kEnginePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return refused(GatewayError::no_such_engine_route());
  const auto port = relay_port(rest.substr(0, slash));
  if (!port) return refused(GatewayError::no_such_engine_route());
  return GatewayRoute{.kind = GatewayRoute::Kind::Relay, .path = std::string(rest.substr(slash)), .port = *port};
}

boost::asio::awaitable<GatewayResponse> route_gateway_request(const RequestHead& head, RequestBodySource& body,
                                                              const std::optional<std::string>& peer_worker_identity,
                                                              const std::shared_ptr<GatewayContext>& context,
                                                              CallerWatch& watch) {
  GatewayRoute route = choose_gateway_route(head, *context);
  switch (route.kind) {
    case GatewayRoute::Kind::Refused:
      co_return gateway_error_response(*route.refusal);
    case GatewayRoute::Kind::Registry: {
      auto registry = serve_lan_registry(head, std::move(route.path), peer_worker_identity, context);
      co_return co_await std::move(registry);
    }
    case GatewayRoute::Kind::Relay:
      break;
  }
  auto relay = relay_to_engine(head, body, route.port, std::move(route.path), context, watch);
  auto relayed = co_await std::move(relay);
  if (!relayed) co_return gateway_error_response(relayed.error());
  co_return std::move(*relayed);
}

}  // namespace tlvn::gateway
