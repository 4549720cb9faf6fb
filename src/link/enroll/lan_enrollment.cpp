/*
 * Finds a controller over UDP and enrolls with it over HTTPS, using the pin from its announcement.
 * run_lan_discovery resolves the given URLs to IPv4 targets, queries them and returns the first
 * announcement that comes from one of them and parses. enroll_via_discovery takes such an
 * announcement, posts a certificate request and either gets the identity at once or polls a claim
 * until it is decided. Both ways lead to verify_ca_against_pin, and only a reply that passes is
 * handed to persist_issued_identity.
 */
#include "link/enroll/lan_enrollment.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/race.hpp"
#include "core/use_tuple.hpp"
#include "link/enroll/enroll_http_client.hpp"
#include "link/enroll/enrollment_replies.hpp"
#include "link/enroll/enrollment_steps.hpp"
#include "link/session/controller_url.hpp"
#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
constexpr log::Logger kLanEnrollmentLog{"tolvane_worker::enroll"};

// The host name stays with the address because each query carries it. Equality covers both, so two
// names for one address remain two targets, while the same pair is kept once.
struct DiscoveryTarget {
  udp::endpoint address;
  std::string host;
  auto operator<=>(const DiscoveryTarget&) const = default;
};

// A URL that does not parse, times out or fails to resolve is skipped, not reported. The limit
// applies to each lookup: three URLs at 2 s each may take about 6 s.
asio::awaitable<std::vector<DiscoveryTarget>> resolve_targets(std::vector<std::string> urls, std::uint16_t port,
                                                              std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<DiscoveryTarget> targets;
  for (const auto& url : urls) {
    auto endpoint = parse_controller_url(url);
    if (!endpoint) continue;
    udp::resolver resolver(executor);
    asio::steady_timer timer(executor, limit);
    auto resolved = co_await tlvn::race(resolver.async_resolve(endpoint->host, std::to_string(port), use_tuple),
                                        timer.async_wait(use_tuple));
    if (resolved.index() != 0) continue;
    auto [ec, results] = std::get<0>(std::move(resolved));
    if (ec) continue;
    for (const auto& entry : results) {
      const auto address = entry.endpoint();
      // The discovery socket is opened for IPv4, so other addresses could not be queried through
      // it.
      if (!address.address().is_v4()) continue;
      DiscoveryTarget target{address, endpoint->host};
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) targets.push_back(std::move(target));
    }
  }
  co_return targets;
}

asio::awaitable<void> send_queries(udp::socket& socket, const std::vector<DiscoveryTarget>& targets,
                                   const std::string& cluster) {
  for (const auto& target : targets) {
    auto query = serialize_discovery_query(cluster, target.host);
    if (!query) continue;
    auto [ec, sent] = co_await socket.async_send_to(asio::buffer(*query), target.address, use_tuple);
    (void)ec;
    (void)sent;
  }
}

WorkerResult<void> unexpected_status(std::uint16_t status, std::string_view body, const std::string& secret) {
  const std::string secrets[] = {secret};
  return std::unexpected(WorkerError::enroll_http(status, redact_reply_body(body, secrets)));
}

}  // namespace

// An empty result stands for no usable target, a socket that could not be set up, or a deadline
// that passed; the caller cannot tell them apart.
asio::awaitable<std::optional<DiscoveredController>> run_lan_discovery(std::chrono::milliseconds limit,
                                                                       std::string cluster,
                                                                       std::vector<std::string> controller_urls,
                                                                       std::uint16_t discovery_port) {
  const auto targets = co_await resolve_targets(std::move(controller_urls), discovery_port, limit);
  if (targets.empty()) co_return std::nullopt;

  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(udp::v4(), ec);
  if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) co_return std::nullopt;
  // Counted from here, so time spent resolving names does not shorten the wait for answers.
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::array<std::uint8_t, kDiscoveryDatagramMax> buffer{};
  asio::steady_timer timer(executor);
  for (;;) {
    co_await send_queries(socket, targets, cluster);
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) co_return std::nullopt;
    // The deadline is absolute, so a stray datagram does not extend the wait. When the timer wins,
    // the loop comes round and leaves at the check above.
    timer.expires_at(deadline);
    udp::endpoint sender;
    auto received = co_await tlvn::race(socket.async_receive_from(asio::buffer(buffer), sender, use_tuple),
                                        timer.async_wait(use_tuple));
    if (received.index() != 0) continue;
    auto [recv_ec, size] = std::get<0>(received);
    if (recv_ec) continue;
    // Address and port must both match a queried target; an announcement sent from another port is
    // ignored.
    const bool from_target =
        std::any_of(targets.begin(), targets.end(), [&](const DiscoveryTarget& t) { return t.address == sender; });
    if (!from_target) continue;
    // Only the first size bytes belong to this datagram; the rest of the buffer may be left from
    // an earlier one. An announcement that does not parse keeps the loop going.
    if (auto announce = deserialize_announce(std::span(buffer.data(), size), cluster)) co_return announce;
  }
}

