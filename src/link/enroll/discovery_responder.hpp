#pragma once
// The node's answer to LAN discovery on the controller's behalf: while
// switched on, it listens for Query datagrams of one cluster on a UDP port of
// the host network and answers each with an Announce describing the
// controller. Whoever configures it and the responder task share only two
// latest-value channels: the configuration (configure -> responder) and the
// responder's status (responder -> configure).
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/enroll/latest_value.hpp"
#include "core/clock.hpp"

namespace tlvn::link {

// A validated relay configuration plus the generation configure() gives it.
struct RelayConfig {
  bool enabled = false;
  std::string cluster = "default";
  std::string host;
  bool host_detected = false;
  std::uint16_t mtls_port = 8443;
  std::string spki_pin;
  std::string enrollment_mode = "disabled";
  std::optional<std::string> enrollment_expires_at;
  std::vector<std::string> directed_authorities;
  std::uint16_t discovery_port = 48700;
  std::uint64_t generation = 0;
};

struct RelayStatus {
  std::optional<std::string> error;
  std::uint64_t generation = 0;
  bool active = false;
};

class DiscoveryResponder {
 public:
  DiscoveryResponder();
  // Closes the configuration channel: the responder task ends.
  ~DiscoveryResponder();
  DiscoveryResponder(const DiscoveryResponder&) = delete;
  DiscoveryResponder& operator=(const DiscoveryResponder&) = delete;

  // The responder task: serves each configuration in turn, pacing its answers
  // to one address by `clock`, until this object goes.
  [[nodiscard]] boost::asio::awaitable<void> run(ClockPtr clock) const;

  // Hands `config` (its generation set here) to the responder and waits up to
  // two seconds for its status under that configuration; the error text when
  // it gives none.
  [[nodiscard]] boost::asio::awaitable<std::expected<RelayStatus, std::string>> configure(RelayConfig config);

  // Waits on the configuration that no write has woken yet (the responder
  // holds one while it serves).
  [[nodiscard]] std::size_t configuration_waits() const { return config_->waiting(); }

 private:
  std::shared_ptr<LatestValue<RelayConfig>> config_;
  std::shared_ptr<LatestValue<RelayStatus>> status_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace tlvn::link
