// EVGA boards: GP102 (fixed address 0x4A), Pascal and Turing (register
// files; Turing behind a write-protection sequence), Ampere (block writes).
#include <array>

#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

// Drives four families of EVGA lighting chips over I2C, with one VendorController subclass per
// register layout. identify_evga probes an address and, if the chip answers as expected, moves the
// bus into the matching class. From then on a colour or effect request becomes a short, ordered
// run of register writes or blocks, and the first failed step ends the call with its error.
// set_effect checks the effect key and its parameter form before it touches the bus, so a mismatch
// changes nothing on the chip. The Pascal and Turing classes can also record their registers and
// write them back.
constexpr ChipFacts kGp102Facts{"evga", "EVGA GP102", 1, false, 0xE4};
// The boolean is true for the two chips whose classes override snapshot and restore, and false for
// the other two.
constexpr ChipFacts kPascalFacts{"evga", "EVGA Pascal", 1, true, 0xE1};
constexpr ChipFacts kTuringFacts{"evga", "EVGA Turing", 1, true, 0xE2};
constexpr ChipFacts kAmpereFacts{"evga", "EVGA Ampere", 1, false, 0xE3};

constexpr RgbMode kGp102Modes[] = {{"off", "Off", 0, 0}, {"direct", "Direct", 1, 1}};
constexpr RgbMode kPascalModes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1},
    {"rainbow", "Rainbow", 0, 0},
    {"breathing", "Breathing", 1, 1},
};
// The two numbers bound how many colours an effect takes, and the flags after them go with speed
// and brightness. They have to agree with the parameter form set_effect asks for: breathing has
// both flags and needs SpeedBrightness, static has one and needs Brightness.
constexpr RgbMode kTuringModes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"flashing", "Flashing", 1, 2, true, true},
};
// Seven is the upper limit for the list effects because the 32-byte block built in set_effect has
// room for seven four-byte colour slots ahead of its two speed bytes.
constexpr RgbMode kAmpereModes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
    {"color-cycle", "Color Cycle", 2, 7, true, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true},
    {"wave", "Wave", 1, 1, true, true},
    {"star", "Star", 0, 0, true, true},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
};

constexpr std::uint8_t kGp102Address = 0x4A;

// The registers a snapshot reads and its restore writes back, in order.
constexpr std::array<std::uint8_t, 4> kPascalRecord = {0x09, 0x0A, 0x0B, 0x0C};
// Covers 0x19 and 0x60 to 0x75, which is more than the effects write: 0x19, 0x61, 0x6A and 0x6B
// are recorded although no effect here sets them. The length is also the test for a usable record
// in EvgaTuring::restore, so changing it makes earlier snapshots switch the lights off.
constexpr std::array<std::uint8_t, 23> kTuringRecord = {0x19, 0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66,
                                                        0x67, 0x68, 0x69, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E,
                                                        0x6F, 0x70, 0x71, 0x72, 0x73, 0x74, 0x75};

class EvgaGp102 final : public VendorController {
 public:
  // Takes no address, so identify_evga's probe concerns the same chip only when it is called with
  // 0x4A.
  explicit EvgaGp102(std::unique_ptr<I2cBus> bus) : VendorController(std::move(bus), kGp102Address, kGp102Facts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    // 0x0E takes 0xE5 and 0xE9 before the colour and 0xE0 after it. EvgaTuring's longer sequences
    // begin and end with the same values.
    if (auto r = regs({{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9}}); !r) return r;
    if (auto r = write_rgb(0x09, packed); !r) return r;
    return regs({{0x0E, 0xE0}});
  }
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kGp102Modes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    if (e.form == EffectParamForm::None && key == "off") return turn_off();
    if (e.form == EffectParamForm::None && key == "direct") return set_static_color(color_at(e.request.colors, 0));
    return std::unexpected(unexpected_param_form(key, e.form));
  }
};

