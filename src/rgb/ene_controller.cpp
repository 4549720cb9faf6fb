/*
 * Drives two kinds of ASUS lighting chip over I2C. A static identify probes an address and, if the
 * chip answers as expected, builds a controller that owns the bus; colors, effects, snapshots and
 * restores then go through it as register transfers. The ENE chip needs a 16-bit register selected
 * before each read or write, while the Aura chip takes an 8-bit register number together with the
 * value. Multi-step operations stop at the first failed transfer and do not undo the earlier ones.
 * The ENE controller also remembers whether it last put the chip in direct mode, which spares
 * repeated color changes the switch.
 */
#include "rgb/ene_controller.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace tlvn::rgb {

namespace {

// ENE register map.
constexpr std::uint16_t kNameBase = 0x1000;
// Start of the 64 bytes that identify reads, of which it uses one, the LED count.
constexpr std::uint16_t kConfigBase = 0x1C00;
// 1 goes with the colors of the direct block, 0 with the mode and colors of the effect block.
constexpr std::uint16_t kDirectFlag = 0x8020;
constexpr std::uint16_t kModeReg = 0x8021;
constexpr std::uint16_t kSpeedReg = 0x8022;
constexpr std::uint16_t kDirectionReg = 0x8023;
// Receives 1 after the flag or mode registers have been written, as the last step of a switch.
constexpr std::uint16_t kApplyReg = 0x80A0;
// Marks ENE snapshots. It differs from kAuraTag, so the records of the two chips can be told
// apart.
constexpr std::uint8_t kEneTag = 0xE0;

// ENE command bytes.
constexpr std::uint8_t kSelect = 0x00;
constexpr std::uint8_t kWriteOne = 0x01;
constexpr std::uint8_t kWriteThree = 0x03;
constexpr std::uint8_t kReadSelected = 0x81;

// Chips with these names have their color blocks at 0x8100 and 0x8160 and their LED count in
// configuration byte 3. The whole name must match.
constexpr std::array<std::string_view, 7> kWideBlocksCountAt3 = {
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114",
};
// Same color blocks as the list above, but the LED count is in byte 2, as it is for names in
// neither list.
constexpr std::array<std::string_view, 5> kWideBlocksCountAt2 = {
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION",
};

// "direct" is offered here but has no row in kEneEffects, because set_effect sends it through
// set_static_color. Any other mode added here needs a row there too, or set_effect refuses it.
constexpr RgbMode kEneModes[] = {
    {"off", "Off", 0, 0},
    {"direct", "Direct", 1, 1},
    {"static", "Static", 1, 1},
    {"breathing", "Breathing", 1, 1, true},
    {"flashing", "Flashing", 1, 1, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true},
};

// form is the parameter shape a request must have to be accepted, and mode is the value written to
// kModeReg.
struct EneEffect {
  std::string_view key;
  EffectParamForm form;
  std::uint8_t mode;
};

// The mode numbers have gaps (5, 7, 9, 13), so they cannot be derived from the position in the
// table.
constexpr EneEffect kEneEffects[] = {
    {"off", EffectParamForm::None, 0},
    {"static", EffectParamForm::None, 1},
    {"breathing", EffectParamForm::Speed, 2},
    {"flashing", EffectParamForm::Speed, 3},
    {"spectrum-cycle", EffectParamForm::Speed, 4},
    {"rainbow", EffectParamForm::SpeedDirection, 5},
    {"chase-fade", EffectParamForm::SpeedDirection, 7},
    {"chase", EffectParamForm::SpeedDirection, 9},
    {"random-flicker", EffectParamForm::Speed, 13},
};

// No mode here takes a speed or direction, in line with AuraController::set_effect, which refuses
// every form but None.
constexpr RgbMode kAuraModes[] = {
    {"off", "Off", 0, 0},           {"direct", "Direct", 1, 1},
    {"static", "Static", 1, 1},     {"breathing", "Breathing", 1, 1},
    {"flashing", "Flashing", 1, 1}, {"spectrum-cycle", "Spectrum Cycle", 0, 0},
};

constexpr std::uint8_t kAuraTag = 0xA0;
// Red, green, blue and mode occupy 0x04 to 0x07 without a gap. snapshot and restore walk that
// range by counting up.
constexpr std::uint8_t kAuraRed = 0x04;
constexpr std::uint8_t kAuraMode = 0x07;

// The register number goes out high byte first: 0x8021 is sent as 00 80 21.
std::expected<void, RgbError> ene_select(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  const std::uint8_t cmd[3] = {kSelect, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xff)};
  return bus.write(address, cmd);
}

// Selecting and reading are two separate transfers, so no other register may be selected between
// them.
std::expected<std::uint8_t, RgbError> ene_read(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  if (auto r = ene_select(bus, address, reg); !r) return std::unexpected(std::move(r.error()));
  return read_register(bus, address, kReadSelected);
}

