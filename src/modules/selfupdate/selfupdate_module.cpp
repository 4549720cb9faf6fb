#include "modules/selfupdate/selfupdate_module.hpp"

#include "core/engine_runtime.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus SelfUpdateModule::status(const link::ModuleContext&) const {
  if (is_process_runtime()) return {kName, false, "self-update unavailable in immutable process runtime"};
  // No update signing key is built into this executable yet.
  return {kName, false, "not configured (no TLVN_UPDATE_PUBKEY embedded)"};
}

}  // namespace tlvn::modules
