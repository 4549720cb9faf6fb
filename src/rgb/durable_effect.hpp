#pragma once
// Durable LED effects: how a stored effect names its GPU across reboots (the
// index may change, the uuid and the PCI address do not), the stored form of
// one effect in the worker state file's `ledEffects`, and its update.
//
// Stored form of one entry, keys in this order, optional ones left out:
//   {"gpuUuid": "gpu-…", "pciBdf": "0000:01:00.0", "gpuName": "nvidia …",
//    "vendor": "nvidia", "effect": "static", "colors": ["ff8000"],
//    "speed": 0..100, "brightness": 0..100, "direction": "left"|"right"}
// Any other key makes the entry unreadable; the nine values as an array in
// that order read the same.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/gpu_backend.hpp"
#include "rgb/effect.hpp"

namespace tlvn::rgb {

struct LedGpuIdentity {
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::optional<std::string> gpu_uuid;
  friend bool operator==(const LedGpuIdentity&, const LedGpuIdentity&) = default;
};

// Both uuids present: they decide. Otherwise address, name and vendor.
[[nodiscard]] bool same_gpu(const LedGpuIdentity& a, const LedGpuIdentity& b);

// A MIG instance is named by its parent's uuid: the lights belong to the board.
[[nodiscard]] std::optional<LedGpuIdentity> identity_of(const gpu::GpuInventoryEntry& entry);

// The identity of the GPU with this index today: "unknown GPU index N",
// "GPU N has no usable PCI bus id", or the inventory's own failure.
[[nodiscard]] std::expected<LedGpuIdentity, std::string> resolve_led_gpu_identity(std::uint32_t index,
                                                                                  const gpu::GpuBackend& backend);
// The same over an inventory already taken (a batch takes it once).
[[nodiscard]] std::expected<LedGpuIdentity, std::string> resolve_led_gpu_identity(
    std::uint32_t index, std::span<const gpu::GpuInventoryEntry> inventory);

struct LedEffectRecord {
  LedGpuIdentity identity;
  LedEffectRequest effect;
  friend bool operator==(const LedEffectRecord&, const LedEffectRecord&) = default;
};

// One entry as read, before its values are checked.
struct PersistedLedEffect {
  std::optional<std::string> gpu_uuid;
  std::string pci_bdf;
  std::string gpu_name;
  std::string vendor;
  std::string effect;
  std::vector<std::string> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<Direction> direction;
};

[[nodiscard]] std::expected<PersistedLedEffect, std::string> read_persisted_led_effect(
    const nlohmann::ordered_json& entry);
[[nodiscard]] std::expected<LedEffectRecord, std::string> validate_led_effect(const PersistedLedEffect& entry);
[[nodiscard]] std::expected<nlohmann::ordered_json, std::string> serialize_persisted_led_effect(
    const LedEffectRecord& record);

// Stores each record in place of the first valid entry naming the same GPU,
// or at the end; one read and at most one write of the worker state file
// (none when nothing changed and the file is already 0600).
[[nodiscard]] std::expected<void, std::string> persist_led_effects(const std::filesystem::path& manifest_path,
                                                                   std::span<const LedEffectRecord> records);
[[nodiscard]] std::expected<void, std::string> persist_led_effect(const std::filesystem::path& manifest_path,
                                                                  const LedGpuIdentity& identity,
                                                                  const LedEffectRequest& effect);

}  // namespace tlvn::rgb
