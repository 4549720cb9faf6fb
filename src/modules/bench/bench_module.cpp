#include "modules/bench/bench_module.hpp"

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

link::ModuleStatus BenchModule::status(const link::ModuleContext&) const {
  // No update signing key is built into this executable yet, so the bench
  // program could not be verified before it runs.
  return {kName, false, "unavailable: no TLVN_UPDATE_PUBKEY embedded \u2014 cannot verify the bench binary"};
}

}  // namespace tlvn::modules
