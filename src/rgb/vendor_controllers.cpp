#include "rgb/vendor_controllers.hpp"

#include <thread>

namespace tlvn::rgb {

std::expected<void, RgbError> VendorController::restore(const RgbSnapshot& snapshot) {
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

RgbSleeper thread_sleeper() {
  return [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

}  // namespace tlvn::rgb