asio::awaitable<WorkerResult<void>> enroll_via_discovery(EnrollmentMetadata metadata, DiscoveredController announce,
                                                         std::string cluster, DiscoveryEnrollmentOptions options) {
  // Refused locally, before a key is generated or a connection opened.
  if (announce.enrollment_mode == EnrollmentMode::Disabled)
    co_return std::unexpected(WorkerError::enroll_http(403, "controller discovery enrollment is disabled"));

  auto basis = co_await prepare_enrollment_request();
  if (!basis) co_return std::unexpected(basis.error());
  auto tls = build_pinned_tls_client_config(announce.spki_pin, std::nullopt);
  if (!tls) co_return std::unexpected(tls.error());

  nlohmann::ordered_json body;
  body["csr"] = basis->material.csr_pem;
  body["cluster"] = cluster;
  body["installation_id"] = basis->installation_id;
  body["metadata"]["hostname"] = metadata.hostname;
  body["metadata"]["display_name"] = metadata.display_name;
  body["metadata"]["gpu_summary"] = metadata.gpu_summary;

  // Refers into announce, which the coroutine holds by value, so it stays valid across the waits.
  const auto& host = announce.host;
  const auto port = announce.mtls_port;
  auto reply = co_await enroll_post_json(*tls, host, port, "/enroll/discovery", body.dump());
  if (!reply) co_return std::unexpected(reply.error());

  // Filled either by a direct 200 or 201 or by a later claim poll; the check after the branches
  // treats both alike.
  std::string issued_body;
  if (reply->status == 200 || reply->status == 201) {
    issued_body = std::move(reply->body);
  } else if (reply->status == 202) {
    auto pending = read_pending_enroll_response(reply->body);
    if (!pending) co_return std::unexpected(pending.error());
    // The pin is compared already here, before the claim secret is sent back in a poll.
    if (pending->status != "pending" || pending->spki_pin != announce.spki_pin)
      co_return std::unexpected(
          WorkerError::pin_verification("pending enrollment response changed the discovery CA pin"));
    kLanEnrollmentLog.info("LAN enrollment is awaiting administrator approval",
                           {{"request_id", pending->request_id}, {"expires_at", pending->expires_at}});

    const std::string claim_path = "/enroll/requests/" + pending->request_id + "/claim";
    const std::string secret = pending->claim_secret;
    // Passed along so that a claim reply echoing the secret cannot bring it into an error text.
    const std::string secrets[] = {secret};
    nlohmann::ordered_json claim;
    claim["claim_secret"] = secret;
    const std::string claim_body = claim.dump();
    // The first poll waits this long, then the delay doubles up to the cap: d, 2d, 4d and so on.
    auto delay = kClaimPollFirstDelay;
    for (;;) {
      co_await options.clock->sleep(delay);
      auto answer = co_await enroll_post_json(*tls, host, port, claim_path, claim_body);
      if (!answer) co_return std::unexpected(answer.error());
      if (answer->status == 200) {
        issued_body = std::move(answer->body);
        break;
      }
      if (answer->status != 202) co_return unexpected_status(answer->status, answer->body, secret);
      auto state = read_claim_status_response(answer->body, secrets);
      if (!state) co_return std::unexpected(state.error());
      switch (claim_status_of(state->status)) {
        case ClaimStatus::Pending:
        case ClaimStatus::Approved:
          // Approved but not yet issued: the certificate follows on a later poll.
          delay = std::min(delay * 2, kClaimPollMaxDelay);
          // Goes on with the polling loop; the other cases return, so no listed status drops out
          // of the switch.
          continue;
        case ClaimStatus::Rejected:
          co_return std::unexpected(WorkerError::tokenless_refused(state->reason.value_or("rejected")));
        case ClaimStatus::Expired:
          co_return std::unexpected(WorkerError::enroll_http(403, state->reason.value_or("expired")));
        case ClaimStatus::Unknown:
          co_return std::unexpected(WorkerError::identity_store("unknown enrollment claim status: " + state->status));
      }
    }
  } else {
    // A body without a code gives nullopt, which is unequal to the expected text and so leads to
    // the general error.
    if (error_body_code(reply->body) == std::optional<std::string>(kDiscoveryIpBlockedCode))
      co_return std::unexpected(WorkerError::tokenless_refused("this source IP was rejected by the controller"));
    co_return unexpected_status(reply->status, reply->body, {});
  }

  auto issued = verify_ca_against_pin(issued_body, announce.spki_pin);
  if (!issued) co_return std::unexpected(issued.error());
  co_return co_await persist_issued_identity(std::move(options.identity_dir), host, port, std::move(*issued),
                                             std::move(basis->material.key_pem));
}

}  // namespace tlvn::link
