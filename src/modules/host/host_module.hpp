#pragma once
// The host module: the controller browses the node's directories and creates
// new ones, always within the fixed folder policy. Stateless; the
// file-system work runs on the blocking pool.
#include <array>
#include <string_view>

#include "link/commands/command_table.hpp"

namespace tlvn::modules {

class HostModule final : public link::TableModule<HostModule> {
 public:
  static constexpr std::string_view kName = "host";

  [[nodiscard]] std::string_view name() const override { return kName; }
  [[nodiscard]] link::ModuleStatus status(const link::ModuleContext& ctx) const override;
  // A fixed text, or one read from memory and the environment.
  [[nodiscard]] bool status_is_immediate() const override { return true; }

 private:
  Reply host_mkdir(link::CommandPayload payload, Context ctx);
  Reply host_browse(link::CommandPayload payload, Context ctx);

 public:
  static constexpr auto kCommandTable = std::to_array<link::CommandRow<HostModule>>({
      {"cmd:host_mkdir", link::kNoTimeLimit, &HostModule::host_mkdir},
      {"cmd:host_browse", link::kNoTimeLimit, &HostModule::host_browse},
  });
};

}  // namespace tlvn::modules
