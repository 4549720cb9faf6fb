#pragma once
// The process-wide switch of the LAN image registry: off at start, never on
// disk, untouched by reconnects. Only the registry module's command writes
// it; the registry service reads it once per request.
namespace tlvn::gateway {

[[nodiscard]] bool lan_registry_enabled();
void set_lan_registry_enabled(bool enabled);

}  // namespace tlvn::gateway
