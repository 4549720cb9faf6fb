#pragma once
// The health check (polls a loopback HTTP endpoint until it answers 2xx) and
// the HTTP forward (one HTTP request on the controller's behalf, to loopback
// or to hosts the operator allowed in TLVN_HTTP_FORWARD_ALLOWED_HOSTS), both
// on libcurl, each transfer on the blocking pool.
//
// Forwarding judges a URL by libcurl's own parser and then pins the
// connection to the host and port it approved, so no second reading of the
// URL can send the request elsewhere. A host name is resolved once, every
// address it gives is judged as a literal one would be, and the connection
// goes to those addresses only, so a name that is (or is rebound to) a
// link-local address reaches nothing. Redirects are followed here, hop by
// hop, each target judged the same way; the health probe's redirects too.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"

namespace tlvn::docker {

inline constexpr std::size_t kForwardBodyCap = 8u << 20;
inline constexpr int kMaxForwardRedirects = 5;

// libcurl's process-wide set-up, once. Called where the module is built, so
// OpenSSL's first use is never on a pool thread (whose thread state would
// then outlive every owner).
void prepare_http_client();

struct HttpForwardAllowEntry {
  std::string host;  // lower-case
  std::optional<std::uint16_t> port;
  bool operator==(const HttpForwardAllowEntry&) const = default;
};

// A URL that may be requested: libcurl's normalised form of it and the host
// (no brackets, lower-case) and port the connection must go to.
struct ForwardTarget {
  std::string url;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  // Filled by pin_forward_target: where the connection may go.
  std::vector<boost::asio::ip::address> addresses;
};

// Success, or the refusal text ("http_forward: ...").
[[nodiscard]] std::expected<ForwardTarget, std::string> check_forward_target(
    std::string_view url, std::span<const HttpForwardAllowEntry> allow);

// A host name's addresses, or the resolver's error text. Blocking.
using HostResolver =
    std::function<std::expected<std::vector<boost::asio::ip::address>, std::string>(const std::string& host)>;
// The system's resolver (getaddrinfo).
[[nodiscard]] HostResolver system_host_resolver();

struct PinFailure {
  std::string text;      // "http_forward: ..."
  bool refused = false;  // the target is not allowed, rather than unreachable
};

// Fills target.addresses for a target check_forward_target approved: a
// literal address as it is, "localhost" as 127.0.0.1 and ::1, a name as
// `resolve` gives it now. A name with any link-local address among them is
// refused. Blocking.
[[nodiscard]] std::expected<void, PinFailure> pin_forward_target(ForwardTarget& target, const HostResolver& resolve);

struct HttpForwardRequest {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;  // as the caller wrote the names
  std::string body;                            // sent for POST, PUT and PATCH only
};

struct HttpForwardReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, printable values only
  std::string body;                            // the bytes as they came
};

struct HttpForwardFailure {
  std::string text;
  // The request itself is at fault (a refused first target, a method or
  // header that is no HTTP token): the caller's payload was bad.
  bool bad_request = false;
};

// One request, redirects followed hop by hop within `allow`. A cancelled
// caller stops the transfer within about a second.
[[nodiscard]] boost::asio::awaitable<std::expected<HttpForwardReply, HttpForwardFailure>> forward_http(
    HttpForwardRequest request, std::vector<HttpForwardAllowEntry> allow,
    HostResolver resolve = system_host_resolver());

struct HealthCheckRequest {
  std::uint16_t port = 0;
  std::string path;
  std::uint64_t timeout_ms = 0;
};

// Probes GET http://127.0.0.1:{port}{path} every 5 s (pauses on `clock`)
// until a 2xx (success) or the deadline (the time-out text). A path that does
// not begin with "/" can never be probed (it would change the authority of
// the URL) and ends with the time-out text. A redirect is followed only to a
// target that forwarding would allow (judged against `allow`); any other ends
// that probe unanswered.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> run_health_check(
    HealthCheckRequest request, ClockPtr clock, std::vector<HttpForwardAllowEntry> allow = {},
    HostResolver resolve = system_host_resolver());

}  // namespace tlvn::docker
