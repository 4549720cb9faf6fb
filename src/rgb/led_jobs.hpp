#pragma once
// The LED jobs: one effect, a batch of effects started together, locate and
// clear, and the start-up replay of durable effects. Every job but the replay
// runs under the one LED operation lock (led_state.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "link/commands/module.hpp"
#include "rgb/discovery.hpp"
#include "rgb/durable_effect.hpp"
#include "rgb/led_state.hpp"
#include "rgb/rgb_controller.hpp"

namespace tlvn::rgb {

using Json = nlohmann::ordered_json;

struct LedTarget {
  std::uint32_t gpu_index = 0;
  LedGpuIdentity identity;
};

[[nodiscard]] link::ModuleError to_module_error(const RgbError& e);

[[nodiscard]] std::expected<Json, link::ModuleError> apply_led_effect(LedSessionState& session, std::uint32_t gpu_index,
                                                                      RgbController& controller,
                                                                      const LedEffectRequest& effect);
[[nodiscard]] std::expected<std::unique_ptr<RgbController>, link::ModuleError> prepare_led_controller(
    const RgbPlatform& platform, LedSessionState& session, std::uint32_t gpu_index, std::string_view pci_bdf);

[[nodiscard]] std::expected<Json, link::ModuleError> led_apply_task(const LedState& state, const LedTarget& target,
                                                                    const LedEffectRequest& effect,
                                                                    const std::filesystem::path& manifest_path);
[[nodiscard]] Json run_led_effect_batch(const LedState& state, std::span<const LedTarget> targets,
                                        const LedEffectRequest& effect, const std::filesystem::path& manifest_path);

[[nodiscard]] std::expected<Json, link::ModuleError> led_locate_task(const LedState& state, std::uint32_t gpu_index,
                                                                     const LedGpuIdentity& identity,
                                                                     const std::optional<LedEffectRequest>& restore,
                                                                     const std::filesystem::path& manifest_path);
[[nodiscard]] std::expected<Json, link::ModuleError> led_clear_task(const LedState& state, std::uint32_t gpu_index);
[[nodiscard]] std::expected<Json, link::ModuleError> clear_locate(LedSessionState& session, std::uint32_t gpu_index);

// Puts the stored effects back; the count, or why the stored state could not
// be read. Logs each skipped entry and each record that could not be replayed.
[[nodiscard]] std::expected<std::size_t, std::string> replay_durable_led_state(
    const LedState& state, std::span<const gpu::GpuInventoryEntry> inventory,
    const std::filesystem::path& manifest_path);

}  // namespace tlvn::rgb