// Direct and effect colours sit in the order red, blue, green.
std::array<std::uint8_t, 3> rbg(std::uint32_t packed) {
  // Packed 0x0080ff is red 255, green 128, blue 0, and comes out as {255, 0, 128}.
  const Rgb c = Rgb::unpack(packed);
  return {c.r, c.b, c.g};
}

}  // namespace

// Runs the short id check first, then reads 16 name bytes and 64 configuration bytes one at a
// time. Any failure returns null before the bus is moved, so the caller can go on to probe for
// another chip.
std::unique_ptr<EneController> EneController::identify(std::unique_ptr<I2cBus>& bus, std::uint8_t address) {
  for (std::uint8_t r = 0xA0; r <= 0xAF; ++r) {
    // The id registers must count upwards: 0xA0 reads 0, 0xA1 reads 1, and so on to 15 at 0xAF. A
    // device that answers every read with the same byte fails by the second step.
    const std::uint8_t cmd[1] = {r};
    auto got = bus->write_read(address, cmd, 1);
    if (!got || got->empty() || got->front() != r - 0xA0) return nullptr;
  }
  std::string name;
  for (std::uint16_t i = 0; i < 16; ++i) {
    auto b = ene_read(*bus, address, kNameBase + i);
    if (!b) return nullptr;
    name.push_back(static_cast<char>(*b));
  }
  std::array<std::uint8_t, 64> config{};
  for (std::uint16_t i = 0; i < config.size(); ++i) {
    auto b = ene_read(*bus, address, kConfigBase + i);
    if (!b) return nullptr;
    config[i] = *b;
  }
  // The tables are compared with the whole string, so padding after the first NUL would prevent a
  // match. A name that is not valid UTF-8 is emptied and gets the default layout.
  if (const auto nul = name.find('\0'); nul != std::string::npos) name.resize(nul);
  if (!util::is_valid_utf8(name)) name.clear();

  // The layout for names in neither list.
  std::uint16_t direct_base = 0x8000;
  std::uint16_t effect_base = 0x8010;
  std::size_t count_byte = 2;
  if (std::ranges::find(kWideBlocksCountAt3, name) != kWideBlocksCountAt3.end()) {
    direct_base = 0x8100, effect_base = 0x8160, count_byte = 3;
  } else if (std::ranges::find(kWideBlocksCountAt2, name) != kWideBlocksCountAt2.end()) {
    direct_base = 0x8100, effect_base = 0x8160;
  }
  // The direct block ends where the effect block begins (and the legacy
  // effect block where the mode registers begin): a larger count the chip
  // reports would put colour bytes into registers nothing describes.
  const unsigned layout_leds = (effect_base - direct_base) / 3;
  // The gap allows (0x8010 - 0x8000) / 3 = 5 LEDs in the default layout and 0x60 / 3 = 32 in the
  // wide one. A reported 0 becomes 1, and a reported 200 becomes 64 and then 5 or 32.
  const unsigned led_count = std::min(std::clamp<unsigned>(config[count_byte], 1, 64), layout_leds);
  return std::unique_ptr<EneController>(
      new EneController(std::move(bus), address, led_count, direct_base, effect_base));
}

std::expected<void, RgbError> EneController::write_byte(std::uint16_t reg, std::uint8_t value) {
  if (auto r = ene_select(*bus_, address_, reg); !r) return r;
  const std::uint8_t cmd[2] = {kWriteOne, value};
  return bus_->write(address_, cmd);
}

std::expected<void, RgbError> EneController::write_three(std::uint16_t reg, std::uint8_t a, std::uint8_t b,
                                                         std::uint8_t c) {
  if (auto r = ene_select(*bus_, address_, reg); !r) return r;
  // The second byte is the number of data bytes that follow.
  const std::uint8_t cmd[5] = {kWriteThree, 3, a, b, c};
  return bus_->write(address_, cmd);
}

// Gives every LED the same color, with LED i at base + 3 * i. In a wide block of 32 the last one
// starts at 0x5D past the base and ends at 0x5F, just below the next block.
std::expected<void, RgbError> EneController::write_block(std::uint16_t base, std::uint32_t packed) {
  const auto [x, y, z] = rbg(packed);
  for (unsigned i = 0; i < led_count_; ++i) {
    if (auto r = write_three(static_cast<std::uint16_t>(base + 3 * i), x, y, z); !r) return r;
  }
  return {};
}

