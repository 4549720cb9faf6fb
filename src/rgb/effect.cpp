/*
 * Parses LED effect requests from JSON and converts colors and directions to and from text.
 * parse_led_effect hands each color to parse_hex_color and the two percentages to
 * parse_percent_field, and gives up at the first error. Color faults arise as RgbError and become
 * plain text through rgb_error_to_string.
 */
#include "rgb/effect.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace tlvn::rgb {

namespace {

// Takes both letter cases and returns -1 for anything else, which parse_hex_color tests before it
// combines digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string rgb_error_to_string(const RgbError& e) {
  switch (e.kind) {
    case RgbError::Kind::NoController:
      return "no controllable RGB controller for " + e.detail;
    case RgbError::Kind::I2c:
      return "i2c error: " + e.detail;
    case RgbError::Kind::InvalidColor:
      return "invalid color: " + e.detail;
    case RgbError::Kind::Unsupported:
      return "unsupported: " + e.detail;
  }
  // A kind without a case above yields its bare detail.
  return e.detail;
}

std::string_view direction_text(Direction d) { return d == Direction::Left ? "left" : "right"; }

std::expected<Rgb, RgbError> parse_hex_color(std::string_view text) {
  const auto refuse = [&] {
    return std::unexpected(
        RgbError::invalid_color("expected 6 hex digits without '#', got " + util::debug_quoted(text)));
  };
  // The length is in bytes, so "#ff8000" with 7 is refused. The check also keeps the indexing
  // below in bounds.
  if (text.size() != 6) return refuse();
  std::uint8_t bytes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return refuse();
    // For "ff8000" the pairs give 15*16+15 = 255, 8*16+0 = 128 and 0, so the result is Rgb{255,
    // 128, 0}.
    bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return Rgb{bytes[0], bytes[1], bytes[2]};
}

// Each channel is padded to two digits, so 5 becomes "05" and parse_hex_color can read the result
// back.
std::string format_hex_color(Rgb color) { return fmt::format("{:02x}{:02x}{:02x}", color.r, color.g, color.b); }

std::expected<std::optional<std::uint8_t>, std::string> parse_percent_field(const nlohmann::json& object,
                                                                            std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Only a non-negative JSON integer counts: 50.0, -1 and "50" are refused
  // like null.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 100)
    return static_cast<std::uint8_t>(it->get<std::uint64_t>());
  // The range test above works on the full 64-bit value. Narrowing first would turn 300 into 44
  // and accept it.
  return std::unexpected(fmt::format("{} must be an integer from 0 to 100", key));
}

std::expected<LedEffectRequest, std::string> parse_led_effect(const nlohmann::json& object) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  // A payload that is not an object is treated as an empty one, and so fails with "missing or
  // invalid effect".
  const nlohmann::json& obj = object.is_object() ? object : kEmpty;
  LedEffectRequest req;

  const auto effect = obj.find("effect");
  if (effect == obj.end() || !effect->is_string() || effect->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("missing or invalid effect"));
  }
  req.effect = effect->get<std::string>();

  // A "colors" value that is not an array is ignored as if absent, yet a non-string inside the
  // array is an error. "direction" is likewise ignored unless it is a string, while speed and
  // brightness refuse a wrong type.
  if (const auto colors = obj.find("colors"); colors != obj.end() && colors->is_array()) {
    req.colors.reserve(colors->size());
    for (const auto& c : *colors) {
      if (!c.is_string()) return std::unexpected(std::string("effect colors must be hex strings"));
      auto parsed = parse_hex_color(c.get_ref<const std::string&>());
      if (!parsed) return std::unexpected(rgb_error_to_string(parsed.error()));
      req.colors.push_back(*parsed);
    }
  }

  if (const auto dir = obj.find("direction"); dir != obj.end() && dir->is_string()) {
    const auto& text = dir->get_ref<const std::string&>();
    if (text == "left") {
      req.direction = Direction::Left;
    } else if (text == "right") {
      req.direction = Direction::Right;
    } else {
      return std::unexpected("direction must be \"left\" or \"right\", got " + util::debug_quoted(text));
    }
  }

  auto speed = parse_percent_field(obj, "speed");
  if (!speed) return std::unexpected(std::move(speed.error()));
  // The inner optional is copied as it is, so an absent key leaves the field empty and does not
  // become 0.
  req.speed = *speed;
  auto brightness = parse_percent_field(obj, "brightness");
  if (!brightness) return std::unexpected(std::move(brightness.error()));
  req.brightness = *brightness;
  return req;
}

}  // namespace tlvn::rgb