// Needs no unlocking: the colour goes in from 0x09 and the mode into 0x0C. The modes in use are 0
// for off, 1 for static, 2 for rainbow and 5 for breathing.
class EvgaPascal final : public VendorController {
 public:
  EvgaPascal(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kPascalFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override { return color_then(packed, 0x01); }
  // Changes the mode register alone, so the colour registers keep their last values.
  std::expected<void, RgbError> turn_off() override { return regs({{0x0C, 0x00}}); }
  std::span<const RgbMode> modes() const override { return kPascalModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    // None of the four effects takes speed or brightness, so one test covers them all before the
    // key is compared.
    if (e.form != EffectParamForm::None) return std::unexpected(unexpected_param_form(key, e.form));
    const std::uint32_t first = color_at(e.request.colors, 0);
    if (key == "off") return turn_off();
    if (key == "static") return color_then(first, 0x01);
    if (key == "rainbow") return regs({{0x0C, 0x02}});
    if (key == "breathing") return color_then(first, 0x05);
    return std::unexpected(unexpected_param_form(key, e.form));
  }
  std::expected<RgbSnapshot, RgbError> snapshot() override { return snapshot_registers(kPascalRecord); }
  std::expected<void, RgbError> restore(const RgbSnapshot& s) override {
    auto p = payload(s);
    if (!p) return std::unexpected(std::move(p.error()));
    // A record under four bytes cannot fill the registers, so the lights go off instead. A longer
    // one is accepted here, unlike in EvgaTuring::restore.
    if (p->size() < kPascalRecord.size()) return turn_off();
    return restore_registers(kPascalRecord, *p);
  }

 private:
  std::expected<void, RgbError> color_then(std::uint32_t packed, std::uint8_t mode) {
    // The colour is in place before the mode changes, so a newly chosen mode does not start on the
    // previous colour.
    if (auto r = write_rgb(0x09, packed); !r) return r;
    return regs({{0x0C, mode}});
  }
};

// Wraps each change in unlock() and lock(). The chip holds two colours, each followed by its
// brightness (0x6C to 0x6F and 0x70 to 0x73), timing pairs in 0x62 to 0x69 and 0x74 to 0x75, and
// the mode in 0x60.
class EvgaTuring final : public VendorController {
 public:
  EvgaTuring(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kTuringFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    if (auto r = unlock(); !r) return r;
    // Writes what general() would for mode 1 with a black second colour: 0x64 is brightness 100,
    // and the mode register again comes last.
    if (auto r = regs({{0x6C, c.r},
                       {0x6D, c.g},
                       {0x6E, c.b},
                       {0x6F, 0x64},
                       {0x70, 0x00},
                       {0x71, 0x00},
                       {0x72, 0x00},
                       {0x73, 0x64},
                       {0x60, 0x01}});
        !r) {
      return r;
    }
    return lock();
  }
  std::expected<void, RgbError> turn_off() override { return general(0, 0, 0, 0, std::nullopt, false); }
  std::span<const RgbMode> modes() const override { return kTuringModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    const auto& colors = e.request.colors;
    const std::uint8_t s = std::min<std::uint8_t>(e.speed(), 100);
    // Brightness reaches the chip as a plain percentage, without scaling, so this cap is what
    // keeps the register at 100 or below.
    const std::uint8_t b = std::min<std::uint8_t>(e.brightness(), 100);
    if (key == "off" && e.form == EffectParamForm::None) return turn_off();
    if (key == "static" && e.form == EffectParamForm::Brightness) {
      return general(1, color_at(colors, 0), 0, b, std::nullopt, false);
    }
    if (key == "spectrum-cycle" && e.form == EffectParamForm::Brightness) {
      return general(15, 0, 0, b, std::nullopt, false);
    }
    if (key == "breathing" && e.form == EffectParamForm::SpeedBrightness) {
      // Index 1 is requested even when only one colour was given, so this relies on color_at
      // accepting an index past the end.
      return general(34, color_at(colors, 0), color_at(colors, 1), b, scale_percent(s, 125, 25), false);
    }
    if (key == "flashing" && e.form == EffectParamForm::SpeedBrightness) {
      return general(51, color_at(colors, 0), color_at(colors, 1), b, scale_percent(s, 250, 50), true);
    }
    return std::unexpected(unexpected_param_form(key, e.form));
  }
  std::expected<RgbSnapshot, RgbError> snapshot() override { return snapshot_registers(kTuringRecord); }
  std::expected<void, RgbError> restore(const RgbSnapshot& s) override {
    auto p = payload(s);
    if (!p) return std::unexpected(std::move(p.error()));
    // The length must match exactly. This test comes before unlock() because turn_off runs its own
    // unlock and lock.
    if (p->size() != kTuringRecord.size()) return turn_off();
    if (auto r = unlock(); !r) return r;
    if (auto r = restore_registers(kTuringRecord, *p); !r) return r;
    return lock();
  }

