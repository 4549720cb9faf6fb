/*
 * Turns a gateway error kind into the parts of an HTTP reply, and holds two helpers that check
 * incoming request data. The status, code, message and extra header are each chosen by a switch on
 * the same kind_, so a new kind has to be considered in all four. The JSON body is built from the
 * message and code, while status and extra header are separate for the caller to apply. The
 * helpers keep no state: one classifies parser errors, the other extracts a bearer token.
 */
#include "gateway/relay/gateway_error.hpp"

#include <boost/beast/http/error.hpp>
#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tlvn::gateway {

unsigned GatewayError::status() const {
  switch (kind_) {
    case Kind::InvalidDataToken:
      return 401;
    case Kind::NoSuchEngineRoute:
      return 404;
    case Kind::EngineUnreachable:
      return 502;
    case Kind::PayloadTooLarge:
      return 413;
    case Kind::PeerServingForbidden:
      return 403;
    case Kind::PeerSessionBusy:
      return 429;
    case Kind::InvalidByteRange:
      return 416;
    case Kind::RegistryAuthRequired:
      return 401;
    case Kind::MethodNotAllowed:
      return 405;
    case Kind::Draining:
      return 503;
    case Kind::MalformedRequest:
      return 400;
    case Kind::RequestTimeout:
      return 408;
  }
  // Reached only when kind_ matches no case. The switch has no default, so compilers that check
  // enum switches can warn when a new kind is left out.
  return 500;
}

// The views point at string literals, so they stay valid after the error object is gone. Both 401
// kinds share "unauthorized"; clients can tell them apart by message or by the www-authenticate
// header.
std::string_view GatewayError::code() const {
  switch (kind_) {
    case Kind::InvalidDataToken:
      return "unauthorized";
    case Kind::NoSuchEngineRoute:
      return "not_found";
    case Kind::EngineUnreachable:
      return "bad_gateway";
    case Kind::PayloadTooLarge:
      return "payload_too_large";
    case Kind::PeerServingForbidden:
      return "forbidden";
    case Kind::PeerSessionBusy:
      return "too_many_requests";
    case Kind::InvalidByteRange:
      return "range_not_satisfiable";
    case Kind::RegistryAuthRequired:
      return "unauthorized";
    case Kind::MethodNotAllowed:
      return "method_not_allowed";
    case Kind::Draining:
      return "gateway_draining";
    case Kind::MalformedRequest:
      return "bad_request";
    case Kind::RequestTimeout:
      return "request_timeout";
  }
  return "internal";
}

std::string GatewayError::message() const {
  switch (kind_) {
    case Kind::InvalidDataToken:
      return "missing or invalid data token";
    case Kind::NoSuchEngineRoute:
      return "no such engine route";
    case Kind::EngineUnreachable:
      // text_ is added as a detail here, whereas MalformedRequest uses it as the whole message.
      return "engine unreachable: " + text_;
    case Kind::PayloadTooLarge:
      return "request body exceeds the " + std::to_string(kRelayBodyCap) + "-byte cap";
    case Kind::PeerServingForbidden:
      return "peer file serving is forbidden";
    case Kind::PeerSessionBusy:
      return "another peer transfer session is active";
    case Kind::InvalidByteRange:
      return "invalid byte range";
    case Kind::RegistryAuthRequired:
      return "registry authentication required";
    case Kind::MethodNotAllowed:
      return "method not allowed";
    case Kind::Draining:
      return "gateway generation is draining";
    case Kind::MalformedRequest:
      return text_;
    case Kind::RequestTimeout:
      return "request sent too slowly";
  }
  return {};
}

std::optional<std::pair<std::string, std::string>> GatewayError::extra_header() const {
  switch (kind_) {
    case Kind::PeerSessionBusy:
      return std::pair<std::string, std::string>{"retry-after", "1"};
    case Kind::InvalidByteRange:
      return std::pair<std::string, std::string>{"content-range", "bytes */" + std::to_string(size_)};
    case Kind::RegistryAuthRequired:
      return std::pair<std::string, std::string>{"www-authenticate", "Basic realm=\"tlvn\""};
    default:
      return std::nullopt;
  }
}

std::string GatewayError::body() const {
  // ordered_json keeps insertion order, so the fields come out as message, type, code.
  nlohmann::ordered_json inner;
  inner["message"] = message();
  inner["type"] = "gateway_error";
  inner["code"] = code();
  nlohmann::ordered_json outer;
  outer["error"] = std::move(inner);
  // An engine's error text may hold bytes that are not UTF-8.
  return outer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool malformed_request_head(const boost::system::error_code& ec) {
  namespace http = boost::beast::http;
  // Error numbers have meaning only within their category, so the cast below is valid only once ec
  // is known to belong to Beast's HTTP category.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::bad_line_ending:
    case http::error::bad_method:
    case http::error::bad_target:
    case http::error::bad_version:
    case http::error::bad_field:
    case http::error::bad_value:
    case http::error::bad_content_length:
    case http::error::bad_transfer_encoding:
    case http::error::bad_obs_fold:
    case http::error::multiple_content_length:
      return true;
    // Other HTTP errors, such as end_of_stream or body_limit, do not count as a malformed head.
    default:
      return false;
  }
}

// The result is a view, so the header's characters must outlive it.
std::optional<std::string_view> parse_bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view value = *authorization;
  for (const char c : value) {
    // Bytes from 0x80 up are refused whether char is signed (negative, below 0x20) or unsigned
    // (above 0x7e).
    if ((c < 0x20 && c != '\t') || c > 0x7e) return std::nullopt;
  }
  // Only the first space splits scheme from token: "Bearer abc" splits at 6, leaving "abc".
  // "Bearer" alone, or followed by a tab and no space, yields nothing.
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!util::iequals_ascii(value.substr(0, space), "bearer")) return std::nullopt;
  const auto token = util::trim(value.substr(space + 1));
  if (token.empty()) return std::nullopt;
  return token;
}

}  // namespace tlvn::gateway
