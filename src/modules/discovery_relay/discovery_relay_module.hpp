#pragma once
// Lets the controller make an enrolled node answer LAN discovery for it: while
// switched on, the node listens for Query datagrams of one cluster on a UDP
// port of the host network and answers each with an Announce describing the
// controller. The command handler and the responder task share only two
// latest-value channels: the configuration (handler -> responder) and the
// responder's status (responder -> handlers).
#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/commands/module.hpp"
#include "link/link_clock.hpp"
#include "modules/discovery_relay/latest_value.hpp"

namespace tlvn::modules {

// A validated cmd:lan_discovery_config payload plus the generation the
// handler gave it.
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

// The payload as a RelayConfig (generation 0), or the bad-payload text.
[[nodiscard]] std::expected<RelayConfig, std::string> parse_lan_discovery_config(const link::Json& payload);

class DiscoveryRelayModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "discovery_relay";
  static constexpr std::array<std::string_view, 1> kCommands = {
      "cmd:lan_discovery_config",
  };

  // The responder runs on `executor` when one is given (a test's own thread),
  // else on the connection's executor from the module context; it paces its
  // answers by `clock`, else by the module context's.
  explicit DiscoveryRelayModule(std::optional<boost::asio::any_io_executor> executor = std::nullopt,
                                link::LinkClockPtr clock = nullptr);
  ~DiscoveryRelayModule() override;

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

  // Waits on the configuration that no write has woken yet (the responder
  // holds one while it serves).
  [[nodiscard]] std::size_t configuration_waits_for_tests() const { return config_->waiting(); }

 private:
  std::optional<boost::asio::any_io_executor> executor_;
  link::LinkClockPtr clock_;
  std::shared_ptr<LatestValue<RelayConfig>> config_;
  std::shared_ptr<LatestValue<RelayStatus>> status_;
  std::atomic<std::uint64_t> next_generation_{1};
};

}  // namespace tlvn::modules
