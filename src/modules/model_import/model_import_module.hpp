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

#include "core/clock.hpp"
#include "import/import_environment.hpp"
#include "link/commands/command_table.hpp"

namespace tlvn::import {
class ModelImports;
}

namespace tlvn::modules {

// What the import needs of the connection: its node id, manifest, clock,
// outbound sender (activity records and the models event) and executor.
[[nodiscard]] import::ImportEnvironmentPtr import_environment(std::shared_ptr<const link::ModuleContext> ctx);

class ModelImportModule final : public link::TableModule<ModelImportModule> {
 public:
  static constexpr std::string_view kName = "model_import";
  static constexpr std::chrono::seconds kDisconnectBound{10};

  ModelImportModule();

  [[nodiscard]] std::string_view name() const override { return kName; }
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
  Reply probe_folder(link::CommandPayload payload, Context ctx);
  Reply import_folder(link::CommandPayload payload, Context ctx);
  Reply delete_units(link::CommandPayload payload, Context ctx);
  Reply cancel_import(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<ModelImportModule>>({
      {"cmd:probe_model_folder", link::kNoTimeLimit, &ModelImportModule::probe_folder},
      {"cmd:import_model_folder", link::kNoTimeLimit, &ModelImportModule::import_folder},
      {"cmd:delete_model_folder_units", link::kNoTimeLimit, &ModelImportModule::delete_units},
      {"cmd:cancel_model_import", link::kNoTimeLimit, &ModelImportModule::cancel_import},
  });

 private:
  std::shared_ptr<import::ModelImports> imports_;
  ClockPtr clock_ = real_clock();
};

}  // namespace tlvn::modules
