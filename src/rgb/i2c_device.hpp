#pragma once
// The Linux i2c character device. Every transfer is one I2C_RDWR request, the
// only request sent: no I2C_SLAVE and no SMBus calls, so no address binding
// lingers on the descriptor and the kernel's driver sees whole transactions.
#include <string>

#include "rgb/i2c_bus.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::rgb {

class I2cDevice final : public I2cBus {
 public:
  // Opens `path` for reading and writing, never creating it.
  [[nodiscard]] static std::expected<I2cDevice, RgbError> open(const std::string& path);

  std::expected<void, RgbError> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t count) override;
  std::expected<Bytes, RgbError> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                            std::size_t count) override;

 private:
  explicit I2cDevice(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

// "/dev/i2c-" followed by the bus number.
[[nodiscard]] std::expected<std::unique_ptr<I2cBus>, RgbError> open_i2c_device(unsigned bus);

}  // namespace tlvn::rgb
