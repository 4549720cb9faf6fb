#pragma once
// The sixteen command modules of one controller connection, built explicitly
// in their fixed order (no self-registration: its order would be undefined).
#include <array>
#include <memory>
#include <string_view>

#include "link/session/docker_module_state.hpp"
#include "link/commands/module_registry.hpp"

namespace tlvn::modules {

inline constexpr std::array<std::string_view, 16> kModuleOrder = {
    "discovery_relay", "monitor", "gpu_reintegration", "model_transfer", "docker", "hwctl", "pcie", "led",
    "host", "model_import", "registry", "appcontainer", "apps", "selfupdate", "staging", "bench"};

// New module objects for one connection, in kModuleOrder.
[[nodiscard]] std::shared_ptr<const link::ModuleRegistry> build_module_registry(link::DockerModuleState docker);

// The factory the connection manager hands to each connection.
[[nodiscard]] link::ModuleRegistryFactory module_registry_factory();

}  // namespace tlvn::modules
