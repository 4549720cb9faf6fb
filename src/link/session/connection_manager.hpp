#pragma once
// Keeps an enrolled node connected to its controller for the life of the
// process: reloads the identity before every attempt, chooses the URL
// (leader redirect, configured list round robin, the identity's own address,
// LAN search), runs one connection, reads how it ended and either reconnects
// at once or backs off (1 s doubling with jitter, capped at 30 s). A refused
// node or a controller that replaced its CA goes through trust recovery:
// the controller-managed local enrollment file first, then a directed LAN
// re-enrollment.
//
// The operations it drives (the connection itself, the enrollments, the LAN
// queries, the process-wide link tasks) come in through ConnectionManagerOps
// so that tests can script them; the daemon passes the real ones.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/identity_store.hpp"
#include "core/settings.hpp"
#include "core/worker_error.hpp"
#include "link/enroll/discovery_datagrams.hpp"
#include "link/session/inbound_handler.hpp"

namespace tlvn::link {

struct ConnectionManagerOps {
  // One controller connection to `url` as `identity` (connect limit and
  // keepalive 10 s each).
  std::function<boost::asio::awaitable<WorkerResult<ConnectionEnd>>(std::string url, Identity identity)> connect;
  // Token enrollment against `url`, persisting the new identity.
  std::function<boost::asio::awaitable<WorkerResult<void>>(std::string url, std::string token)> enroll_with_token;
  // Directed discovery of the controllers behind `targets` (5 s limit).
  std::function<boost::asio::awaitable<std::optional<DiscoveredController>>(
      std::string cluster, std::vector<std::string> targets, std::uint16_t discovery_port)>
      directed_discovery;
  // LAN enrollment through an announcement, persisting the new identity.
  std::function<boost::asio::awaitable<WorkerResult<void>>(DiscoveredController announce, std::string cluster)>
      enroll_via_discovery;
  // Starts the process-wide tasks of the controller link (renewal watchdog,
  // data gateway, model-transfer listener), once, detached. May be empty.
  std::function<void()> start_link_tasks;
  // Every wait of the manager (back-off, redirect pause) goes through this;
  // empty: a timer. Tests record the waits instead of sleeping them.
  std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> sleep;
  // Seed of the generator of the jitter added to each doubled back-off
  // (uniform, 0 to 999 ms); empty: seeded from the cryptographic source.
  // Nodes that lost the link together must not choose the same value, so it
  // is never derived from the clock. Tests fix it.
  std::optional<std::uint64_t> jitter_seed;
  // Ends the process (a drained replacement after an aborted handover);
  // empty: flush the standard streams and _Exit. Tests record the status.
  std::function<void(int status)> exit_process;
  // Stops the data gateway's admission and completes once its last stream has
  // ended (an aborted replacement's last step); empty: waits for the stream
  // count to reach 0.
  std::function<boost::asio::awaitable<void>()> drain_gateway;
};

// Runs until dropped; completes only with the error that ends it (the
// identity can no longer be loaded). Parks for good, still pending, after a
// LAN re-enrollment that the controller refused for want of an explicit token.
[[nodiscard]] boost::asio::awaitable<WorkerError> controller_connection_manager(WorkerSettings settings,
                                                                                std::filesystem::path identity_dir,
                                                                                ConnectionManagerOps ops);

// The LAN search used when no controller address is known: broadcast and
// loopback queries for `cluster` on `discovery_port` until the first accepted
// announce or the limit (10 s in the daemon).
[[nodiscard]] boost::asio::awaitable<std::optional<DiscoveredController>> search_lan_for_controller(
    std::string cluster, std::uint16_t discovery_port, std::chrono::milliseconds limit);

}  // namespace tlvn::link
