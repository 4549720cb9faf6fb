#pragma once
// LAN discovery enrollment: a node without an enrollment token joins a
// controller that it finds on its own network.
//
// run_lan_discovery asks the configured controller hosts directly, over UDP
// (one Query datagram per target, see discovery_datagrams.hpp), for their
// announcement; enroll_via_discovery then enrolls through it:
//
//   POST https://<host>:<mtls_port>/enroll/discovery
//     {"csr":"<PEM>","cluster":"...","installation_id":"...",
//      "metadata":{"hostname":"...","display_name":"...","gpu_summary":"..."}}
//   200/201  EnrollResponse: issued at once
//   202      {"request_id","claim_secret","status":"pending","expires_at","spki_pin"}
//            -> poll POST /enroll/requests/<request_id>/claim {"claim_secret":"..."}
//               after 1, 2, 4, 8, 10, 10, ... seconds:
//               200 EnrollResponse (issued), 202 {"status","reason"?}
//   other    {"error":{"code":"discovery_ip_blocked"}} or any body
//
// The claim secret is a credential of this one request: it is held in memory
// only and appears in no log record and no error text.
//
// Both are meant for the daemon's start-up (no identity yet) and for trust
// recovery after the controller replaced its CA; both run on the caller's task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/worker_error.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "core/clock.hpp"

namespace tlvn::link {

// The time limit both callers give.
inline constexpr std::chrono::milliseconds kLanDiscoveryLimit{5'000};
inline constexpr std::chrono::milliseconds kClaimPollFirstDelay{1'000};
inline constexpr std::chrono::milliseconds kClaimPollMaxDelay{10'000};

// Sends a directed query to every IPv4 address of every controller host, on
// `discovery_port` (the port of the address is not used), and returns the
// first valid announcement for `cluster` that comes back from one of those
// exact addresses and ports within `limit`. Addresses that do not parse or
// resolve are skipped. Every datagram that is ignored (wrong sender or port,
// not an announcement, another cluster) and every receive that times out or
// fails makes the whole batch of queries go out again. Never fails: every
// problem ends in no announcement. Binds 0.0.0.0, any port, for this call.
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> run_lan_discovery(
    std::chrono::milliseconds limit, std::string cluster, std::vector<std::string> controller_urls,
    std::uint16_t discovery_port);

// What the controller shows an administrator about the node.
struct EnrollmentMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;  // e.g. "2 GPU(s)"
};

struct DiscoveryEnrollmentOptions {
  std::filesystem::path identity_dir;
  // The claim poll's back-off waits go through this clock.
  ClockPtr clock = real_clock();
};

// Enrolls through an announcement; on success the identity has been written
// to options.identity_dir with controller_url "wss://host:mtls_port/ws/worker".
// A pending request is polled until the controller issues, rejects or expires
// it, or a claim fails; the loop has no limit of its own (drop the operation
// to give up). A restart forgets a pending request.
//
// Errors, besides those of the installation id, key, TLS set-up and
// transport (classified as for every enrollment request):
//   mode "disabled"                EnrollHttp 403 "controller discovery enrollment is disabled" (no request)
//   refused, "discovery_ip_blocked" TokenlessRefused "this source IP was rejected by the controller"
//   refused otherwise              EnrollHttp <status> <body>
//   pending reply unreadable       IdentityStore "pending enrollment response: ... — body=..." (claim secret redacted)
//   pending, not "pending" or another pin
//                                  PinVerification "pending enrollment response changed the discovery CA pin"
//   claim reply unreadable         IdentityStore "claim response: ... — body=..."
//   claim "rejected"               TokenlessRefused <reason or "rejected">
//   claim "expired"                EnrollHttp 403 <reason or "expired">
//   claim status unknown           IdentityStore "unknown enrollment claim status: <status>"
//   claim status not 200/202       EnrollHttp <status> <body>
//   issued reply                   see verify_ca_against_pin
// TokenlessRefused means: this node is not admitted without an explicit token.
[[nodiscard]] boost::asio::awaitable<WorkerResult<void>> enroll_via_discovery(EnrollmentMetadata metadata,
                                                                              DiscoveredController announce,
                                                                              std::string cluster,
                                                                              DiscoveryEnrollmentOptions options);

}  // namespace tlvn::link
