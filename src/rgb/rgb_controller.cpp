/*
 * Checks effect requests against a controller's mode table and frames snapshots with a driver tag.
 * A request is validated first, and the resulting ValidatedEffect, with its parameter form, is
 * what a controller's set_effect receives; a form the controller does not expect is reported
 * through a shared error. Snapshots are built with the tag in front and opened again only if that
 * tag matches. The functions keep no state and touch no hardware.
 */
#include "rgb/rgb_controller.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace tlvn::rgb {

EffectParamForm param_form_of(bool speed, bool brightness, bool direction) {
  // The table is indexed by bits: speed 1, brightness 2, direction 4. Speed with direction gives 1
  // | 4 = 5, SpeedDirection. The enum is numbered differently (Direction is 3, SpeedBrightness 4),
  // so the index cannot simply be cast to the enum.
  constexpr EffectParamForm kForms[8] = {
      EffectParamForm::None,
      EffectParamForm::Speed,
      EffectParamForm::Brightness,
      EffectParamForm::SpeedBrightness,
      EffectParamForm::Direction,
      EffectParamForm::SpeedDirection,
      EffectParamForm::BrightnessDirection,
      EffectParamForm::SpeedBrightnessDirection,
  };
  return kForms[(speed ? 1 : 0) | (brightness ? 2 : 0) | (direction ? 4 : 0)];
}

std::string_view param_form_name(EffectParamForm form) {
  switch (form) {
    case EffectParamForm::None:
      return "none";
    case EffectParamForm::Speed:
      return "speed";
    case EffectParamForm::Brightness:
      return "brightness";
    case EffectParamForm::Direction:
      return "direction";
    case EffectParamForm::SpeedBrightness:
      return "speed+brightness";
    case EffectParamForm::SpeedDirection:
      return "speed+direction";
    case EffectParamForm::BrightnessDirection:
      return "brightness+direction";
    case EffectParamForm::SpeedBrightnessDirection:
      return "speed+brightness+direction";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return "none";
}

std::uint32_t color_at(std::span<const Rgb> colors, std::size_t index) {
  // Must come first: with no colours, size() - 1 would wrap round to a huge index. With two
  // colours, index 5 gives the second.
  if (colors.empty()) return 0;
  return colors[std::min(index, colors.size() - 1)].packed();
}

std::expected<ValidatedEffect, RgbError> check_effect_parameters(const LedEffectRequest& request,
                                                                 std::span<const RgbMode> modes) {
  const auto mode = std::ranges::find_if(modes, [&](const RgbMode& m) { return m.key == request.effect; });
  if (mode == modes.end()) return std::unexpected(RgbError::unsupported("unknown RGB effect " + request.effect));
  // The table's limits are bytes, so 300 colours count as 255: they pass a mode whose maximum is
  // 255, and otherwise the error text says 255.
  const std::size_t count = std::min<std::size_t>(request.colors.size(), 255);
  if (count < mode->min_colors || count > mode->max_colors) {
    return std::unexpected(RgbError::unsupported(
        fmt::format("effect {} expects {}..={} colors, got {}", mode->key, mode->min_colors, mode->max_colors, count)));
  }
  const struct {
    bool wanted;
    bool present;
    std::string_view name;
  } params[] = {
      {mode->speed, request.speed.has_value(), "speed"},
      {mode->brightness, request.brightness.has_value(), "brightness"},
      {mode->direction, request.direction.has_value(), "direction"},
  };
  for (const auto& p : params) {
    // A missing required value and a surplus one are both refused, and the first mismatch in table
    // order decides the message.
    if (p.wanted != p.present) {
      return std::unexpected(RgbError::unsupported(
          fmt::format("effect {} {} parameter {}", mode->key, p.wanted ? "requires" : "does not accept", p.name)));
    }
  }
  // The loop has shown that the values present equal the mode's flags, so a form taken from the
  // request is also the mode's form.
  return ValidatedEffect{
      request, param_form_of(request.speed.has_value(), request.brightness.has_value(), request.direction.has_value())};
}

RgbError unexpected_param_form(std::string_view key, EffectParamForm form) {
  return RgbError::unsupported(
      fmt::format("effect {} has unexpected validated parameter form {}", key, param_form_name(form)));
}

RgbSnapshot snapshot_with_tag(std::uint8_t tag, std::span<const std::uint8_t> bytes) {
  RgbSnapshot s;
  s.reserve(bytes.size() + 1);
  s.push_back(tag);
  s.insert(s.end(), bytes.begin(), bytes.end());
  return s;
}

std::expected<std::span<const std::uint8_t>, RgbError> snapshot_payload(const RgbSnapshot& snapshot, std::uint8_t tag) {
  // The empty test guards front(), which is undefined on an empty vector.
  if (snapshot.empty() || snapshot.front() != tag) {
    return std::unexpected(RgbError::unsupported("restore called with a snapshot from a different controller"));
  }
  return std::span<const std::uint8_t>(snapshot).subspan(1);
}

}  // namespace tlvn::rgb
