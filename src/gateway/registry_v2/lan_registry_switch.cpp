/*
 * Keeps the switch in one atomic flag, so threads may read and set it without a lock.
 */
#include "gateway/registry_v2/lan_registry_switch.hpp"

#include <atomic>

namespace tlvn::gateway {

namespace {
std::atomic<bool> g_lan_registry_enabled{false};
}  // namespace

bool lan_registry_enabled() { return g_lan_registry_enabled.load(); }

void set_lan_registry_enabled(bool enabled) { g_lan_registry_enabled.store(enabled); }

}  // namespace tlvn::gateway
