#pragma once
// The model_import module: the controller's door to importing model folders
// that lie on the host. It reads each command's payload into its typed
// request, hands it to the import (import/model_imports.hpp) with the
// connection's clock and sinks, and writes the result back as the reply; the
// end of the connection stops every running import.
#include <array>
#include <chrono>
#include <memory>
#include <string_view>

#include "import/import_environment.hpp"
#include "link/commands/module.hpp"
#include "core/clock.hpp"

namespace tlvn::import {
class ModelImports;
}

namespace tlvn::modules {

// What the import needs of the connection: its node id, manifest, clock,
// outbound sender (activity records and the models event) and executor.
[[nodiscard]] import::ImportEnvironmentPtr import_environment(std::shared_ptr<const link::ModuleContext> ctx);

class ModelImportModule final : public link::Module {
 public:
  static constexpr std::string_view kName = "model_import";
  static constexpr std::chrono::seconds kDisconnectBound{10};
  static constexpr std::array<std::string_view, 4> kCommands = {
      "cmd:probe_model_folder",
      "cmd:import_model_folder",
      "cmd:delete_model_folder_units",
      "cmd:cancel_model_import",
  };

  ModelImportModule();

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] std::span<const std::string_view> commands() const override { return kCommands; }
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle(
      std::string kind, link::Json payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> handle_payload(
      std::string kind, link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) override;
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // Starts nothing; keeps the connection's clock for the disconnect bound.
  [[nodiscard]] std::vector<link::TaskHandle> start(std::shared_ptr<const link::ModuleContext> ctx) override;
  // Cancels every running import and waits for each at most
  // kDisconnectBound: a job stuck in a read on a hung mount never reaches a
  // cancellation point, and the connection must still be able to reconnect.
  [[nodiscard]] boost::asio::awaitable<void> on_disconnect() override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> probe_folder(link::CommandPayload payload,
                                                                        std::shared_ptr<const link::ModuleContext> ctx);
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> delete_units(link::CommandPayload payload,
                                                                        std::shared_ptr<const link::ModuleContext> ctx);
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> import_folder(link::CommandPayload payload,
                                                                         std::shared_ptr<const link::ModuleContext> ctx);
  [[nodiscard]] boost::asio::awaitable<link::ModuleResult> cancel_import(link::CommandPayload payload);

  std::shared_ptr<import::ModelImports> imports_;
  ClockPtr clock_ = real_clock();
};

}  // namespace tlvn::modules
