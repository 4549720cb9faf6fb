// MSI boards: one register protocol in two generations. The ITE9 chip (v2)
// needs a pause after each write and takes some colours as four-byte writes
// in blue, green, red order.
#include <fmt/format.h>

#include <array>

#include "rgb/vendor_controllers.hpp"

namespace tlvn::rgb {

namespace {

constexpr ChipFacts kMsiV1Facts{"msi", "MSI-GPU (v1)", 1, true, 0x33};
constexpr ChipFacts kMsiV2Facts{"msi", "MSI-ITE9 (v2)", 1, false, 0x33};
constexpr auto kMsiPause = std::chrono::milliseconds(20);
// Each complete write sequence below ends with this register, after colours, brightness and speed.
// On v2 it also gets 0x1C before the colours. identify_msi reads it as its probe.
constexpr std::uint8_t kMsiMode = 0x22;
constexpr std::uint8_t kMsiBrightness = 0x36;
constexpr std::uint8_t kMsiSpeed = 0x38;

// What modes() returns for v1, and what the LED jobs check a request against. Apart from off, each
// key here and in the v2 list needs an entry in kMsiCodes, or set_effect refuses it.
constexpr RgbMode kMsiV1Modes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 3, false, true},
    {"rainbow", "Rainbow", 0, 0, true, true},
    {"raindrop", "Raindrop", 1, 3, true, true},
    {"magic", "Magic", 0, 0, true, true},
    {"patrolling", "Patrolling", 1, 3, true, true},
    {"streaming", "Streaming", 0, 0, true, true},
    {"lightning", "Lightning", 0, 0, true, true},
    {"wave", "Wave", 1, 3, true, true},
    {"meteor", "Meteor", 1, 3, true, true},
    {"stack", "Stack", 1, 3, true, true},
    {"rhythm", "Rhythm", 1, 3, true, true},
    {"flowing", "Flowing", 1, 3, true, true},
    {"whirling", "Whirling", 1, 3, true, true},
    {"twisting", "Twisting", 1, 3, true, true},
    {"laminating", "Laminating", 1, 3, true, true},
    {"fade-in", "Fade In", 1, 3, true, true},
    {"breathing", "Breathing", 1, 3, true, true},
    {"flashing", "Flashing", 1, 3, true, true},
    {"double-flashing", "Double Flashing", 1, 3, true, true},
};
constexpr RgbMode kMsiV2Modes[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, true},
    {"magic", "Magic", 0, 0, true, true},
    {"color-cycle", "Color Cycle", 1, 3, true, true},
    {"patrolling", "Patrolling", 1, 3, true, true},
    {"streaming", "Streaming", 0, 0, true, true},
    {"lightning", "Lightning", 0, 0, true, true},
    {"wave", "Wave", 1, 3, true, true, true},
    {"meteor", "Meteor", 1, 3, true, true},
    {"flowing", "Flowing", 1, 3, true, true},
    {"whirling", "Whirling", 1, 3, true, true},
    {"fade-in", "Fade In", 1, 2, true, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"flashing", "Flashing", 1, 3, true, true},
    {"double-flashing", "Double Flashing", 1, 3, true, true},
};

// colors tells set_effect whether to write colour registers for the effect; without it they are
// left as they are.
struct MsiCode {
  std::string_view key;
  std::uint8_t code;
  bool colors;
};
// One table serves both generations. Some keys share a code: magic and color-cycle are both 0x07,
// and v2 tells them apart through register 0x46. The code for wave is the v1 one; set_effect
// replaces it on v2.
constexpr MsiCode kMsiCodes[] = {
    {"static", 0x13, true},      {"rainbow", 0x08, false},   {"rainbow-wave", 0x08, false},
    {"wave", 0x1F, true},        {"raindrop", 0x1A, true},   {"magic", 0x07, false},
    {"color-cycle", 0x07, true}, {"patrolling", 0x05, true}, {"streaming", 0x06, false},
    {"lightning", 0x15, false},  {"meteor", 0x16, true},     {"stack", 0x0D, true},
    {"rhythm", 0x0B, true},      {"flowing", 0x09, true},    {"whirling", 0x0F, true},
    {"twisting", 0x11, true},    {"laminating", 0x1D, true}, {"fade-in", 0x14, true},
    {"breathing", 0x04, true},   {"flashing", 0x02, true},   {"double-flashing", 0x03, true},
};
// Three colour slots of red, green, blue: slot 1 is 0x27, 0x28, 0x29. Snapshot and restore walk
// the same order, so entry i belongs to record byte 4 + i.
constexpr std::array<std::uint8_t, 9> kMsiColorRegs = {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C};

