#pragma once
// How a controller reaches its chip: three kinds of transfer on a 7-bit
// address. The worker drives "/dev/i2c-N" (I2cDevice); tests host chip models
// behind the same interface.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "rgb/rgb_error.hpp"

namespace tlvn::rgb {

using Bytes = std::vector<std::uint8_t>;

class I2cBus {
 public:
  virtual ~I2cBus() = default;
  [[nodiscard]] virtual std::expected<void, RgbError> write(std::uint8_t address,
                                                            std::span<const std::uint8_t> bytes) = 0;
  [[nodiscard]] virtual std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t count) = 0;
  // A write, a repeated start, then a read of `count` bytes, in one transfer.
  [[nodiscard]] virtual std::expected<Bytes, RgbError> write_read(std::uint8_t address,
                                                                  std::span<const std::uint8_t> bytes,
                                                                  std::size_t count) = 0;
};

// Opens the bus with the given adapter number; "/dev/i2c-N" in the worker.
using I2cBusOpener = std::function<std::expected<std::unique_ptr<I2cBus>, RgbError>(unsigned bus)>;

// One register byte: write the register number, read one byte back; a read
// that returned nothing counts as 0.
[[nodiscard]] std::expected<std::uint8_t, RgbError> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg);

// The error of a failed transfer, as the kernel's errno names it.
[[nodiscard]] RgbError i2c_transfer_error(int err);

}  // namespace tlvn::rgb
