// Gigabyte boards: RGB Fusion v1 (four-byte frames sent a byte at a time),
// Fusion 2 (eight-byte packets per zone) and Fusion 2 Blackwell (64-byte
// packets per zone). None can be read back.
#include <array>

#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

// Controls three generations of Gigabyte graphics card lighting, which differ in how a request is
// packed. identify_gigabyte sends the greeting of the requested kind, checks the reply and moves
// the bus into the matching controller. Each set_effect looks the key up in a table of mode
// numbers, checks the parameter form, scales speed and brightness to the chip's range and sends
// the packets. The first generation takes one setting for the whole card, while the later two
// repeat the packets for five or six zones. A failed send ends the call at once, so zones already
// written keep the new setting.
constexpr ChipFacts kFusionFacts{"gigabyte-fusion", "Gigabyte Fusion v1", 1, false, 0x71};
// The 5 here and the 6 for Blackwell equal the number of zones their loops write, so a change to
// one belongs in the other.
constexpr ChipFacts kFusion2Facts{"gigabyte-fusion", "Gigabyte Fusion 2", 5, false, 0x72};
constexpr ChipFacts kBlackwellFacts{"gigabyte-fusion", "Gigabyte Fusion 2 Blackwell", 6, false, 0x75};

constexpr RgbMode kFusionModes[] = {
    {"static", "Static", 1, 1, false, true},          {"breathing", "Breathing", 1, 1, true, true},
    {"flashing", "Flashing", 1, 1, true, true},       {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true}, {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
};
constexpr RgbMode kFusion2Modes[] = {
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
    {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"gradient", "Gradient", 1, 1, true, true},
    {"wave", "Wave", 1, 1, true, true},
    {"color-shift", "Color Shift", 2, 8, true, true},
    {"tricolor", "Tricolor", 3, 3, true, true},
};
constexpr RgbMode kBlackwellModes[] = {
    {"off", "Off", 0, 0},
    {"direct", "Direct", 1, 1, false, true},
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
    {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
};

// Pairs an effect key with the chip's mode number. FusionV1 and Fusion2 each have their own table,
// since the same key has different numbers: flashing is 0x04 in both, but double-flashing is 0x08
// and 8 while color-cycle is 0x10 and 3.
struct FusionMode {
  std::string_view key;
  std::uint8_t mode;
};

// Uses two kinds of frame: 0x40 with a colour, then 0x88 with mode, speed and brightness.
class FusionV1 final : public VendorController {
 public:
  FusionV1(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kFusionFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    if (auto r = frame({0x40, c.r, c.g, c.b}); !r) return r;
    // 0x63 is 99, the top of the brightness range set_effect scales to.
    return frame({0x88, 0x01, 0x05, 0x63});
  }
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kFusionModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    static constexpr FusionMode kModes[] = {{"static", 0x01},          {"breathing", 0x02},   {"flashing", 0x04},
                                            {"double-flashing", 0x08}, {"color-cycle", 0x10}, {"spectrum-cycle", 0x11}};
    const auto& key = e.request.effect;
    const auto m = std::ranges::find(kModes, key, &FusionMode::key);
    const auto wanted = key == "static" ? EffectParamForm::Brightness : EffectParamForm::SpeedBrightness;
    if (m == std::end(kModes) || e.form != wanted) return std::unexpected(unexpected_param_form(key, e.form));
    // Static arrives in the Brightness form, which has no speed, so a middle value fills that byte
    // of the frame.
    const std::uint8_t s = key == "static" ? 50 : e.speed();
    // The two cycling effects bring no colour, so for them the 0x40 frame is skipped and the
    // stored colour stays.
    if (e.request.colors.size() == 1) {
      const Rgb c = e.request.colors.front();
      if (auto r = frame({0x40, c.r, c.g, c.b}); !r) return r;
    }
    return frame({0x88, m->mode, static_cast<std::uint8_t>(scale_percent(s, 0, 9)),
                  static_cast<std::uint8_t>(scale_percent(e.brightness(), 0, 99))});
  }

 private:
  // Each byte is a write of its own; the chip at 0x62 wants four zero bytes after a frame.
  std::expected<void, RgbError> frame(std::array<std::uint8_t, 4> bytes) {
    // A failed byte ends the call in the middle of a frame; the bytes before it have already gone
    // out.
    for (const auto b : bytes) {
      if (auto r = send({b}); !r) return r;
    }
    if (address_ == 0x62) {
      for (int i = 0; i < 4; ++i) {
        if (auto r = send({0x00}); !r) return r;
      }
    }
    return {};
  }
};

// Handles each zone with an 0x88 packet that carries the mode settings and the zone number,
// followed by the colour packets for that zone. The order matters because the 0xB0 and 0xB1
// packets from single_color do not name a zone themselves.
class Fusion2 final : public VendorController {
 public:
  Fusion2(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kFusion2Facts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    for (std::uint8_t n = 1; n <= 5; ++n) {
      if (auto r = send({0x88, 0x01, 0x02, 0x63, 0x00, n, 0x00, 0x00}); !r) return r;
      if (auto r = single_color(n, 0x01, packed); !r) return r;
    }
    return {};
  }
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kFusion2Modes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    static constexpr FusionMode kModes[] = {{"static", 1},   {"breathing", 2},       {"color-cycle", 3},
                                            {"flashing", 4}, {"gradient", 5},        {"color-shift", 6},
                                            {"wave", 7},     {"double-flashing", 8}, {"tricolor", 11}};
    const auto& key = e.request.effect;
    const auto& colors = e.request.colors;
    const auto m = std::ranges::find(kModes, key, &FusionMode::key);
    const auto wanted = key == "static" ? EffectParamForm::Brightness : EffectParamForm::SpeedBrightness;
    if (m == std::end(kModes) || e.form != wanted) return std::unexpected(unexpected_param_form(key, e.form));
    const std::uint8_t s = key == "static" ? 50 : e.speed();
    const auto speed = static_cast<std::uint8_t>(scale_percent(s, 0, 5));
    const auto bright = static_cast<std::uint8_t>(scale_percent(e.brightness(), 0, 99));
    const bool multi = key == "color-shift" || key == "tricolor";
    // This byte is the number of colours for color-shift and tricolor, a fixed 8 for gradient and
    // 0 for the rest.
    const std::uint8_t extra = key == "gradient" ? 8 : multi ? static_cast<std::uint8_t>(colors.size()) : 0;
    for (std::uint8_t n = 1; n <= 5; ++n) {
      if (auto r = send({0x88, m->mode, speed, bright, extra, n, 0x00, 0x00}); !r) return r;
      // color-cycle takes no colour, so its 0x88 packet is all a zone needs.
      if (key == "color-cycle") continue;
      if (!multi) {
        if (auto r = single_color(n, m->mode, color_at(colors, 0)); !r) return r;
        continue;
      }
      // Each zone has four registers of its own for colour lists: zone 1 uses 0xB0 to 0xB3 and
      // zone 5 uses 0xC0 to 0xC3.
      const auto base = static_cast<std::uint8_t>(0xB0 + 4 * (n - 1));
      // Four packets with two colours each make up the eight that color-shift allows. All four go
      // out for shorter lists too: tricolor has colours 0 to 2, so indices 3 to 7 lie past the end
      // and color_at has to accept them.
      for (std::uint8_t k = 0; k < 4; ++k) {
        const Rgb a = Rgb::unpack(color_at(colors, 2 * k));
        const Rgb b = Rgb::unpack(color_at(colors, 2 * k + 1));
        if (auto r = send({static_cast<std::uint8_t>(base + k), m->mode, a.r, a.g, a.b, b.r, b.g, b.b}); !r) return r;
      }
    }
    return {};
  }

 private:
  std::expected<void, RgbError> single_color(std::uint8_t n, std::uint8_t mode, std::uint32_t packed) {
    const Rgb c = Rgb::unpack(packed);
    // Zones 1 and 2 take the colour twice in one 0xB0 packet, zone 3 takes it once through 0xB1,
    // and zones 4 and 5 use an 0x40 packet that holds the zone number but not the mode.
    if (n <= 2) return send({0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b});
    if (n == 3) return send({0xB1, mode, c.r, c.g, c.b, 0x00, 0x00, 0x00});
    return send({0x40, c.r, c.g, c.b, n, 0x00, 0x00, 0x00});
  }
};

