// NVML must never be a link-time dependency: a node without the NVIDIA driver
// still has to start.
#include <gtest/gtest.h>

#include "support/test_support.hpp"

TEST(NvmlLoading, DaemonBinaryDoesNotLinkNvml) {
  const auto r = tlvn::testing::run_process({"ldd", tlvn::testing::worker_binary().string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("nvidia-ml"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("libc.so"), std::string::npos) << r.out;
}
