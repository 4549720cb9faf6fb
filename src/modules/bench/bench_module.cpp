#include "modules/bench/bench_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus BenchModule::status(const link::ModuleContext&) const {
  if (signing_key_) return {kName, true, "signing key present; bench binary verified before every exec"};
  return {kName, false, "unavailable: no TLVN_UPDATE_PUBKEY embedded \u2014 cannot verify the bench binary"};
}

}  // namespace tlvn::modules
