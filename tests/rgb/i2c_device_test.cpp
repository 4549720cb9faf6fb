// The real transport against real device nodes: no i2c adapter exists here,
// so the failures are what can be shown, and they are the kernel's own.
#include "rgb/i2c_device.hpp"

#include <gtest/gtest.h>

namespace tlvn::rgb {
namespace {

TEST(I2cDevice, MissingAdapterNamesThePathAndTheSystemError) {
  auto dev = open_i2c_device(250);
  ASSERT_FALSE(dev);
  EXPECT_EQ(rgb_error_to_string(dev.error()), "i2c error: open /dev/i2c-250: No such file or directory (os error 2)");
}

TEST(I2cDevice, EveryTransferIsOneRdwrRequestAndItsFailureIsReported) {
  auto dev = I2cDevice::open("/dev/null");
  ASSERT_TRUE(dev) << rgb_error_to_string(dev.error());
  const std::string want = "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device (os error 25)";
  const std::uint8_t bytes[2] = {0x01, 0x02};
  auto w = dev->write(0x67, bytes);
  ASSERT_FALSE(w);
  EXPECT_EQ(rgb_error_to_string(w.error()), want);
  auto r = dev->read(0x67, 4);
  ASSERT_FALSE(r);
  EXPECT_EQ(rgb_error_to_string(r.error()), want);
  auto wr = dev->write_read(0x67, bytes, 1);
  ASSERT_FALSE(wr);
  EXPECT_EQ(rgb_error_to_string(wr.error()), want);
  auto reg = read_register(*dev, 0x29, 0x20);
  ASSERT_FALSE(reg);
  EXPECT_EQ(rgb_error_to_string(reg.error()), want);
}

}  // namespace
}  // namespace tlvn::rgb
