#pragma once
// The engine's own records inside a launch recipe: the health check that an
// engine's healthCheck text holds, and the policy actions the controller asks
// of an engine's environment. The launch reads them when it builds the engine.
//
//   HealthCheckConfig   {"path","port_source","port"?: u16}
//   EnginePolicyAction  {"type":"cuda_device_order","value":"pci_bus_id",
//                        "engine_families":[..],"runtimes":["docker"|"process"]}
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/strict_json.hpp"

namespace tlvn::engine {

struct HealthCheckConfig {
  std::string path;
  std::string port_source;
  std::optional<std::uint16_t> port;
  bool operator==(const HealthCheckConfig&) const = default;
};

enum class EngineRuntimeKind : std::uint8_t { Docker, Process };

// Asks for CUDA_DEVICE_ORDER=PCI_BUS_ID ("pci_bus_id" is the only order) for
// engines of the listed families under the listed runtimes.
struct CudaDeviceOrder {
  std::vector<std::string> engine_families;
  std::vector<EngineRuntimeKind> runtimes;
  bool operator==(const CudaDeviceOrder&) const = default;
};

// One variant so far; a new action type becomes a new alternative.
struct EnginePolicyAction {
  CudaDeviceOrder cuda_device_order;
  bool operator==(const EnginePolicyAction&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, HealthCheckConfig& h);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, EngineRuntimeKind& k);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, EnginePolicyAction& a);

// The health check of an engine's healthCheck text; none when the text is
// absent, not JSON or not a HealthCheckConfig (the launch then waits for no
// health check: none of these is an error).
[[nodiscard]] std::optional<HealthCheckConfig> read_health_check(const std::optional<std::string>& text);

}  // namespace tlvn::engine
