// The data gateway's reading of a request head from a peer or a local
// client: the head as Beast parses it off the wire, then the route it takes
// (request target, bearer token, the registry's path and its Basic
// credentials holding a registry grant), the Connection header's list and
// the peer file server's byte range. Arbitrary bytes must be routed or
// refused without a fault; a relay names a port and a path that starts with
// "/", and a byte range lies inside the file.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/relay/gateway_route.hpp"
#include "transfer/serve/peer_file_rules.hpp"

namespace gw = tlvn::gateway;
namespace http = boost::beast::http;

namespace {

gw::GatewayContext& context() {
  static gw::GatewayContext* c = [] {
    auto* out = new gw::GatewayContext();
    out->data_token = std::make_shared<gw::TextHolder>(std::string("data-token-of-this-node"));
    out->metrics_scrape_token =
        std::make_shared<gw::OptionalTextHolder>(std::optional<std::string>("scrape-token-of-this-node"));
    out->node_id = std::make_shared<gw::TextHolder>(std::string("node-a"));
    return out;
  }();
  return *c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  parser.eager(false);
  boost::beast::error_code ec;
  (void)parser.put(boost::asio::buffer(data, size), ec);
  if (ec || !parser.is_header_done()) return 0;
  const gw::RequestHead& head = parser.get().base();

  const auto route = gw::choose_gateway_route(head, context());
  switch (route.kind) {
    case gw::GatewayRoute::Kind::Refused:
      if (!route.refusal) __builtin_trap();
      (void)gw::gateway_error_response(*route.refusal);
      break;
    case gw::GatewayRoute::Kind::Relay:
      if (route.port == 0 || !route.path.starts_with('/')) __builtin_trap();
      break;
    case gw::GatewayRoute::Kind::Registry:
      for (const std::optional<std::string>& peer : {std::optional<std::string>("node-b"), std::optional<std::string>()}) {
        auto registry = gw::choose_registry_route(head, route.path, peer, context());
        if (registry && registry->kind != gw::RegistryRoute::Kind::Base && registry->reference.empty())
          __builtin_trap();
      }
      break;
  }
  (void)gw::connection_listed_headers(head);
  std::optional<std::string_view> range;
  if (auto it = head.find(http::field::range); it != head.end()) range = it->value();
  for (const std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1000}, ~std::uint64_t{0}}) {
    auto r = tlvn::transfer::parse_byte_range(range, file_size);
    if (r && (r->start > file_size || r->length > file_size - r->start)) __builtin_trap();
  }
  return 0;
}
