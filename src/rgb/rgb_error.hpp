#pragma once
// The one error type of the RGB layer: transport failures, colour texts, and
// what a controller refuses. Its display is what replies and logs carry.
#include <string>
#include <utility>

namespace tlvn::rgb {

struct RgbError {
  enum class Kind { NoController, I2c, InvalidColor, Unsupported };

  Kind kind;
  std::string detail;

  static RgbError no_controller(std::string d) { return {Kind::NoController, std::move(d)}; }
  static RgbError i2c(std::string d) { return {Kind::I2c, std::move(d)}; }
  static RgbError invalid_color(std::string d) { return {Kind::InvalidColor, std::move(d)}; }
  static RgbError unsupported(std::string d) { return {Kind::Unsupported, std::move(d)}; }

  friend bool operator==(const RgbError&, const RgbError&) = default;
};

[[nodiscard]] std::string rgb_error_to_string(const RgbError& e);

}  // namespace tlvn::rgb
