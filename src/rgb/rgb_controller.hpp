#pragma once
// What every board's RGB controller offers, whoever made the chip: fixed
// facts (driver, chip, zones, restore capability, mode table) that read no
// hardware, and five operations that talk to the chip. A controller owns its
// bus and is used by one thread at a time.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/effect.hpp"
#include "rgb/i2c_bus.hpp"
#include "rgb/rgb_error.hpp"

namespace tlvn::rgb {

struct RgbMode {
  std::string_view key;
  std::string_view label;
  std::uint8_t min_colors = 0;
  std::uint8_t max_colors = 0;
  // A set flag means the parameter is required, a clear one that it is refused.
  bool speed = false;
  bool brightness = false;
  bool direction = false;
};

// Which of speed, brightness and direction an effect carries.
enum class EffectParamForm : std::uint8_t {
  None,
  Speed,
  Brightness,
  Direction,
  SpeedBrightness,
  SpeedDirection,
  BrightnessDirection,
  SpeedBrightnessDirection,
};

[[nodiscard]] EffectParamForm param_form_of(bool speed, bool brightness, bool direction);
[[nodiscard]] std::string_view param_form_name(EffectParamForm form);

// An effect request matched against a controller's mode table: the key exists,
// the colour count fits, and the request carries exactly the form's values.
struct ValidatedEffect {
  LedEffectRequest request;
  EffectParamForm form = EffectParamForm::None;

  [[nodiscard]] std::uint8_t speed() const { return request.speed.value_or(0); }
  [[nodiscard]] std::uint8_t brightness() const { return request.brightness.value_or(0); }
  [[nodiscard]] Direction direction() const { return request.direction.value_or(Direction::Left); }
};

// The first byte names the driver that took it (its tag); the rest is the
// driver's own record.
using RgbSnapshot = std::vector<std::uint8_t>;

class RgbController {
 public:
  virtual ~RgbController() = default;
  [[nodiscard]] virtual std::string_view driver_id() const = 0;
  [[nodiscard]] virtual std::string_view chip_name() const = 0;
  [[nodiscard]] virtual unsigned zone_count() const = 0;
  [[nodiscard]] virtual std::string_view restore_capability() const = 0;
  [[nodiscard]] virtual std::expected<void, RgbError> set_static_color(std::uint32_t packed) = 0;
  [[nodiscard]] virtual std::expected<RgbSnapshot, RgbError> snapshot() = 0;
  [[nodiscard]] virtual std::expected<void, RgbError> restore(const RgbSnapshot& snapshot) = 0;
  [[nodiscard]] virtual std::expected<void, RgbError> turn_off() = 0;
  [[nodiscard]] virtual std::span<const RgbMode> modes() const = 0;
  [[nodiscard]] virtual std::expected<void, RgbError> set_effect(const ValidatedEffect& effect) = 0;
};

// The colour at `index`, packed; past the end the last colour, none at all black.
[[nodiscard]] std::uint32_t color_at(std::span<const Rgb> colors, std::size_t index);

// Matches a request against a mode table: the key byte for byte, then the
// colour count (above 255 counted as 255), then speed, brightness, direction.
[[nodiscard]] std::expected<ValidatedEffect, RgbError> check_effect_parameters(const LedEffectRequest& request,
                                                                               std::span<const RgbMode> modes);

[[nodiscard]] RgbError unexpected_param_form(std::string_view key, EffectParamForm form);

[[nodiscard]] RgbSnapshot snapshot_with_tag(std::uint8_t tag, std::span<const std::uint8_t> bytes);
// The record after the tag, or "restore called with a snapshot from a
// different controller" for an empty or foreign snapshot.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, RgbError> snapshot_payload(const RgbSnapshot& snapshot,
                                                                                      std::uint8_t tag);

}  // namespace tlvn::rgb
