// Galax/KFA2 boards (two register generations, both read back) and Colorful
// iGame boards (checksummed frames, write-only).
#include <array>

#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

// Controls Galax/KFA2 and Colorful graphics card lighting over I2C. The two Galax generations
// share a base class that records a fixed list of registers and writes it back, while each
// subclass turns effects into colour and mode writes for its own layout. Colorful boards instead
// get one checksummed frame per colour and offer no snapshot. The identify functions probe first
// and move the bus into a controller only on a match, so after a nullptr the caller still owns it.
constexpr ChipFacts kGalaxV1Facts{"galax", "Galax/KFA2 v1", 1, true, 0x23};
constexpr ChipFacts kGalaxV2Facts{"galax", "Galax/KFA2 v2", 1, true, 0x51};
constexpr ChipFacts kColorfulFacts{"colorful", "Colorful iGame", 1, false, 0x61};

constexpr RgbMode kGalaxV1Modes[] = {
    {"static", "Static", 1, 1},
    {"breathing", "Breathing", 1, 1},
    {"rainbow", "Rainbow", 0, 0},
    {"cycle-breathing", "Cycle Breathing", 0, 0},
};
constexpr RgbMode kGalaxV2Modes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, true, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"rainbow", "Rainbow", 0, 0, true, true},
    {"external-sync", "External Sync", 0, 0},
};
constexpr RgbMode kColorfulModes[] = {{"direct", "Direct", 1, 1}};

// The list fixes both the order and the length of a snapshot, so changing it affects whether
// stored records still fit.
constexpr std::array<std::uint8_t, 5> kGalaxV1Regs = {0x02, 0x03, 0x04, 0x05, 0x06};
constexpr std::array<std::uint8_t, 8> kGalaxV2Regs = {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

// Both generations read their registers back in a fixed order and write a
// record of exactly that length back; any other record switches them off.
class GalaxController : public VendorController {
 public:
  std::expected<RgbSnapshot, RgbError> snapshot() override { return snapshot_registers(record_regs_); }
  std::expected<void, RgbError> restore(const RgbSnapshot& s) override {
    auto p = payload(s);
    if (!p) return std::unexpected(std::move(p.error()));
    const auto rec = *p;
    // GalaxV1 passes false and accepts a record of five bytes or more; GalaxV2 passes true and
    // accepts exactly eight. An eight-byte record would therefore pass in either class, although
    // the registers differ.
    const bool fits = exact_length_ ? rec.size() == record_regs_.size() : rec.size() >= record_regs_.size();
    if (!fits) return turn_off();
    return restore_registers(record_regs_, rec);
  }

 protected:
  GalaxController(std::unique_ptr<I2cBus> bus, std::uint8_t address, const ChipFacts& facts,
                  std::span<const std::uint8_t> record_regs, bool exact_length)
      : VendorController(std::move(bus), address, facts), record_regs_(record_regs), exact_length_(exact_length) {}
  std::expected<void, RgbError> write_color(std::uint32_t packed) { return write_rgb(0x02, packed); }

 private:
  // A view, not a copy. Both subclasses pass arrays with static storage, and any new subclass must
  // likewise pass one that outlives the controller.
  std::span<const std::uint8_t> record_regs_;
  bool exact_length_;
};

// Splits an effect over two registers, flags in 0x05 and mode in 0x06, and both are written each
// time so that nothing of the previous effect remains in them.
class GalaxV1 final : public GalaxController {
 public:
  GalaxV1(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : GalaxController(std::move(bus), address, kGalaxV1Facts, kGalaxV1Regs, false) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    if (auto r = write_color(packed); !r) return r;
    return regs({{0x05, 0x00}, {0x06, 0x01}});
  }
  // This generation has no off entry in its mode table; dark is static mode with black.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kGalaxV1Modes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    struct Row {
      std::string_view key;
      std::uint8_t flags;
      std::uint8_t mode;
    };
    static constexpr Row kRows[] = {
        {"static", 0x00, 0x01}, {"breathing", 0x04, 0x00}, {"rainbow", 0x84, 0x02}, {"cycle-breathing", 0x84, 0x40}};
    const auto& key = e.request.effect;
    const auto row = std::ranges::find(kRows, key, &Row::key);
    if (row == std::end(kRows) || e.form != EffectParamForm::None) {
      return std::unexpected(unexpected_param_form(key, e.form));
    }
    // Rainbow and cycle-breathing come without a colour, and the colour registers then keep their
    // last value.
    if (e.request.colors.size() == 1) {
      if (auto r = write_color(color_at(e.request.colors, 0)); !r) return r;
    }
    return regs({{0x05, row->flags}, {0x06, row->mode}});
  }
};

