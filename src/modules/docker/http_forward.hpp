#pragma once
// cmd:health_check (polls a loopback HTTP endpoint until it answers 2xx) and
// cmd:http_forward (one HTTP request on the controller's behalf, to loopback
// or to hosts the operator allowed in TLVN_HTTP_FORWARD_ALLOWED_HOSTS), both
// on libcurl, each transfer on the blocking pool.
//
// Forwarding judges a URL by libcurl's own parser and then pins the
// connection to the host and port it approved, so no second reading of the
// URL can send the request elsewhere; redirects are followed here, hop by
// hop, each target judged the same way.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "link/commands/module.hpp"
#include "link/link_clock.hpp"
#include "link/session/registration_limits.hpp"

namespace tlvn::modules {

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

// The allow list as forwarding matches it: the parsed entries, hosts lower-cased.
[[nodiscard]] std::vector<HttpForwardAllowEntry> forward_allow_list(std::span<const link::ForwardHostEntry> entries);

// A URL that may be requested: libcurl's normalised form of it and the host
// (no brackets, lower-case) and port the connection must go to.
struct ForwardTarget {
  std::string url;
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

// Success, or the refusal text ("http_forward: ...").
[[nodiscard]] std::expected<ForwardTarget, std::string> check_forward_target(
    std::string_view url, std::span<const HttpForwardAllowEntry> allow);

boost::asio::awaitable<link::ModuleResult> forward_http_request(std::vector<HttpForwardAllowEntry> allow,
                                                                link::CommandPayload payload);

// Probes GET http://127.0.0.1:{port}{path} every 5 s (pauses on `clock`)
// until a 2xx or the deadline. A path that does not begin with "/" can never
// be probed (it would change the authority of the URL) and ends with the
// time-out text.
boost::asio::awaitable<link::ModuleResult> run_health_check(link::CommandPayload payload, link::LinkClockPtr clock);

}  // namespace tlvn::modules