 private:
  // All four values go to the same register, so their order is the whole message; they must not be
  // merged or sorted.
  std::expected<void, RgbError> unlock() { return regs({{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}}); }
  std::expected<void, RgbError> lock() { return regs({{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}}); }
  // The one write behind every Turing effect: colours A and B at brightness
  // v, optionally a timing count u (its second half zeroed when `z`), mode m.
  std::expected<void, RgbError> general(std::uint8_t m, std::uint32_t a_packed, std::uint32_t b_packed, std::uint8_t v,
                                        std::optional<unsigned> u, bool z) {
    const Rgb a = Rgb::unpack(a_packed);
    const Rgb b = Rgb::unpack(b_packed);
    if (auto r = unlock(); !r) return r;
    if (auto r =
            regs({{0x6C, a.r}, {0x6D, a.g}, {0x6E, a.b}, {0x6F, v}, {0x70, b.r}, {0x71, b.g}, {0x72, b.b}, {0x73, v}});
        !r) {
      return r;
    }
    // Off, static and spectrum-cycle pass no count, and the timing registers then keep whatever
    // they held.
    if (u) {
      // The count is sent times ten, low byte first: 125 becomes 1250, or 0x04E2, so 0x74 gets
      // 0xE2 and 0x75 gets 0x04. The highest bound used, 250, gives 2500 and still fits two bytes.
      const unsigned t = *u * 10;
      // Flashing zeroes the pairs at 0x64 and 0x62, while breathing puts the same count in all
      // five pairs.
      const unsigned t2 = z ? 0 : t;
      const auto lo = [](unsigned x) { return static_cast<std::uint8_t>(x & 0xFF); };
      const auto hi = [](unsigned x) { return static_cast<std::uint8_t>((x >> 8) & 0xFF); };
      if (auto r = regs({{0x74, lo(t)},
                         {0x75, hi(t)},
                         {0x64, lo(t2)},
                         {0x65, hi(t2)},
                         {0x68, lo(t)},
                         {0x69, hi(t)},
                         {0x62, lo(t2)},
                         {0x63, hi(t2)},
                         {0x66, lo(t)},
                         {0x67, hi(t)}});
          !r) {
        return r;
      }
    }
    // The mode is written only once colours, brightness and timing are in place, and still inside
    // the unlocked stretch.
    if (auto r = regs({{0x60, m}}); !r) return r;
    return lock();
  }
};

// Sends blocks made of a register, a byte count and the data, where the count covers only the
// bytes after it. A change is begin(), the parameter block of one mode, then commit() with that
// mode's number.
class EvgaAmpere final : public VendorController {
 public:
  EvgaAmpere(std::unique_ptr<I2cBus> bus, std::uint8_t address)
      : VendorController(std::move(bus), address, kAmpereFacts) {}
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    if (auto r = begin(); !r) return r;
    if (auto r = send({0xC1, 0x04, 0xFF, c.r, c.g, c.b}); !r) return r;
    return commit(1);
  }
  // Leaves the chip in static mode showing black, whereas the "off" effect commits mode 0.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override { return kAmpereModes; }
  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    const auto& colors = e.request.colors;
    const auto mode = std::ranges::find(kAmpereModes, key, &RgbMode::key);
    const EffectParamForm wanted = key == "off"           ? EffectParamForm::None
                                   : key == "static"      ? EffectParamForm::Brightness
                                   : key == "color-stack" ? EffectParamForm::SpeedBrightnessDirection
                                                          : EffectParamForm::SpeedBrightness;
    if (mode == std::end(kAmpereModes) || e.form != wanted) {
      return std::unexpected(unexpected_param_form(key, e.form));
    }
    // Mode numbers follow the table except where the chip orders them otherwise.
    static constexpr std::pair<std::string_view, std::uint8_t> kNumbers[] = {
        {"off", 0},          {"static", 1}, {"breathing", 2}, {"spectrum-cycle", 3}, {"color-cycle", 4},
        {"rainbow-wave", 5}, {"wave", 6},   {"star", 7},      {"color-stack", 8},
    };
    // The result is used without a check for a miss. That holds because the key was already found
    // in kAmpereModes and each key there is listed in kNumbers; a new mode has to be added to
    // both.
    const std::uint8_t m = std::ranges::find(kNumbers, key, &std::pair<std::string_view, std::uint8_t>::first)->second;
    if (auto r = begin(); !r) return r;
    // Off has no parameter block, so the commit follows begin() directly.
    if (m == 0) return commit(0);
    const auto bright = static_cast<std::uint8_t>(scale_percent(e.brightness(), 0, 255));
    // The bounds run from high to low, and each fits the two bytes sent: 20000 is 0x4E20, which
    // goes out as 0x20 and then 0x4E.
    const unsigned speed = key == "wave"   ? scale_percent(e.speed(), 355, 10)
                           : key == "star" ? scale_percent(e.speed(), 10000, 500)
                                           : scale_percent(e.speed(), 20000, 1000);
    const auto slo = static_cast<std::uint8_t>(speed & 0xFF);
    const auto shi = static_cast<std::uint8_t>((speed >> 8) & 0xFF);
    // Parameter blocks lie four registers apart: static (1) gives 0xC1, the register
    // set_static_color uses, breathing (2) gives 0xC5 and color-stack (8) gives 0xDD.
    const auto reg = static_cast<std::uint8_t>(0xBD + 4 * m);
    const Rgb c0 = Rgb::unpack(color_at(colors, 0));
    const Rgb c1 = Rgb::unpack(color_at(colors, 1));
    std::expected<void, RgbError> wrote;
    if (key == "static") {
      wrote = send({reg, 0x04, bright, c0.r, c0.g, c0.b});
    } else if (key == "breathing") {
      // The count of 9 is one brightness byte, two colours of three bytes and two speed bytes.
      // Adding a field means raising it.
      wrote = send({reg, 0x09, bright, c0.r, c0.g, c0.b, c1.r, c1.g, c1.b, slo, shi});
    } else if (key == "spectrum-cycle" || key == "rainbow-wave" || key == "star") {
      wrote = send({reg, 0x03, bright, slo, shi});
    } else if (key == "wave") {
      wrote = send({reg, 0x06, bright, c0.r, c0.g, c0.b, slo, shi});
    } else {
      const bool stack = key == "color-stack";
      const auto n = static_cast<std::uint8_t>(colors.size());
      // The list effects announce their number of colours in a block of its own before the colours
      // follow, at 0xE6 for color-stack and 0xE5 for color-cycle.
      if (auto r = send({static_cast<std::uint8_t>(stack ? 0xE6 : 0xE5), 0x04, n, 0xFF, 0xFF, 0xFF}); !r) return r;
      if (stack) {
        const std::uint8_t d = e.direction() == Direction::Left ? 1 : 0;
        if (auto r = send({0xEB, 0x04, d, 0xFF, 0xFF, 0xFF}); !r) return r;
      }
      std::array<std::uint8_t, 32> block{};
      // Slots without a colour stay 0xFF, since the block goes out at full length however many
      // colours there are.
      block.fill(0xFF);
      block[0] = reg;
      block[1] = 0x1E;
      // Block byte k sits at block[1 + k]: colour i fills bytes 1+4i..4+4i.
      for (std::size_t i = 0; i < colors.size() && i < 7; ++i) {
        const Rgb c = Rgb::unpack(color_at(colors, i));
        block[2 + 4 * i] = bright;
        block[3 + 4 * i] = c.r;
        block[4 + 4 * i] = c.g;
        block[5 + 4 * i] = c.b;
      }
      block[30] = slo;
      block[31] = shi;
      wrote = send(block);
    }
    // A failed parameter block is not committed.
    if (!wrote) return wrote;
    return commit(m);
  }

 private:
  std::expected<void, RgbError> begin() { return send({0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15}); }
  std::expected<void, RgbError> commit(std::uint8_t m) {
    return send({0xC0, 0x09, m, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  }
};

}  // namespace

