#pragma once
// The GPU backend's device count as a module availability, shared by the GPU
// modules: available when the count can be read, else unavailable with the
// backend's error text.
#include <cstdint>
#include <expected>
#include <string>

#include "link/commands/module_context.hpp"

namespace tlvn::modules {

[[nodiscard]] std::expected<std::uint32_t, std::string> gpu_device_count(const link::ModuleContext& ctx);

}  // namespace tlvn::modules