// Adds speed in 0x21 and 0x22, brightness in 0x2D and a sync switch in 0x27 to the colour and mode
// registers.
class GalaxV2 final : public GalaxController {
 public:
  GalaxV2(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : GalaxController(std::move(bus), address, kGalaxV2Facts, kGalaxV2Regs, true) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    if (auto r = write_color(packed); !r) return r;
    return regs({{0x27, 0x00}, {0x30, 0x01}, {0x2D, 0x64}});
  }
  // Shows black in static mode, while the "off" effect selects mode 0x19.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kGalaxV2Modes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    struct Row {
      std::string_view key;
      EffectParamForm form;
      std::uint8_t mode;
      std::uint8_t sync;
    };
    // external-sync shares mode 0x01 with static and differs only in its sync value of 1. The
    // other rows carry 0, so choosing any of them also ends external sync.
    static constexpr Row kRows[] = {
        {"off", EffectParamForm::None, 0x19, 0},
        {"static", EffectParamForm::SpeedBrightness, 0x01, 0},
        {"breathing", EffectParamForm::SpeedBrightness, 0x02, 0},
        {"rainbow", EffectParamForm::SpeedBrightness, 0x16, 0},
        {"external-sync", EffectParamForm::None, 0x01, 1},
    };
    const auto& key = e.request.effect;
    const auto row = std::ranges::find(kRows, key, &Row::key);
    if (row == std::end(kRows) || row->form != e.form) return std::unexpected(unexpected_param_form(key, e.form));
    if (e.request.colors.size() == 1) {
      if (auto r = write_color(color_at(e.request.colors, 0)); !r) return r;
    }
    // Off and external-sync carry no speed or brightness, so those registers are left alone for
    // them. For the rest, one speed from the 0 to 9 range goes to both 0x21 and 0x22.
    if (row->form == EffectParamForm::SpeedBrightness) {
      const auto speed = static_cast<std::uint8_t>(scale_percent(e.speed(), 0, 9));
      const auto bright = static_cast<std::uint8_t>(scale_percent(e.brightness(), 1, 3));
      if (auto r = regs({{0x21, speed}, {0x22, speed}, {0x2D, bright}}); !r) return r;
    }
    // The mode register is written last, when colour, speed, brightness and sync are already set.
    return regs({{0x27, row->sync}, {0x30, row->mode}});
  }
};

class Colorful final : public VendorController {
 public:
  Colorful(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kColorfulFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    std::array<std::uint8_t, 11> frame{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.r, c.g, c.b};
    unsigned sum = 0;
    // The checksum adds the nine bytes before it and is stored low byte first. The six fixed bytes
    // add up to 686, so black gives 0x02AE and ends in 0xAE, 0x02; white adds 765 for 1451, or
    // 0x05AB, and ends in 0xAB, 0x05.
    for (std::size_t i = 0; i < 9; ++i) sum += frame[i];
    frame[9] = static_cast<std::uint8_t>(sum & 0xFF);
    frame[10] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    return send(frame);
  }
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kColorfulModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    if (e.request.effect == "direct" && e.form == EffectParamForm::None) {
      return set_static_color(color_at(e.request.colors, 0));
    }
    return std::unexpected(unexpected_param_form(e.request.effect, e.form));
  }
};

}  // namespace

std::unique_ptr<RgbController> identify_galax(ControllerKind kind, std::unique_ptr<I2cBus>& bus, std::uint8_t address) {
  // Other kinds are turned away before anything is sent on the bus.
  if (kind != ControllerKind::GalaxV1 && kind != ControllerKind::GalaxV2) return nullptr;
  auto id = read_register(*bus, address, 0x00);
  if (!id) return nullptr;
  if (kind == ControllerKind::GalaxV1) {
    // The identity byte in register 0x00 must also suit the requested kind: 0x30 or 0x27 for the
    // first generation, 0x80 for the second.
    if (*id != 0x30 && *id != 0x27) return nullptr;
    return std::make_unique<GalaxV1>(std::move(bus), address);
  }
  if (*id != 0x80) return nullptr;
  return std::make_unique<GalaxV2>(std::move(bus), address);
}

std::unique_ptr<RgbController> identify_colorful(std::unique_ptr<I2cBus>& bus, std::uint8_t address) {
  // Ends in the same kind of checksum as a colour frame: 0xAA + 0xEF + 0x81 + 0x02 is 0x021C, sent
  // as 0x1C, 0x02. Changing a byte means recomputing it.
  static constexpr std::uint8_t kHandshake[] = {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
  if (!bus->write(address, kHandshake)) return nullptr;
  auto reply = bus->read(address, 4);
  // Four bytes are requested but three suffice, and they must repeat the first three bytes of the
  // handshake.
  if (!reply || reply->size() < 3 || (*reply)[0] != 0xAA || (*reply)[1] != 0xEF || (*reply)[2] != 0x81) return nullptr;
  return std::make_unique<Colorful>(std::move(bus), address);
}

}  // namespace tlvn::rgb