class MsiController final : public VendorController {
 public:
  MsiController(std::unique_ptr<I2cBus> bus, std::uint8_t address, bool v2, RgbSleeper sleeper)
      : VendorController(std::move(bus), address, v2 ? kMsiV2Facts : kMsiV1Facts),
        v2_(v2),
        sleep_(std::move(sleeper)) {}

  // Sets brightness to 0x64 = 100, so any dimming has to be in the packed colour already. The
  // final 0x13 is the code for static in kMsiCodes.
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override {
    const Rgb c = Rgb::unpack(packed);
    if (auto r = regs({{prepare_reg(), 0x00}}); !r) return r;
    if (v2_) {
      if (auto r = regs({{kMsiMode, 0x1C}}); !r) return r;
    }
    return regs({{0x30, c.r}, {0x31, c.g}, {0x32, c.b}, {kMsiBrightness, 0x64}, {kMsiMode, 0x13}});
  }
  // Writes black in static mode, unlike the off effect, which sets mode 0x01. Restore falls back
  // on this when a record is not usable.
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override {
    return v2_ ? std::span<const RgbMode>(kMsiV2Modes) : std::span<const RgbMode>(kMsiV1Modes);
  }

  std::expected<void, RgbError> set_effect(const ValidatedEffect& e) override {
    const auto& key = e.request.effect;
    const auto& colors = e.request.colors;
    if (key == "off" && e.form == EffectParamForm::None) return regs({{prepare_reg(), 0x00}, {kMsiMode, 0x01}});
    if (e.form != EffectParamForm::Brightness && e.form != EffectParamForm::SpeedBrightness &&
        e.form != EffectParamForm::SpeedBrightnessDirection) {
      return std::unexpected(unexpected_param_form(key, e.form));
    }
    // An unknown key, or rhythm on v2, returns here, before the first register write, so the board
    // keeps its current look.
    const auto code = std::ranges::find(kMsiCodes, key, &MsiCode::key);
    if (code == std::end(kMsiCodes) || (v2_ && key == "rhythm")) {
      return std::unexpected(RgbError::unsupported(fmt::format("effect {} is not available on MSI GPU", key)));
    }
    // On v2 wave runs under 0x08, the code it shares with rainbow-wave; bit 0x01 in register 0x46
    // separates the two.
    const std::uint8_t mode = v2_ && key == "wave" ? 0x08 : code->code;
    if (auto r = regs({{prepare_reg(), 0x00}}); !r) return r;
    if (!v2_) {
      if (code->colors) {
        for (std::size_t slot = 0; slot < 3; ++slot) {
          const Rgb c = Rgb::unpack(color_at(colors, slot));
          if (auto r = regs({{kMsiColorRegs[3 * slot], c.r},
                             {kMsiColorRegs[3 * slot + 1], c.g},
                             {kMsiColorRegs[3 * slot + 2], c.b}});
              !r) {
            return r;
          }
        }
      }
    } else {
      if (auto r = regs({{kMsiMode, 0x1C}}); !r) return r;
      // Left sets bit 0x02. A wave to the left therefore writes 0x01 | 0x02 = 0x03 to register
      // 0x46, and a rainbow-wave to the left writes 0x02. Effects without a variant leave that
      // register alone.
      const std::uint8_t dir = e.direction() == Direction::Left ? 0x02 : 0x00;
      std::optional<std::uint8_t> variant;
      if (key == "rainbow-wave") variant = dir;
      if (key == "wave") variant = static_cast<std::uint8_t>(0x01 | dir);
      if (key == "color-cycle") variant = 0x01;
      if (key == "magic") variant = 0x00;
      if (variant) {
        if (auto r = regs({{0x46, *variant}}); !r) return r;
      }
      if (code->colors) {
        // Number of colours sent as four-byte writes, to 0x27, 0x28 and 0x29 in turn. Zero means
        // the effect takes its first colour through the single registers 0x30 to 0x32.
        const std::size_t wide = key == "color-cycle" || key == "wave"    ? 3
                                 : key == "breathing" || key == "fade-in" ? 2
                                                                          : 0;
        for (std::size_t i = 0; i < wide; ++i) {
          const Rgb c = Rgb::unpack(color_at(colors, i));
          if (auto r = send({static_cast<std::uint8_t>(0x27 + i), c.b, c.g, c.r}); !r) return r;
        }
        if (wide == 0) {
          const Rgb c = Rgb::unpack(color_at(colors, 0));
          if (auto r = regs({{0x30, c.r}, {0x31, c.g}, {0x32, c.b}}); !r) return r;
        }
      }
    }
    const std::uint8_t b = e.brightness();
    // On v1 a value above 100 is cut to 100; v2 passes it through scale_percent with the bounds 20
    // and 100.
    const auto bright = static_cast<std::uint8_t>(v2_ ? scale_percent(b, 20, 100) : std::min<std::uint8_t>(b, 100));
    if (auto r = regs({{kMsiBrightness, bright}}); !r) return r;
    if (e.form != EffectParamForm::Brightness) {
      // Register values fall as speed rises: index 0 writes 0x04, index 2 writes 0x01. The scaled
      // speed must stay within 0 to 2, the bounds of this table. Effects of the Brightness form
      // skip the step and leave the speed register as it was.
      static constexpr std::array<std::uint8_t, 3> kSpeeds = {0x04, 0x02, 0x01};
      if (auto r = regs({{kMsiSpeed, kSpeeds[scale_percent(e.speed(), 0, 2)]}}); !r) return r;
    }
    return regs({{kMsiMode, mode}});
  }

