#pragma once
// The refusals of the data gateway and of the model-transfer listener: one
// family with a fixed status, code and message per case, answered as one
// compact JSON body
//   {"error":{"message":"...","type":"gateway_error","code":"..."}}
// with "content-type: application/json" and, for a few cases, one extra header.
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tlvn::gateway {

// The largest request body the engine relay collects.
inline constexpr std::uint64_t kRelayBodyCap = 67108864;

class GatewayError {
 public:
  enum class Kind : std::uint8_t {
    InvalidDataToken,
    NoSuchEngineRoute,
    EngineUnreachable,
    PayloadTooLarge,
    PeerServingForbidden,
    PeerSessionBusy,
    InvalidByteRange,
    RegistryAuthRequired,
    MethodNotAllowed,
    Draining,
    MalformedRequest,
    RequestTimeout,
  };

  static GatewayError invalid_data_token() { return GatewayError(Kind::InvalidDataToken); }
  static GatewayError no_such_engine_route() { return GatewayError(Kind::NoSuchEngineRoute); }
  static GatewayError engine_unreachable(std::string text) {
    return GatewayError(Kind::EngineUnreachable, std::move(text));
  }
  static GatewayError payload_too_large() { return GatewayError(Kind::PayloadTooLarge); }
  static GatewayError peer_serving_forbidden() { return GatewayError(Kind::PeerServingForbidden); }
  static GatewayError peer_session_busy() { return GatewayError(Kind::PeerSessionBusy); }
  static GatewayError invalid_byte_range(std::uint64_t file_size) {
    return GatewayError(Kind::InvalidByteRange, {}, file_size);
  }
  static GatewayError registry_auth_required() { return GatewayError(Kind::RegistryAuthRequired); }
  static GatewayError method_not_allowed() { return GatewayError(Kind::MethodNotAllowed); }
  static GatewayError draining() { return GatewayError(Kind::Draining); }
  // A request whose body's end cannot be found: the caller's fault.
  static GatewayError malformed_request() {
    return GatewayError(Kind::MalformedRequest, "malformed request body framing");
  }
  // A request head that HTTP's grammar refuses (a bare LF for a line end,
  // a length and chunks together, two lengths that differ).
  // A request head or body sent more slowly than the listener's least rate.
  static GatewayError request_timeout() { return GatewayError(Kind::RequestTimeout); }
  static GatewayError malformed_request_head() {
    return GatewayError(Kind::MalformedRequest, "malformed request head");
  }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] unsigned status() const;
  [[nodiscard]] std::string_view code() const;
  [[nodiscard]] std::string message() const;
  // Name (lower case) and value of the case's own header, if it has one.
  [[nodiscard]] std::optional<std::pair<std::string, std::string>> extra_header() const;
  // The compact JSON body.
  [[nodiscard]] std::string body() const;

  bool operator==(const GatewayError&) const = default;

 private:
  explicit GatewayError(Kind kind, std::string text = {}, std::uint64_t size = 0)
      : kind_(kind), text_(std::move(text)), size_(size) {}
  Kind kind_;
  std::string text_;        // EngineUnreachable, MalformedRequest
  std::uint64_t size_ = 0;  // InvalidByteRange
};

// Whether a failed read of a request head failed on what the caller sent
// (its syntax or framing), not on the connection (closed, timed out, too
// large): such a caller is told so with malformed_request_head before its
// connection ends.
[[nodiscard]] bool malformed_request_head(const boost::system::error_code& ec);

// The token of an "authorization" value "Bearer <token>": the value must be
// visible ASCII (spaces allowed), the scheme before the first space "bearer"
// in any case, the token the trimmed rest and not empty. Nothing otherwise.
// The token is a view into `authorization`.
[[nodiscard]] std::optional<std::string_view> parse_bearer_token(std::optional<std::string_view> authorization);

}  // namespace tlvn::gateway
