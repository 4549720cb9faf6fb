#pragma once
// The host module: the controller browses the node's directories and creates
// new ones, always within the fixed folder policy. Stateless; the
// file-system work runs on the blocking pool.
#include <array>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class HostModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "host";
  static constexpr std::array<std::string_view, 2> kCommands = {
      "cmd:host_mkdir",
      "cmd:host_browse",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }
};

}  // namespace tlvn::modules