std::expected<void, RgbError> EneController::set_static_color(std::uint32_t packed) {
  // The switch is needed once, until an effect or a restore changes the mode. The flag is set
  // after both writes succeed, so a failed switch is tried again on the next call.
  if (!direct_active_) {
    if (auto r = write_byte(kDirectFlag, 1); !r) return r;
    if (auto r = write_byte(kApplyReg, 1); !r) return r;
    direct_active_ = true;
  }
  return write_block(direct_base_, packed);
}

std::span<const RgbMode> EneController::modes() const { return kEneModes; }

std::expected<void, RgbError> EneController::set_effect(const ValidatedEffect& effect) {
  const auto& key = effect.request.effect;
  if (key == "direct" && effect.form == EffectParamForm::None) {
    return set_static_color(color_at(effect.request.colors, 0));
  }
  // An unknown effect or a form that does not fit its row is refused before any register is
  // written.
  const auto it = std::ranges::find_if(kEneEffects, [&](const EneEffect& e) { return e.key == key; });
  if (it == std::end(kEneEffects) || it->form != effect.form)
    return std::unexpected(unexpected_param_form(key, effect.form));

  const bool has_speed = effect.form != EffectParamForm::None;
  const bool has_direction = effect.form == EffectParamForm::SpeedDirection;
  const unsigned s = effect.speed();
  // The chip's scale runs backwards, from 4 for slowest to 0 for fastest, and adding 50 rounds to
  // the nearest step: 0 gives 4, 25 gives 3, 50 gives 2 and 100 gives 0. Testing for s > 100 first
  // keeps the unsigned subtraction from wrapping.
  const std::uint8_t speed = !has_speed || s > 100 ? 0 : static_cast<std::uint8_t>(((100 - s) * 4 + 50) / 100);
  const std::uint8_t direction = has_direction ? static_cast<std::uint8_t>(effect.direction()) : 0;

  // Only the first color is used, for all LEDs. Without colors the effect block keeps what it
  // held.
  if (!effect.request.colors.empty()) {
    if (auto r = write_block(effect_base_, color_at(effect.request.colors, 0)); !r) return r;
  }
  // Speed, direction and mode are in place before the direct flag is cleared, and the apply write
  // comes last so that it covers the full set.
  for (const auto& [reg, value] :
       {std::pair{kSpeedReg, speed}, std::pair{kDirectionReg, direction}, std::pair{kModeReg, it->mode},
        std::pair{kDirectFlag, std::uint8_t{0}}, std::pair{kApplyReg, std::uint8_t{1}}}) {
    if (auto r = write_byte(reg, value); !r) return r;
  }
  // Without this the next set_static_color would skip the switch and write to a direct block that
  // is not being shown.
  direct_active_ = false;
  return {};
}

std::expected<RgbSnapshot, RgbError> EneController::snapshot() {
  // The record holds four bytes for flag, mode, speed and direction, then 3 bytes per LED for the
  // effect block and as many for the direct block. With 5 LEDs that is 4 + 15 + 15 = 34 bytes.
  Bytes record;
  record.reserve(4 + 6 * led_count_);
  const auto read_into = [&](std::uint16_t reg) -> std::expected<void, RgbError> {
    auto b = ene_read(*bus_, address_, reg);
    if (!b) return std::unexpected(std::move(b.error()));
    record.push_back(*b);
    return {};
  };
  for (const std::uint16_t reg : {kDirectFlag, kModeReg, kSpeedReg, kDirectionReg}) {
    if (auto r = read_into(reg); !r) return std::unexpected(std::move(r.error()));
  }
  // restore cuts the record up by position, so the effect block has to stay ahead of the direct
  // block.
  for (const std::uint16_t base : {effect_base_, direct_base_}) {
    for (unsigned i = 0; i < 3 * led_count_; ++i) {
      if (auto r = read_into(static_cast<std::uint16_t>(base + i)); !r) return std::unexpected(std::move(r.error()));
    }
  }
  return snapshot_with_tag(kEneTag, record);
}

