#include "modules/selfupdate/selfupdate_module.hpp"

#include "core/engine_runtime.hpp"
#include "handover/update_marker.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

SelfUpdateModule::SelfUpdateModule(std::optional<std::string> update_key, std::filesystem::path marker_path)
    : update_key_(std::move(update_key)), marker_path_(std::move(marker_path)) {}

link::ModuleStatus SelfUpdateModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "self-update unavailable in immutable process runtime"};
  if (!update_key_) return {kName, false, "not configured (no TLVN_UPDATE_PUBKEY embedded)"};
  const auto marker = handover::read_update_marker(marker_path_);
  if (marker && marker->state == handover::kMarkerRolledBack) {
    return {kName, true, "rolled back after crash loop: " + marker->rollback_reason.value_or("")};
  }
  if (marker && marker->state == handover::kMarkerFresh) {
    return {kName, true, "signing key present; update pending confirmation"};
  }
  return {kName, true, "signing key present"};
}

}  // namespace tlvn::modules
