#pragma once
// The appcontainer module: keeps the node's own application container in line
// with the manifest, patches the manifest, and updates either that container
// or, on a node without one, the worker's own executable (signed self-update,
// ending in a restart or a handover to a replacement process). Stateless
// between commands; disk and docker work runs on the blocking pool.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "link/commands/module.hpp"

namespace tlvn::modules {

class AppContainerModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "appcontainer";
  // The embedded update key, or nothing: a self-update is then refused.
  explicit AppContainerModule(std::optional<std::string> update_key) : update_key_(std::move(update_key)) {}

  static constexpr std::array<std::string_view, 3> kCommands = {
      "cmd:host_apply",
      "cmd:host_update",
      "cmd:host_manifest",
  };

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  // Hands the reply's receipt on: a restart waits until its reply was written.
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;

 private:
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_command(
      std::string kind, link::Json payload, std::shared_ptr<link::ReplyReceipt> receipt,
      std::shared_ptr<const link::ModuleContext> ctx);
  std::optional<std::string> update_key_;
};

}  // namespace tlvn::modules