std::expected<void, RgbError> EneController::restore(const RgbSnapshot& snapshot) {
  auto payload = snapshot_payload(snapshot, kEneTag);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto rec = *payload;
  if (rec.size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
  // The size depends on the LED count of this controller, so a record taken with fewer LEDs is
  // refused before anything is written.
  if (rec.size() < 4 + 6 * std::size_t{led_count_}) {
    return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
  }
  const auto write_groups = [&](std::span<const std::uint8_t> bytes,
                                std::uint16_t base) -> std::expected<void, RgbError> {
    // The bytes are already in the chip's red, blue, green order and go back unconverted. An
    // incomplete group at the end is dropped.
    for (std::size_t i = 0; i + 3 <= bytes.size(); i += 3) {
      if (auto r = write_three(static_cast<std::uint16_t>(base + i), bytes[i], bytes[i + 1], bytes[i + 2]); !r) {
        return r;
      }
    }
    return {};
  };
  const std::size_t effect_len = 3 * std::size_t{led_count_};
  if (auto r = write_groups(rec.subspan(4, effect_len), effect_base_); !r) return r;
  if (auto r = write_groups(rec.subspan(4 + effect_len), direct_base_); !r) return r;
  // The colors are back in place by now. The saved direct flag follows the mode registers, and the
  // apply write again comes last.
  for (const auto& [reg, value] :
       {std::pair{kModeReg, rec[1]}, std::pair{kSpeedReg, rec[2]}, std::pair{kDirectionReg, rec[3]},
        std::pair{kDirectFlag, rec[0]}, std::pair{kApplyReg, std::uint8_t{1}}}) {
    if (auto r = write_byte(reg, value); !r) return r;
  }
  // Follows the restored flag, so the next set_static_color knows whether it has to switch to
  // direct mode.
  direct_active_ = rec[0] == 1;
  return {};
}

// Aura direct-register chip.

std::unique_ptr<AuraController> AuraController::identify(std::unique_ptr<I2cBus>& bus, std::uint8_t address) {
  // Register 0x20 holds the high byte of the id and 0x21 the low one, so a match reads 0x15 and
  // then 0x89.
  auto hi = read_register(*bus, address, 0x20);
  if (!hi) return nullptr;
  const std::uint8_t cmd[1] = {0x21};
  auto lo = bus->write_read(address, cmd, 1);
  if (!lo || lo->empty()) return nullptr;
  if (((unsigned{*hi} << 8) | lo->front()) != 0x1589) return nullptr;
  return std::unique_ptr<AuraController>(new AuraController(std::move(bus), address));
}

std::expected<void, RgbError> AuraController::write_reg(std::uint8_t reg, std::uint8_t value) {
  const std::uint8_t cmd[2] = {reg, value};
  return bus_->write(address_, cmd);
}

// This chip takes red, green, blue in that order, without the swap that rbg makes for the ENE
// chip.
std::expected<void, RgbError> AuraController::write_color(std::uint32_t packed) {
  const Rgb c = Rgb::unpack(packed);
  for (const auto& [reg, value] :
       {std::pair{kAuraRed, c.r}, std::pair{std::uint8_t{0x05}, c.g}, std::pair{std::uint8_t{0x06}, c.b}}) {
    if (auto r = write_reg(reg, value); !r) return r;
  }
  return {};
}

// The color goes first, so that it is already in the registers when mode 1 is selected.
std::expected<void, RgbError> AuraController::set_static_color(std::uint32_t packed) {
  if (auto r = write_color(packed); !r) return r;
  return write_reg(kAuraMode, 1);
}

std::span<const RgbMode> AuraController::modes() const { return kAuraModes; }

std::expected<void, RgbError> AuraController::set_effect(const ValidatedEffect& effect) {
  const auto& key = effect.request.effect;
  if (effect.form != EffectParamForm::None) return std::unexpected(unexpected_param_form(key, effect.form));
  // There is no separate off mode: turn_off writes black and selects mode 1, the same as a static
  // color of 0.
  if (key == "off") return turn_off();
  // This mode is set without touching the color registers, so they keep their last values.
  if (key == "spectrum-cycle") return write_reg(kAuraMode, 4);
  std::uint8_t mode = 0;
  if (key == "direct" || key == "static") {
    mode = 1;
  } else if (key == "breathing") {
    mode = 2;
  } else if (key == "flashing") {
    mode = 3;
  } else {
    return std::unexpected(unexpected_param_form(key, effect.form));
  }
  if (auto r = write_color(color_at(effect.request.colors, 0)); !r) return r;
  return write_reg(kAuraMode, mode);
}

std::expected<RgbSnapshot, RgbError> AuraController::snapshot() {
  Bytes record;
  // Yields red, green, blue and mode in register order, the order in which restore writes them
  // back.
  for (std::uint8_t reg = kAuraRed; reg <= kAuraMode; ++reg) {
    auto b = read_register(*bus_, address_, reg);
    if (!b) return std::unexpected(std::move(b.error()));
    record.push_back(*b);
  }
  return snapshot_with_tag(kAuraTag, record);
}

std::expected<void, RgbError> AuraController::restore(const RgbSnapshot& snapshot) {
  auto payload = snapshot_payload(snapshot, kAuraTag);
  if (!payload) return std::unexpected(std::move(payload.error()));
  const auto rec = *payload;
  if (rec.size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
  // Byte i goes to register 0x04 + i, so the mode at 0x07 is written after the colors, as in
  // set_static_color.
  for (std::uint8_t i = 0; i < 4; ++i) {
    if (auto r = write_reg(static_cast<std::uint8_t>(kAuraRed + i), rec[i]); !r) return r;
  }
  return {};
}

}  // namespace tlvn::rgb
