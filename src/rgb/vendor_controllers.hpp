#pragma once
// The board makers' controllers besides ASUS: EVGA, MSI, Gigabyte Fusion,
// PNY/Palit, Galax/KFA2 and Colorful. Each identify function tries one kind at
// its catalogued address; on success the bus moves into the controller,
// otherwise it stays with the caller.
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>

#include "rgb/catalog.hpp"
#include "rgb/rgb_controller.hpp"

namespace tlvn::rgb {

// The fixed facts of one chip family.
struct ChipFacts {
  std::string_view driver;
  std::string_view chip;
  unsigned zones = 1;
  bool exact_restore = false;
  std::uint8_t tag = 0;
};

// What the vendor controllers share: the bus and address, plain writes to
// that address, and for chips that cannot be read back a snapshot of the tag
// alone whose restore switches the lights off.
class VendorController : public RgbController {
 public:
  std::string_view driver_id() const override { return facts_.driver; }
  std::string_view chip_name() const override { return facts_.chip; }
  unsigned zone_count() const override { return facts_.zones; }
  std::string_view restore_capability() const override { return facts_.exact_restore ? "exact" : "off"; }
  std::expected<RgbSnapshot, RgbError> snapshot() override { return snapshot_with_tag(facts_.tag, {}); }
  std::expected<void, RgbError> restore(const RgbSnapshot& snapshot) override;

 protected:
  VendorController(std::unique_ptr<I2cBus> bus, std::uint8_t address, const ChipFacts& facts)
      : bus_(std::move(bus)), address_(address), facts_(facts) {}

  // One write transfer of `bytes` to the controller's address.
  [[nodiscard]] virtual std::expected<void, RgbError> send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] std::expected<void, RgbError> send(std::initializer_list<std::uint8_t> bytes) {
    return send(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  // Two-byte register writes, in order, stopping at the first failure.
  [[nodiscard]] std::expected<void, RgbError> regs(std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes);
  [[nodiscard]] std::expected<std::uint8_t, RgbError> read(std::uint8_t reg) {
    return read_register(*bus_, address_, reg);
  }
  // Red, green and blue of a packed colour into `red` and the two registers after it.
  [[nodiscard]] std::expected<void, RgbError> write_rgb(std::uint8_t red, std::uint32_t packed);
  // Chips read back register by register: the snapshot holds the registers
  // of `order` in that order, and its restore writes them back the same way
  // (`record` holds at least as many bytes as `order`).
  [[nodiscard]] std::expected<RgbSnapshot, RgbError> snapshot_registers(std::span<const std::uint8_t> order);
  [[nodiscard]] std::expected<void, RgbError> restore_registers(std::span<const std::uint8_t> order,
                                                                std::span<const std::uint8_t> record);
  // The record after the tag, or the error of a foreign snapshot.
  [[nodiscard]] std::expected<std::span<const std::uint8_t>, RgbError> payload(const RgbSnapshot& s) const {
    return snapshot_payload(s, facts_.tag);
  }

  std::unique_ptr<I2cBus> bus_;
  std::uint8_t address_;
  ChipFacts facts_;
};

// A value 0 to 100 scaled onto lo..hi with rounding: (lo·(100−v) + hi·v + 50) / 100.
[[nodiscard]] constexpr unsigned scale_percent(std::uint8_t v, unsigned lo, unsigned hi) {
  const unsigned p = v > 100 ? 100 : v;
  return ((100 - p) * lo + p * hi + 50) / 100;
}

// How MSI-ITE9 waits after each write; tests count the pauses instead.
using RgbSleeper = std::function<void(std::chrono::milliseconds)>;
[[nodiscard]] RgbSleeper thread_sleeper();

[[nodiscard]] std::unique_ptr<RgbController> identify_evga(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                           std::uint8_t address);
[[nodiscard]] std::unique_ptr<RgbController> identify_msi(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                          std::uint8_t address, RgbSleeper sleeper = thread_sleeper());
[[nodiscard]] std::unique_ptr<RgbController> identify_gigabyte(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                               std::uint8_t address);
[[nodiscard]] std::unique_ptr<RgbController> identify_pny(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                          std::uint8_t address, std::uint8_t extra);
[[nodiscard]] std::unique_ptr<RgbController> identify_galax(ControllerKind kind, std::unique_ptr<I2cBus>& bus,
                                                            std::uint8_t address);
[[nodiscard]] std::unique_ptr<RgbController> identify_colorful(std::unique_ptr<I2cBus>& bus, std::uint8_t address);

}  // namespace tlvn::rgb