// The bus is moved out only when a controller is created. On nullptr the caller still owns it and
// can try another kind or address; it must not be null on entry.
std::unique_ptr<RgbController> identify_evga(ControllerKind kind, std::unique_ptr<I2cBus>& bus, std::uint8_t address) {
  switch (kind) {
    case ControllerKind::EvgaGp102: {
      auto id = read_register(*bus, address, 0x04);
      if (!id || (*id != 0x91 && *id != 0x1F)) return nullptr;
      return std::make_unique<EvgaGp102>(std::move(bus));
    }
    case ControllerKind::EvgaGpuV1:
      // Any successful read is enough here and for EvgaGpuV2, so the caller's choice of kind
      // decides between Pascal and Turing.
      if (!read_register(*bus, address, 0x00)) return nullptr;
      return std::make_unique<EvgaPascal>(std::move(bus), address);
    case ControllerKind::EvgaGpuV2:
      if (!read_register(*bus, address, 0x00)) return nullptr;
      return std::make_unique<EvgaTuring>(std::move(bus), address);
    case ControllerKind::EvgaGpuV3: {
      static constexpr std::uint8_t kFirmware[] = {0xB1};
      auto fw = bus->write_read(address, kFirmware, 6);
      // Only the length of the reply is tested, not its contents.
      if (!fw || fw->size() != 6) return nullptr;
      return std::make_unique<EvgaAmpere>(std::move(bus), address);
    }
    default:
      return nullptr;
  }
}

}  // namespace tlvn::rgb