// Puts everything about a zone into a single 64-byte packet, so there is no separate mode or
// colour step to keep in order.
class Fusion2Blackwell final : public VendorController {
 public:
  Fusion2Blackwell(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kBlackwellFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    // Same command and mode as the "direct" effect, with brightness at 0x0A, the top of the 1 to
    // 10 range.
    return zones(0x16, 0x00, 0x03, 0x0A, packed);
  }
  // Sends black through the direct command, whereas the "off" effect uses command 0x12 with mode
  // 0.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kBlackwellModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    struct Row {
      std::string_view key;
      EffectParamForm form;
      std::uint8_t command;
      std::uint8_t mode;
    };
    static constexpr Row kRows[] = {
        {"off", EffectParamForm::None, 0x12, 0},
        {"direct", EffectParamForm::Brightness, 0x16, 0},
        {"static", EffectParamForm::Brightness, 0x12, 1},
        {"breathing", EffectParamForm::SpeedBrightness, 0x12, 2},
        {"flashing", EffectParamForm::SpeedBrightness, 0x12, 3},
        {"double-flashing", EffectParamForm::SpeedBrightness, 0x12, 4},
        {"color-cycle", EffectParamForm::SpeedBrightness, 0x12, 5},
    };
    const auto& key = e.request.effect;
    const auto row = std::ranges::find(kRows, key, &Row::key);
    if (row == std::end(kRows) || row->form != e.form) return std::unexpected(unexpected_param_form(key, e.form));
    // Speed and brightness are read from the request only when its form carries them. Otherwise
    // speed 50 and brightness 100 stand in, so the packet still holds values from the chip's
    // ranges.
    const std::uint8_t s = row->form == EffectParamForm::SpeedBrightness ? e.speed() : 50;
    const std::uint8_t b = row->form == EffectParamForm::None ? 100 : e.brightness();
    return zones(row->command, row->mode, static_cast<std::uint8_t>(scale_percent(s, 1, 6)),
                 static_cast<std::uint8_t>(scale_percent(b, 1, 10)), color_at(e.request.colors, 0));
  }

 private:
  std::expected<void, RgbError> zones(std::uint8_t command, std::uint8_t mode, std::uint8_t speed, std::uint8_t bright,
                                      std::uint32_t packed) {
    const Rgb c = Rgb::unpack(packed);
    for (std::uint8_t z = 0; z < 6; ++z) {
      // The ten listed bytes end with the zone index, counted from 0 here and from 1 in Fusion2.
      // The other 54 bytes are zero.
      std::array<std::uint8_t, 64> packet{command, 0x01, mode, speed, bright, c.r, c.g, c.b, 0x00, z};
      if (auto r = send(packet); !r) return r;
    }
    return {};
  }
};

}  // namespace

