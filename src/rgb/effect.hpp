#pragma once
// LED effect requests as the controller sends them, and the text form of a
// colour ("ff8000": red, green, blue; no '#').
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/rgb_error.hpp"

namespace tlvn::rgb {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;

  // Packed as the controllers take it: red in the lowest byte, then green,
  // then blue; the top byte is zero.
  [[nodiscard]] constexpr std::uint32_t packed() const {
    return std::uint32_t{r} | (std::uint32_t{g} << 8) | (std::uint32_t{b} << 16);
  }
  [[nodiscard]] static constexpr Rgb unpack(std::uint32_t c) {
    return {static_cast<std::uint8_t>(c & 0xff), static_cast<std::uint8_t>((c >> 8) & 0xff),
            static_cast<std::uint8_t>((c >> 16) & 0xff)};
  }
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

enum class Direction : std::uint8_t { Left = 0, Right = 1 };

[[nodiscard]] std::string_view direction_text(Direction d);

struct LedEffectRequest {
  std::string effect;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<Direction> direction;

  friend bool operator==(const LedEffectRequest&, const LedEffectRequest&) = default;
};

// Reads `effect`, `colors`, `direction`, `speed`, `brightness` in that order
// and stops at the first fault; the message is what follows "bad payload: ".
[[nodiscard]] std::expected<LedEffectRequest, std::string> parse_led_effect(const nlohmann::json& object);

// Absent key: nothing. Present (null included): an integer 0 to 100 or the
// message "<key> must be an integer from 0 to 100".
[[nodiscard]] std::expected<std::optional<std::uint8_t>, std::string> parse_percent_field(const nlohmann::json& object,
                                                                                          std::string_view key);

[[nodiscard]] std::expected<Rgb, RgbError> parse_hex_color(std::string_view text);
[[nodiscard]] std::string format_hex_color(Rgb color);

}  // namespace tlvn::rgb
