// Runs the kernels on a real GPU: skipped unless the NVIDIA driver library
// opens and reports a device.
#include <dlfcn.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cuda_probe_support.hpp"
#include "gpu/cuda_api.hpp"

namespace {

using namespace tlvn::gpu::cuda;

// Drives test sessions on actual hardware. first_gpu_uuid asks the driver library for device 0 and
// formats its UUID; a missing library or symbol, or a failing call, gives nullopt and the test is
// skipped. Otherwise the UUID goes into a list of operations: a torture session with two memory
// passes and a burn, then a burn-in session on the same GPU.
std::optional<std::string> first_gpu_uuid() {
  void* lib = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return std::nullopt;
  auto init = reinterpret_cast<cuInit_fn>(dlsym(lib, "cuInit"));
  auto get = reinterpret_cast<cuDeviceGet_fn>(dlsym(lib, "cuDeviceGet"));
  auto uuid_of = reinterpret_cast<cuDeviceGetUuid_fn>(dlsym(lib, "cuDeviceGetUuid"));
  CUdevice device = 0;
  CUuuid uuid{};
  std::optional<std::string> out;
  // The order matters: the pointers are checked before they are called, and cuInit has to succeed
  // before other driver calls work.
  if (init && get && uuid_of && init(0) == CUDA_SUCCESS && get(&device, 0) == CUDA_SUCCESS &&
      uuid_of(&uuid, device) == CUDA_SUCCESS) {
    std::string hex;
    // Plain char may be signed, and a negative byte would not format as two hex digits.
    for (char b : uuid.bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(b));
    out = "GPU-" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
          hex.substr(20);
  }
  dlclose(lib);
  return out;
}

TEST(RealGpu, MemoryPassesFindNoErrorsAndBurnsAdapt) {
  const auto uuid = first_gpu_uuid();
  if (!uuid) GTEST_SKIP() << "no real libcuda.so.1 with a GPU on this machine";
  const char* library_path = std::getenv("LD_LIBRARY_PATH");
  tlvn::testing::CudaScenario s(nlohmann::json::object(), library_path ? library_path : "");
  const auto r = s.run({"open:" + *uuid + ":torture", "pass:0:0xAAAAAAAA", "pass:1:0", "burn:300000", "close",
                        "open:" + *uuid + ":burn-in", "burn:300000", "iters"});
  ASSERT_EQ(r[0], tlvn::testing::ok(true)) << r[0];
  EXPECT_EQ(r[1], tlvn::testing::ok(0));
  EXPECT_EQ(r[2], tlvn::testing::ok(0));
  EXPECT_EQ(r[3], tlvn::testing::ok(nullptr));
  // Index 6 is the second burn; it can only succeed if the reopening before it did.
  EXPECT_EQ(r[6], tlvn::testing::ok(nullptr));
  EXPECT_GT(r[7]["ok"].get<std::uint32_t>(), 0u);
}

}  // namespace