// These probes write to the address before reading, so they are not passive. The bus is moved only
// on success; after nullptr the caller keeps it.
std::unique_ptr<RgbController> identify_gigabyte(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                 std::uint8_t address) {
  switch (kind) {
    case ControllerKind::GigabyteFusionGpu: {
      static constexpr std::uint8_t kHello[] = {0xAB};
      static constexpr std::uint8_t kZero[] = {0x00};
      if (!bus->write(address, kHello)) return nullptr;
      // Completes the greeting to a four-byte frame. Failures are ignored here, since the reads
      // that follow decide the match, except at 0x48.
      for (int i = 0; i < 3; ++i) (void)bus->write(address, kZero);
      // At 0x48 nothing is read back, so accepting the 0xAB byte is enough there. Elsewhere two
      // single-byte reads must give 0xAB and then 0x10, 0x11, 0x12 or 0x14.
      if (address != 0x48) {
        auto first = bus->read(address, 1);
        if (!first || first->empty() || first->front() != 0xAB) return nullptr;
        auto second = bus->read(address, 1);
        if (!second || second->empty()) return nullptr;
        const auto v = second->front();
        if (v != 0x10 && v != 0x11 && v != 0x12 && v != 0x14) return nullptr;
      }
      return std::make_unique<FusionV1>(std::move(bus), address);
    }
    case ControllerKind::GigabyteFusion2Gpu: {
      static constexpr std::uint8_t kHello[] = {0xAB, 0, 0, 0, 0, 0, 0, 0};
      if (!bus->write(address, kHello)) return nullptr;
      auto reply = bus->read(address, 4);
      // Only the first byte of the reply is compared; the others may hold anything.
      if (!reply || reply->empty() || reply->front() != 0xAB) return nullptr;
      return std::make_unique<Fusion2>(std::move(bus), address);
    }
    case ControllerKind::GigabyteFusion2Blackwell: {
      std::array<std::uint8_t, 64> hello{0x10, 0x01};
      if (!bus->write(address, hello)) return nullptr;
      auto reply = bus->read(address, 4);
      // The reply must start with three 0x01 bytes. The size is tested first, so a short read is
      // rejected before it is indexed.
      if (!reply || reply->size() < 3 || (*reply)[0] != 0x01 || (*reply)[1] != 0x01 || (*reply)[2] != 0x01) {
        return nullptr;
      }
      return std::make_unique<Fusion2Blackwell>(std::move(bus), address);
    }
    default:
      return nullptr;
  }
}

}  // namespace tlvn::rgb
