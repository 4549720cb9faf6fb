#pragma once
// ASUS boards: the ENE 6K5xx chip (16-bit registers behind a select command)
// and the simpler Aura direct-register chip (8-bit registers).
#include <cstdint>
#include <memory>

#include "rgb/rgb_controller.hpp"

namespace tlvn::rgb {

class EneController final : public RgbController {
 public:
  // Reads the id registers, the name and the configuration table. On success
  // the bus moves into the controller; otherwise it stays with the caller.
  [[nodiscard]] static std::unique_ptr<EneController> identify(std::unique_ptr<I2cBus>& bus, std::uint8_t address);

  std::string_view driver_id() const override { return "asus-ene"; }
  std::string_view chip_name() const override { return "ENE-6K5xx"; }
  unsigned zone_count() const override { return led_count_; }
  std::string_view restore_capability() const override { return "exact"; }
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override;
  std::expected<RgbSnapshot, RgbError> snapshot() override;
  std::expected<void, RgbError> restore(const RgbSnapshot& snapshot) override;
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override;
  std::expected<void, RgbError> set_effect(const ValidatedEffect& effect) override;

  [[nodiscard]] unsigned led_count() const { return led_count_; }
  [[nodiscard]] std::uint16_t direct_base() const { return direct_base_; }
  [[nodiscard]] std::uint16_t effect_base() const { return effect_base_; }
  [[nodiscard]] bool direct_active() const { return direct_active_; }

 private:
  EneController(std::unique_ptr<I2cBus> bus, std::uint8_t address, unsigned led_count, std::uint16_t direct_base,
                std::uint16_t effect_base)
      : bus_(std::move(bus)),
        address_(address),
        led_count_(led_count),
        direct_base_(direct_base),
        effect_base_(effect_base) {}

  std::expected<void, RgbError> write_byte(std::uint16_t reg, std::uint8_t value);
  std::expected<void, RgbError> write_three(std::uint16_t reg, std::uint8_t a, std::uint8_t b, std::uint8_t c);
  std::expected<void, RgbError> write_block(std::uint16_t base, std::uint32_t packed);

  std::unique_ptr<I2cBus> bus_;
  std::uint8_t address_;
  unsigned led_count_;
  std::uint16_t direct_base_;
  std::uint16_t effect_base_;
  // Whether this object last switched the chip to its direct colours; a fresh
  // controller does not trust the chip's current mode.
  bool direct_active_ = false;
};

class AuraController final : public RgbController {
 public:
  // The id word at 0x20/0x21 must read 0x1589. The bus moves in on success only.
  [[nodiscard]] static std::unique_ptr<AuraController> identify(std::unique_ptr<I2cBus>& bus, std::uint8_t address);

  std::string_view driver_id() const override { return "asus-aura"; }
  std::string_view chip_name() const override { return "ENE/ITE (Aura direct)"; }
  unsigned zone_count() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::expected<void, RgbError> set_static_color(std::uint32_t packed) override;
  std::expected<RgbSnapshot, RgbError> snapshot() override;
  std::expected<void, RgbError> restore(const RgbSnapshot& snapshot) override;
  std::expected<void, RgbError> turn_off() override { return set_static_color(0); }
  std::span<const RgbMode> modes() const override;
  std::expected<void, RgbError> set_effect(const ValidatedEffect& effect) override;

 private:
  AuraController(std::unique_ptr<I2cBus> bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}
  std::expected<void, RgbError> write_reg(std::uint8_t reg, std::uint8_t value);
  std::expected<void, RgbError> write_color(std::uint32_t packed);

  std::unique_ptr<I2cBus> bus_;
  std::uint8_t address_;
};

}  // namespace tlvn::rgb
