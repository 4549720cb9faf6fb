// PNY and Palit boards: the Turing-Ada register chip, the Lovelace packet
// chip and the ARGB Epic-X with its per-LED packets. None can be read back.
#include <array>

#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

// The three chips share the driver name "pny" but not the tag: 0x9E here, 0x60 for Lovelace and
// 0x5E for Epic-X. Their snapshot is the tag alone, so the tag is what makes restore refuse a
// snapshot taken from one of the other two.
constexpr ChipFacts kPnyFacts{"pny", "PNY/Palit Turing-Ada", 1, false, 0x9E};
constexpr ChipFacts kLovelaceFacts{"pny", "PNY Lovelace", 3, false, 0x60};

// The trailing flags are speed, brightness and direction, and set_effect tests for the form they
// produce. Strobe sets the first two, so it arrives as SpeedBrightness. A flag changed here
// without the matching test lets a request pass validation and then fail in set_effect.
constexpr RgbMode kPnyModes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"color-cycle", "Color Cycle", 0, 0, true},
    {"strobe", "Strobe", 1, 1, true, true},
};
constexpr RgbMode kLovelaceModes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
    {"breathing", "Breathing", 1, 1, true},
    {"wave", "Wave", 0, 0, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
};
// The five animated keys must also stand in kRows inside set_effect, which supplies their mode
// byte and speed range.
constexpr RgbMode kEpicXModes[] = {
    {"off", "Off", 0, 0},
    {"direct", "Direct", 1, 1},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
    {"neon", "Neon", 0, 0, true, true},
    {"infinity", "Infinity", 0, 0, true, true},
    {"streamer", "Streamer", 0, 0, true, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true},
};

class PnyTuringAda final : public VendorController {
 public:
  PnyTuringAda(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kPnyFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override { return static_at(packed, 0x64); }
  // This is black through the static path at brightness 0x64, so register 0x60 ends at 1, while
  // the "off" effect writes 0 there.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kPnyModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    // Off and color-cycle carry no colours. color_at then yields black, so the unpacking can come
    // before the key is known.
    const Rgb c = Rgb::unpack(color_at(e.request.colors, 0));
    if (key == "off" && e.form == EffectParamForm::None) return regs({{0xE0, 0x00}, {0x60, 0x00}});
    if (key == "static" && e.form == EffectParamForm::Brightness) {
      return static_at(color_at(e.request.colors, 0), e.brightness());
    }
    if (key == "color-cycle" && e.form == EffectParamForm::Speed) return params({0x01, 0x00, e.speed(), 0x1F});
    // Speed is stretched from 0..100 to 0..255, so 50 becomes (50 * 255 + 50) / 100 = 128, while
    // brightness goes out as given. The nine bytes land in 0xE0 to 0xE8, with the colour in 0xE4
    // to 0xE6 as red, green, blue, unlike the order static_at uses.
    if (key == "strobe" && e.form == EffectParamForm::SpeedBrightness) {
      return params({0x02, 0x00, static_cast<std::uint8_t>(scale_percent(e.speed(), 0, 255)), 0x00, c.r, c.g, c.b,
                     e.brightness(), 0x05});
    }
    return std::unexpected(unexpected_param_form(key, e.form));
  }

 private:
  // The chip takes green after blue.
  std::expected<void, RgbError> static_at(std::uint32_t packed, std::uint8_t brightness) {
    const Rgb c = Rgb::unpack(packed);
    return regs({{0xE0, 0x00}, {0x60, 0x01}, {0x6C, c.r}, {0x6E, c.b}, {0x6D, c.g}, {0x6F, brightness}});
  }
  // Parameter byte i goes to register 0xE0 + i.
  std::expected<void, RgbError> params(std::initializer_list<std::uint8_t> bytes) {
    std::uint8_t reg = 0xE0;
    // A failed write ends the loop, and the registers already written keep their new values.
    for (const auto b : bytes) {
      if (auto r = send({reg++, b}); !r) return r;
    }
    return {};
  }
};

class PnyLovelace final : public VendorController {
 public:
  PnyLovelace(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kLovelaceFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    // The zone number travels in the fourth byte, one packet per zone, and the bound matches the
    // zone count in kLovelaceFacts. A failure at zone 1 leaves zone 0 already recoloured.
    for (std::uint8_t z = 0; z < 3; ++z) {
      if (auto r = send({0x02, 0x06, 0xFF, z, 0x00, c.r, c.g, c.b}); !r) return r;
    }
    return {};
  }
  std::expected<void, RgbError> turn_off() override { return send({0x02, 0, 0, 0, 0, 0, 0, 0}); }
  std::span<const RgbMode> modes() const override { return kLovelaceModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    const std::uint32_t first = color_at(e.request.colors, 0);
    const auto bright = static_cast<std::uint8_t>(scale_percent(e.brightness(), 0, 255));
    // The scale runs backwards: speed 0 sends `top` and speed 100 sends 0. For color-cycle, speed
    // 50 gives (50 * 178 + 50) / 100 = 89.
    const auto speed = [&](unsigned top) { return static_cast<std::uint8_t>(scale_percent(e.speed(), top, 0)); };
    if (key == "off" && e.form == EffectParamForm::None) return turn_off();
    if (key == "static" && e.form == EffectParamForm::None) return set_static_color(first);
    if (key == "color-cycle" && e.form == EffectParamForm::SpeedBrightness) return effect(0x03, bright, speed(178), 0);
    // Breathing accepts no brightness, so e.brightness() falls back to 0 and `bright` would be 0
    // too. The fixed 0xFF keeps the effect at the top of the range.
    if (key == "breathing" && e.form == EffectParamForm::Speed) return effect(0x02, 0xFF, speed(25), first);
    if (key == "wave" && e.form == EffectParamForm::SpeedBrightness) return effect(0x04, bright, speed(191), 0);
    if (key == "flashing" && e.form == EffectParamForm::SpeedBrightness) return effect(0x05, bright, speed(77), first);
    return std::unexpected(unexpected_param_form(key, e.form));
  }

