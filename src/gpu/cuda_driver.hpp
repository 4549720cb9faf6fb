#pragma once
// The CUDA driver library, opened at run time so that a node without the
// NVIDIA driver still builds and runs everything that needs no GPU.
//
// The GPU test session shares one process-wide table (loaded on first use and
// never reloaded: a driver installed later is seen after a restart). The
// copy-bandwidth measurement opens its own handle per run through
// open_libcuda / resolve_cuda_entry.
#include <expected>
#include <string>
#include <string_view>

#include "gpu/cuda_api.hpp"

namespace tlvn::gpu {

// The process-wide table of driver entry points. The library stays open for
// the life of the process. cuGetErrorString may be empty; cuDeviceGetUuid is
// the _v2 entry when the driver has it.
struct CudaDriverApi {
  void* library = nullptr;
  cuda::cuDeviceGetUuid_fn cuDeviceGetUuid = nullptr;
  cuda::cuGetErrorString_fn cuGetErrorString = nullptr;
  cuda::cuDeviceGetCount_fn cuDeviceGetCount = nullptr;
  cuda::cuDeviceGet_fn cuDeviceGet = nullptr;
  cuda::cuDeviceGetAttribute_fn cuDeviceGetAttribute = nullptr;
  cuda::cuDevicePrimaryCtxRetain_fn cuDevicePrimaryCtxRetain = nullptr;
  cuda::cuDevicePrimaryCtxRelease_v2_fn cuDevicePrimaryCtxRelease_v2 = nullptr;
  cuda::cuCtxSetCurrent_fn cuCtxSetCurrent = nullptr;
  cuda::cuCtxSynchronize_fn cuCtxSynchronize = nullptr;
  cuda::cuCtxSetLimit_fn cuCtxSetLimit = nullptr;
  cuda::cuMemGetInfo_v2_fn cuMemGetInfo_v2 = nullptr;
  cuda::cuMemAlloc_v2_fn cuMemAlloc_v2 = nullptr;
  cuda::cuMemFree_v2_fn cuMemFree_v2 = nullptr;
  cuda::cuMemsetD32_v2_fn cuMemsetD32_v2 = nullptr;
  cuda::cuMemcpyDtoH_v2_fn cuMemcpyDtoH_v2 = nullptr;
  cuda::cuModuleLoadDataEx_fn cuModuleLoadDataEx = nullptr;
  cuda::cuModuleUnload_fn cuModuleUnload = nullptr;
  cuda::cuModuleGetFunction_fn cuModuleGetFunction = nullptr;
  cuda::cuLaunchKernel_fn cuLaunchKernel = nullptr;
};

// dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL), no other name or path.
// Error: "CUDA driver library (libcuda.so.1) not available: " + loader text.
[[nodiscard]] std::expected<void*, std::string> open_libcuda();

// One entry point of an open library. Error: "libcuda missing <name>: " +
// loader text.
[[nodiscard]] std::expected<void*, std::string> resolve_cuda_entry(void* library, const char* name);

template <class F>
[[nodiscard]] std::expected<F, std::string> resolve_cuda_entry_as(void* library, const char* name) {
  auto address = resolve_cuda_entry(library, name);
  if (!address) return std::unexpected(std::move(address.error()));
  return reinterpret_cast<F>(*address);
}

// The process-wide table, loaded by the first call (cuInit(0) included);
// every later call, from any thread, sees the same table or the same error.
[[nodiscard]] std::expected<const CudaDriverApi*, std::string> load_cuda_driver_api();

// Success for code 0; else "<name> failed (CUresult <code>: <description>)",
// or without ": <description>" when the driver gives none.
[[nodiscard]] std::expected<void, std::string> check_cu_result(const CudaDriverApi& api, cuda::CUresult code,
                                                               std::string_view name);

// The short form without a description: "<name> failed (CUresult <code>)".
[[nodiscard]] std::string cu_failure_text(std::string_view name, cuda::CUresult code);

}  // namespace tlvn::gpu
