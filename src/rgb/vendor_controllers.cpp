/*
 * Carries out the bus writes and the snapshot handling that the vendor controllers share. Register
 * helpers funnel their writes through the virtual send, so an override of it affects them all.
 * Errors go straight back to the caller, and nothing already written is undone.
 */
#include "rgb/vendor_controllers.hpp"

#include <thread>

namespace tlvn::rgb {

std::expected<void, RgbError> VendorController::restore(const RgbSnapshot& snapshot) {
  // Only the tag matters here; the payload is dropped. The check comes first so that a foreign
  // snapshot leaves the lights alone.
  if (auto p = payload(snapshot); !p) return std::unexpected(std::move(p.error()));
  return turn_off();
}

std::expected<void, RgbError> VendorController::send(std::span<const std::uint8_t> bytes) {
  return bus_->write(address_, bytes);
}

std::expected<void, RgbError> VendorController::regs(
    std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> writes) {
  for (const auto& [reg, value] : writes) {
    if (auto r = send({reg, value}); !r) return r;
  }
  return {};
}

std::expected<void, RgbError> VendorController::write_rgb(std::uint8_t red, std::uint32_t packed) {
  const Rgb c = Rgb::unpack(packed);
  return regs({{red, c.r}, {static_cast<std::uint8_t>(red + 1), c.g}, {static_cast<std::uint8_t>(red + 2), c.b}});
}

std::expected<RgbSnapshot, RgbError> VendorController::snapshot_registers(std::span<const std::uint8_t> order) {
  Bytes record;
  for (const auto reg : order) {
    auto b = read(reg);
    // One failed read discards the bytes gathered so far, so a partial snapshot is not returned.
    if (!b) return std::unexpected(std::move(b.error()));
    record.push_back(*b);
  }
  return snapshot_with_tag(facts_.tag, record);
}

std::expected<void, RgbError> VendorController::restore_registers(std::span<const std::uint8_t> order,
                                                                  std::span<const std::uint8_t> record) {
  // The shorter list sets the end, so registers without a recorded byte stay untouched.
  for (std::size_t i = 0; i < order.size() && i < record.size(); ++i) {
    if (auto r = send({order[i], record[i]}); !r) return r;
  }
  return {};
}

RgbSleeper thread_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace tlvn::rgb
