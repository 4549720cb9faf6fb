#pragma once
// cmd:lan_discovery_config: the payload read into the configuration of the
// link's discovery responder, which this module owns and starts with the
// connection, and the responder's status written back.
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "link/commands/command_table.hpp"
#include "link/enroll/discovery_responder.hpp"

namespace tlvn::modules {

using link::RelayConfig;
using link::RelayStatus;

// The payload as a RelayConfig (generation 0), or the bad-payload text.
[[nodiscard]] std::expected<RelayConfig, std::string> parse_lan_discovery_config(const link::Json& payload);

class DiscoveryRelayModule final : public link::TableModule<DiscoveryRelayModule> {
 public:
  static constexpr std::string_view kName = "discovery_relay";

  // The responder runs on `executor` when one is given (a test's own thread),
  // else on the connection's executor from the module context; it paces its
  // answers by `clock`, else by the module context's.
  explicit DiscoveryRelayModule(std::optional<boost::asio::any_io_executor> executor = std::nullopt,
                                ClockPtr clock = nullptr);
  ~DiscoveryRelayModule() override;

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

  // Waits on the configuration that no write has woken yet (the responder
  // holds one while it serves).
  [[nodiscard]] std::size_t configuration_waits_for_tests() const { return responder_->configuration_waits(); }

 private:
  Reply lan_discovery_config(link::CommandPayload payload, Context ctx);
  // "bad payload: unsupported command: <kind>".
  link::ModuleError unlisted_kind(std::string_view kind) const override;

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<DiscoveryRelayModule>>({
      {"cmd:lan_discovery_config", link::kNoTimeLimit, &DiscoveryRelayModule::lan_discovery_config},
  });

 private:
  std::optional<boost::asio::any_io_executor> executor_;
  ClockPtr clock_;
  std::unique_ptr<link::DiscoveryResponder> responder_;
};

}  // namespace tlvn::modules