  std::expected<RgbSnapshot, RgbError> snapshot() override {
    // v2 reads no registers back: its record is a single 0x00, which restore is bound to answer
    // with turn_off. Returning a v2 board to its earlier look therefore takes a preset.
    if (v2_) return snapshot_with_tag(facts_.tag, std::array<std::uint8_t, 1>{0x00});
    std::array<std::uint8_t, 9> colors{};
    for (std::size_t i = 0; i < colors.size(); ++i) {
      auto b = read(kMsiColorRegs[i]);
      if (!b) return std::unexpected(std::move(b.error()));
      colors[i] = *b;
    }
    // Layout: byte 0 is the marker 0x01, bytes 1 to 3 hold mode, brightness and speed, bytes 4 to
    // 12 the nine colour values, 13 in all. Restore reads by these positions, so both must change
    // together.
    std::array<std::uint8_t, 13> record{0x01};
    std::size_t at = 1;
    for (const auto reg : {kMsiMode, kMsiBrightness, kMsiSpeed}) {
      auto b = read(reg);
      if (!b) return std::unexpected(std::move(b.error()));
      record[at++] = *b;
    }
    std::ranges::copy(colors, record.begin() + 4);
    return snapshot_with_tag(facts_.tag, record);
  }

  std::expected<void, RgbError> restore(const RgbSnapshot& s) override {
    auto p = payload(s);
    if (!p) return std::unexpected(std::move(p.error()));
    const auto rec = *p;
    // The size test comes first, so the marker is not read from an empty record. Short or unmarked
    // records, the v2 one included, turn the light off and still count as a restore.
    if (rec.size() < 13 || rec[0] != 0x01) return turn_off();
    if (auto r = regs({{prepare_reg(), 0x00}}); !r) return r;
    for (std::size_t i = 0; i < kMsiColorRegs.size(); ++i) {
      if (auto r = regs({{kMsiColorRegs[i], rec[4 + i]}}); !r) return r;
    }
    // The mode comes last, as in the other sequences, once the colours, speed and brightness it
    // uses are in place.
    return regs({{kMsiSpeed, rec[3]}, {kMsiBrightness, rec[2]}, {kMsiMode, rec[1]}});
  }

 protected:
  using VendorController::send;
  // v2 is paced: every write that went through is followed by a pause.
  std::expected<void, RgbError> send(std::span<const std::uint8_t> bytes) override {
    auto r = VendorController::send(bytes);
    if (r && v2_) sleep_(kMsiPause);
    return r;
  }

 private:
  // This register gets 0x00 at the start of each sequence: static colour, off, effect and restore.
  [[nodiscard]] std::uint8_t prepare_reg() const { return v2_ ? 0x2E : 0x26; }

  bool v2_;
  RgbSleeper sleep_;
};

}  // namespace

// Takes the bus by reference and moves from it on success alone, so after a null result the caller
// still owns it. The probe needs the mode register to be readable; its value is not looked at.
std::unique_ptr<RgbController> identify_msi(ControllerKind kind, std::unique_ptr<I2cBus>& bus, std::uint8_t address,
                                            RgbSleeper sleeper) {
  if (kind != ControllerKind::MsiGpu && kind != ControllerKind::MsiGpuV2) return nullptr;
  if (!read_register(*bus, address, kMsiMode)) return nullptr;
  return std::make_unique<MsiController>(std::move(bus), address, kind == ControllerKind::MsiGpuV2, std::move(sleeper));
}

}  // namespace tlvn::rgb
