/*
 * Reads JSON text into launch records, driven by constant tables of keys and accepted words. The
 * read_json overloads pass a table and the target's members to the shared reader and hand its
 * error back to the caller. read_health_check starts from optional text instead and turns such an
 * error into an empty optional.
 */
#include "engine_launch/launch_records.hpp"

namespace tlvn::engine {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

constexpr JsonField kHealthCheckFields[] = {{"path", true}, {"port_source", true}, {"port"}};
constexpr JsonRecord kHealthCheckRecord{"struct HealthCheckConfig", kHealthCheckFields, UnknownKeys::Skip};

// Same order as the enumerators of EngineRuntimeKind: "docker" is index 0 like Docker, "process"
// index 1 like Process. Keep the two in step.
constexpr std::string_view kRuntimeTexts[] = {"docker", "process"};
constexpr std::string_view kDeviceOrders[] = {"pci_bus_id"};
constexpr std::string_view kPolicyActionTypes[] = {"cuda_device_order"};
constexpr util::JsonTaggedEnum kPolicyActionEnum{"internally tagged enum EnginePolicyAction", "type",
                                                 kPolicyActionTypes};
// The one record of a launch recipe that refuses a key it does not know.
constexpr JsonField kCudaDeviceOrderFields[] = {{"value", true}, {"engine_families", true}, {"runtimes", true}};
// Unknown keys are denied here, so the tag key "type", which sits in the same object as the three
// fields, has to be named too.
constexpr JsonRecord kCudaDeviceOrderRecord{"struct variant EnginePolicyAction::CudaDeviceOrder",
                                            kCudaDeviceOrderFields, UnknownKeys::Deny, "type"};

// "pci_bus_id", the only device order there is.
struct DeviceOrderText {};
JsonResult<void> read_json(JsonReader& r, DeviceOrderText&) {
  const auto order = r.unit_variant(kDeviceOrders, "enum CudaDeviceOrder");
  if (!order) return std::unexpected(order.error());
  return {};
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, HealthCheckConfig& h) {
  return util::read_record(r, kHealthCheckRecord, h.path, h.port_source, h.port);
}

JsonResult<void> read_json(JsonReader& r, EngineRuntimeKind& k) {
  return util::read_unit_variant(r, kRuntimeTexts, "enum EngineRuntime", k);
}

JsonResult<void> read_json(JsonReader& r, EnginePolicyAction& a) {
  // The tag first: a wrong type names the variant before any key is read.
  const auto variant = r.variant_tag(kPolicyActionEnum);
  if (!variant) return std::unexpected(variant.error());
  CudaDeviceOrder& order = a.cuda_device_order;
  // Arguments follow the order of kCudaDeviceOrderFields. The value is only checked against the
  // accepted words, so a temporary takes its place and nothing of it is stored.
  return util::read_record(r, kCudaDeviceOrderRecord, DeviceOrderText{}, order.engine_families, order.runtimes);
}

std::optional<HealthCheckConfig> read_health_check(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto config = util::read_json_text<HealthCheckConfig>(*text);
  if (!config) return std::nullopt;
  return std::move(*config);
}

}  // namespace tlvn::engine
