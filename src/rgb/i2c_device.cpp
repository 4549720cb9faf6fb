/*
 * Carries out I2C transfers through the kernel's character device and turns failures into RgbError
 * values. Each transfer puts its bytes in a buffer of its own, describes that buffer as one or two
 * i2c_msg entries and hands them to rdwr, the single place that issues the ioctl. read_register
 * needs just the bus interface, so it works with any I2cBus.
 */
#include "rgb/i2c_device.hpp"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "util/io_error.hpp"

namespace tlvn::rgb {

std::expected<std::uint8_t, RgbError> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
  const std::uint8_t cmd[1] = {reg};
  auto got = bus.write_read(address, cmd, 1);
  if (!got) return std::unexpected(std::move(got.error()));
  // front() on an empty vector is undefined, and the interface does not promise a byte, so the
  // empty case is answered first.
  return got->empty() ? std::uint8_t{0} : got->front();
}

RgbError i2c_transfer_error(int err) {
  return RgbError::i2c("I2C_RDWR ioctl failed: " + util::IoError::from_errno(err).display());
}

std::expected<I2cDevice, RgbError> I2cDevice::open(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(RgbError::i2c("open " + path + ": " + util::IoError::last().display()));
  return I2cDevice(std::move(fd));
}

namespace {

// The message borrows buf's storage, so buf must stay alive and keep its size until the ioctl
// returns.
i2c_msg write_msg(std::uint8_t address, Bytes& buf) {
  return {.addr = address, .flags = 0, .len = static_cast<__u16>(buf.size()), .buf = buf.data()};
}

i2c_msg read_msg(std::uint8_t address, Bytes& buf) {
  return {.addr = address, .flags = I2C_M_RD, .len = static_cast<__u16>(buf.size()), .buf = buf.data()};
}

std::expected<void, RgbError> rdwr(int fd, std::span<i2c_msg> msgs) {
  i2c_rdwr_ioctl_data data{.msgs = msgs.data(), .nmsgs = static_cast<__u32>(msgs.size())};
  // errno is read at once, before another call can replace it.
  if (::ioctl(fd, I2C_RDWR, &data) < 0) return std::unexpected(i2c_transfer_error(errno));
  return {};
}

}  // namespace

std::expected<void, RgbError> I2cDevice::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  // i2c_msg points to non-const bytes, so the read-only span is copied first.
  Bytes out(bytes.begin(), bytes.end());
  i2c_msg msgs[1] = {write_msg(address, out)};
  return rdwr(fd_.get(), msgs);
}

std::expected<Bytes, RgbError> I2cDevice::read(std::uint8_t address, std::size_t count) {
  Bytes in(count, 0);
  i2c_msg msgs[1] = {read_msg(address, in)};
  if (auto r = rdwr(fd_.get(), msgs); !r) return std::unexpected(std::move(r.error()));
  return in;
}

std::expected<Bytes, RgbError> I2cDevice::write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                     std::size_t count) {
  Bytes out(bytes.begin(), bytes.end());
  Bytes in(count, 0);
  // The messages run in array order, so the write must come first; one request for both gives the
  // repeated start between them.
  i2c_msg msgs[2] = {write_msg(address, out), read_msg(address, in)};
  if (auto r = rdwr(fd_.get(), msgs); !r) return std::unexpected(std::move(r.error()));
  return in;
}

std::expected<std::unique_ptr<I2cBus>, RgbError> open_i2c_device(unsigned bus) {
  auto dev = I2cDevice::open("/dev/i2c-" + std::to_string(bus));
  if (!dev) return std::unexpected(std::move(dev.error()));
  return std::make_unique<I2cDevice>(std::move(*dev));
}

}  // namespace tlvn::rgb