 private:
  // Effects without a colour of their own pass 0 for `packed`, which fills the last three bytes
  // with zeros and keeps the packet at eight bytes.
  std::expected<void, RgbError> effect(std::uint8_t mode, std::uint8_t bright, std::uint8_t speed,
                                       std::uint32_t packed) {
    const Rgb c = Rgb::unpack(packed);
    return send({0x02, mode, bright, speed, 0x00, c.r, c.g, c.b});
  }
};

class PnyEpicX final : public VendorController {
 public:
  PnyEpicX(std::unique_ptr<I2cBus> bus, std::uint8_t address, std::uint8_t extra)
      : VendorController(std::move(bus), address, ChipFacts{"pny", "PNY ARGB Epic-X", 3u + extra, false, 0x5E}),
        extra_(extra) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    // An area gets one seven-byte packet first, then an eight-byte packet for each LED with its
    // index in the fourth byte. Since the LEDs are separate transfers, an error part way leaves
    // the earlier ones in the new colour and the rest as they were.
    for (const auto& [area, count] : areas()) {
      if (auto r = send({area, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}); !r) return r;
      for (unsigned led = 0; led < count; ++led) {
        if (auto r = send({area, 0x09, 0xFF, static_cast<std::uint8_t>(led), 0x00, c.r, c.g, c.b}); !r) return r;
      }
    }
    return {};
  }
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kEpicXModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    struct Row {
      std::string_view key;
      std::uint8_t mode;
      unsigned top;
    };
    // `top` is the speed byte sent for speed 0, and speed 100 sends 0. Rainbow-wave at speed 25
    // sends (75 * 95 + 50) / 100 = 71.
    static constexpr Row kRows[] = {
        {"spectrum-cycle", 3, 15}, {"neon", 4, 95}, {"infinity", 7, 95}, {"streamer", 8, 95}, {"rainbow-wave", 10, 95},
    };
    const auto& key = e.request.effect;
    if (key == "off" && e.form == EffectParamForm::None) return mode_packets(0, 0, 0);
    if (key == "direct" && e.form == EffectParamForm::None) return set_static_color(color_at(e.request.colors, 0));
    const auto row = std::ranges::find(kRows, key, &Row::key);
    // A key missing from the table and a known key with the wrong form end in the same error. The
    // first test also keeps `row` from being dereferenced at the end of the table.
    if (row == std::end(kRows) || e.form != EffectParamForm::SpeedBrightness) {
      return std::unexpected(unexpected_param_form(key, e.form));
    }
    return mode_packets(row->mode, static_cast<std::uint8_t>(scale_percent(e.brightness(), 0, 255)),
                        static_cast<std::uint8_t>(scale_percent(e.speed(), row->top, 0)));
  }

 private:
  // Area 0x02 has 17 LEDs, two more per unit of the extra byte; area 0x0F's
  // single LED exists only with a non-zero extra byte.
  [[nodiscard]] std::vector<std::pair<std::uint8_t, unsigned>> areas() const {
    std::vector<std::pair<std::uint8_t, unsigned>> out{{0x04, 24}, {0x02, 0x11u | (2u * extra_)}};
    if (extra_ != 0) out.emplace_back(0x0F, 1);
    return out;
  }
  // The same mode, brightness and speed go to each area in turn, so the whole board runs one
  // effect. "off" comes through here with three zeros, whereas turn_off paints every LED black.
  std::expected<void, RgbError> mode_packets(std::uint8_t mode, std::uint8_t bright, std::uint8_t speed) {
    for (const auto& [area, count] : areas()) {
      if (auto r = send({area, mode, bright, speed, 0x00, 0x00, 0x00, 0x00}); !r) return r;
    }
    return {};
  }
  std::uint8_t extra_;
};

}  // namespace

std::unique_ptr<RgbController> identify_pny(ControllerKind kind, std::unique_ptr<I2cBus>& bus, std::uint8_t address,
                                            std::uint8_t extra) {
  // Kinds handled elsewhere are turned away before any bus traffic.
  if (kind != ControllerKind::PnyGpu && kind != ControllerKind::PnyLovelace && kind != ControllerKind::PnyArgbEpicX) {
    return nullptr;
  }
  // The read is a probe for a chip that answers; the value itself is discarded. The bus is moved
  // in the returns below and not earlier, so a failed probe leaves it with the caller for the next
  // attempt.
  if (!read_register(*bus, address, 0x00)) return nullptr;
  if (kind == ControllerKind::PnyGpu) return std::make_unique<PnyTuringAda>(std::move(bus), address);
  if (kind == ControllerKind::PnyLovelace) return std::make_unique<PnyLovelace>(std::move(bus), address);
  return std::make_unique<PnyEpicX>(std::move(bus), address, extra);
}

}  // namespace tlvn::rgb
